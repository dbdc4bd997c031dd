// One open vector segment (`.vrvec`): rows as f32 or int8 codes with a scale, one sign bit per
// component, per-row metadata and the deleted rows. Immutable once opened and shared between
// threads; only the repository runs are built lazily, once. Layout in docs/vector_segments.md.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/huge_pages.h"
#include "embed/hnsw.h"
#include "types/bytes.h"
#include "types/result.h"

namespace korvane::embed {

// The metadata of one vector row; `hash` is also the row's embedding-cache key.
struct VecRowMeta {
  std::array<uint8_t, 16> hash{};
  std::string repo;
  std::string path;
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const VecRowMeta&, const VecRowMeta&) = default;
};

// The order of rows that does not depend on how they are laid out in segments: repository, path,
// first and last line, then hash. Negative, 0 or positive as a comes before, with or after b;
// two rows that compare equal are the same chunk.
int compare_row_keys(const VecRowMeta& a, const VecRowMeta& b);

// A read-only shared mapping of a whole file, released when the last holder drops it.
class FileMapping {
 public:
  // Maps the open file `fd` whole (an empty file maps one byte, of length 0 here).
  static Result<std::shared_ptr<FileMapping>> map(int fd);
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  FileMapping() = default;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
};

// The mapping of a version-2 segment with its float block and sign block checked.
class MappedVectors {
 public:
  // Fails with "vrvec: mapped block out of bounds" when a block lies outside the file or the
  // float block is not 4-aligned in memory.
  static Result<MappedVectors> map(int fd, uint64_t float_offset, uint64_t float_count,
                                   uint64_t sign_offset, uint64_t sign_len);
  const float* floats() const;
  uint64_t float_count() const { return float_count_; }
  ByteView signs() const { return {map_->data() + sign_offset_, size_t(sign_len_)}; }
  const std::shared_ptr<FileMapping>& mapping() const { return map_; }
  uint64_t sign_offset() const { return sign_offset_; }

 private:
  std::shared_ptr<FileMapping> map_;
  uint64_t float_offset_ = 0, float_count_ = 0, sign_offset_ = 0, sign_len_ = 0;
};

struct RepoRun {
  std::string repo;
  uint32_t first = 0;
  uint32_t end = 0;  // one past the last row
  friend bool operator==(const RepoRun&, const RepoRun&) = default;
};

using ScoredRow = std::pair<uint32_t, float>;  // (row, score)

// A row of an int8 (version-3) segment as it is stored: scale, codes and sign bits. Compaction
// carries rows over in this form, bit for bit: recomputed from the dequantised values, the sign
// bits of components that round to code 0 would change, and with them the prefilter's choice.
struct StoredRow {
  float scale = 0;
  std::vector<int8_t> codes;
  std::vector<uint8_t> signs;
};

// A row kept by the sign-bit prefilter: its Hamming distance to the query, its rank (its place in
// the order that breaks ties between equal distances) and the row.
struct PrefilterCandidate {
  uint32_t dist = 0;
  uint32_t rank = 0;
  uint32_t row = 0;
};

// How many of the rows that can qualify the sign-bit prefilter of a search for the k best keeps
// and scores exactly: at least 256, 8 × k and one row in kPrefilterRowsPerKept, never more than
// `rows`. Sign bits tell which way each component points, not how far: rows that agree with the
// query's signs but carry little weight where it does crowd out the best rows, and how many of
// them there are grows with the rows, so the number kept grows with them too.
inline constexpr size_t kPrefilterRowsPerKept = 16;
size_t prefilter_keep(size_t k, size_t rows);

class VecIndex {
 public:
  enum class Storage { kInMemory, kMappedF32, kMappedI8 };

  // Writes a complete segment at `path` through "<stem>.vrvec.tmp" and a rename: version 3
  // (int8), or version 2 (f32) when KORVANE_VEC_F32 is present. Removes a side file left under
  // the name. Row and dimension counts beyond 32 bits are refused. A version-3 segment takes row
  // i as `stored[i]` when that is given (and of `dim` codes), in place of quantising its floats.
  static Status create_segment(const std::string& path, size_t dim,
                               std::vector<std::pair<VecRowMeta, std::vector<float>>> rows,
                               std::vector<std::optional<StoredRow>> stored = {});
  // Opens and checks a segment of any version; no graph is attached.
  static Result<VecIndex> open_file(const std::string& path);
  // The model's base segment `<dir>/<model>.vrvec` with its graph `<model>.vrhnsw` when usable
  // (a graph that does not load or does not match is dropped with a warning). Null when the
  // base file does not exist.
  static Result<std::shared_ptr<VecIndex>> open(const std::string& dir, std::string_view model);

  VecIndex(VecIndex&&) noexcept = default;
  VecIndex& operator=(VecIndex&&) noexcept = default;

  // Exact score of a local row: the dot product over min(dim, query length) components.
  float score(std::span<const float> query, uint32_t row) const;
  // A row as dim floats (codes times the row's scale for int8 rows).
  std::vector<float> row_vector(uint32_t row) const;
  // An int8 row as stored; nothing for float rows.
  std::optional<StoredRow> stored_row(uint32_t row) const;
  // Every row's sign bytes, row after row, sign_stride() bytes each.
  ByteView sign_bytes() const { return {signs(), sign_len_}; }
  size_t sign_stride() const { return (dim_ + 7) / 8; }
  // Runs of consecutive rows of one repository, built on the first call.
  const std::vector<RepoRun>& repo_runs() const;

  // The k best rows that are not deleted, not in `exclude` and accepted by `filter` (called
  // from several threads). Graph walk for f32 rows with a graph, sign-bit prefilter otherwise:
  // the prefilter_keep rows nearest to the query's sign bits, counting only the components where
  // the query is not 0, scored exactly.
  std::vector<ScoredRow> search_where(std::span<const float> query, size_t k,
                                      const std::set<uint32_t>& exclude,
                                      const std::function<bool(uint32_t)>& filter) const;
  // The k best rows of one repository's runs, by the prefilter; never the graph.
  std::vector<ScoredRow> search_in_repo(std::span<const float> query, size_t k,
                                        const std::set<uint32_t>& exclude,
                                        std::string_view repo) const;

  // The prefilter of a search over several segments: the `keep` qualifying rows nearest to the
  // query's sign bits (the components where the query is not 0), equal distances decided by the
  // rows' key order (compare_row_keys, as key_ranks() gives it), so that the rows kept do not
  // depend on the segment layout. The query's length must be dim(). `in_repo` limits the scan to
  // that repository's runs.
  std::vector<PrefilterCandidate> nearest(std::span<const float> query, size_t keep,
                                          const std::set<uint32_t>& exclude,
                                          const std::function<bool(uint32_t)>* filter,
                                          const std::string_view* in_repo) const;
  // nearest() written to `out`, which has room for min(keep, n_rows()) candidates; returns how
  // many. A call's own buffers (a thread's ScratchFrame) then hold them rather than the heap.
  size_t nearest_into(std::span<const float> query, size_t keep, const std::set<uint32_t>& exclude,
                      const std::function<bool(uint32_t)>* filter, const std::string_view* in_repo,
                      std::span<PrefilterCandidate> out) const;
  // Exact scores of prefilter candidates, by ascending row; NaN scores dropped.
  std::vector<ScoredRow> rescore(std::span<const float> query,
                                 std::vector<PrefilterCandidate>& cands) const;
  // rescore() written to `out` (room for cands.size() rows); returns how many. `cands` is put in
  // row order.
  size_t rescore_into(std::span<const float> query, std::span<PrefilterCandidate> cands,
                      std::span<ScoredRow> out) const;
  // Per row its place among the segment's rows in key order (compare_row_keys, then row); built
  // on the first call, on pages shared with other such tables (HugePageSlice). Empty when the
  // rows are stored in key order already.
  std::span<const uint32_t> key_ranks() const;
  // Per row a number its key alone decides: two rows of the segment have the same number exactly
  // when compare_row_keys finds them equal. Built with key_ranks(), beside it.
  const uint32_t* key_ids() const;
  // Per row the first eight bytes of its hash (native byte order), on pages shared with other
  // such tables; built on the first call. What the ranking reads of each row it answers, without
  // the row's metadata (88 bytes and heap strings a row).
  const uint64_t* hash_prefixes() const;

  // Copies the rows of a mapped int8 segment (scales, codes and sign bits: row_bytes() bytes)
  // into memory of the process's own, which searches read from then on. For a process that keeps
  // the segment open: on a virtual machine, reading pages of a mapped file after a pause of a
  // few seconds costs several times what anonymous memory costs, and a search reads thousands of
  // rows. The copy holds the bytes the open checked, so every answer stays the same. Nothing is
  // copied for other storage, or when the rows held by all segments of the process would exceed
  // `cap` bytes; true when the rows are held (now or before). Safe while searches run.
  bool hold_rows_in_memory(uint64_t cap) const;
  uint64_t row_bytes() const;
  // The bytes all segments of the process hold so (released with their segments).
  static uint64_t held_row_bytes();

  const std::string& path() const { return path_; }
  const std::vector<VecRowMeta>& metas() const { return metas_; }
  uint32_t n_rows() const { return uint32_t(metas_.size()); }
  size_t dim() const { return dim_; }
  const std::set<uint32_t>& tombstones() const { return tombstones_; }
  Storage storage() const { return storage_; }
  const Hnsw* graph() const { return graph_ ? &*graph_ : nullptr; }
  void attach_graph(Hnsw g) { graph_ = std::move(g); }

 private:
  VecIndex() = default;
  // The rows copied by hold_rows_in_memory.
  struct HeldRows {
    explicit HeldRows(size_t bytes);
    ~HeldRows();
    HeldRows(const HeldRows&) = delete;
    HeldRows& operator=(const HeldRows&) = delete;
    // On 2 MiB pages where the size allows: a search reads every row's signs and thousands
    // of scattered rows' codes.
    HugePageBuffer bytes;
    const float* scales = nullptr;
    const int8_t* codes = nullptr;
    const uint8_t* signs = nullptr;
  };
  struct RunsCell {
    std::once_flag once;
    std::vector<RepoRun> runs;
    std::once_flag ranks_once;
    HugePageSlice ranks;
    HugePageSlice key_ids;
    std::once_flag prefixes_once;
    HugePageSlice prefixes;
    // Set once, never cleared while the segment lives: a search that read the mapped pointers
    // before reads the same bytes there.
    std::mutex held_mu;
    std::unique_ptr<HeldRows> held_owner;
    std::atomic<const HeldRows*> held{nullptr};
  };
  const HeldRows* held() const {
    return runs_ ? runs_->held.load(std::memory_order_acquire) : nullptr;
  }
  const float* scales() const {
    const HeldRows* h = held();
    return h ? h->scales : scales_;
  }
  const int8_t* codes() const {
    const HeldRows* h = held();
    return h ? h->codes : codes_;
  }
  const uint8_t* signs() const {
    const HeldRows* h = held();
    return h ? h->signs : signs_;
  }
  friend struct VecIndexReader;

  // Builds key_ranks() and key_ids() once.
  void build_key_tables() const;
  // Asks the CPU to start loading a row's codes or floats (the first 4 KiB of them).
  void prefetch_row(uint32_t row) const;
  std::vector<ScoredRow> graph_search(std::span<const float> query, size_t k,
                                      const std::set<uint32_t>& exclude,
                                      const std::function<bool(uint32_t)>& filter) const;

  Storage storage_ = Storage::kInMemory;
  std::string path_;
  std::vector<VecRowMeta> metas_;
  size_t dim_ = 0;
  std::set<uint32_t> tombstones_;
  std::optional<Hnsw> graph_;
  std::unique_ptr<RunsCell> runs_ = std::make_unique<RunsCell>();
  // Rows: owned (version 1) or inside the mapping.
  std::shared_ptr<FileMapping> map_;
  std::vector<float> owned_floats_;
  std::vector<uint8_t> owned_signs_;
  const float* floats_ = nullptr;  // f32 rows
  uint64_t float_count_ = 0;
  const float* scales_ = nullptr;  // int8 rows
  const int8_t* codes_ = nullptr;
  const uint8_t* signs_ = nullptr;
  size_t sign_len_ = 0;
};

// Sign bits of a vector: bit i set when component i >= 0.0 (so -0.0 sets it, NaN does not).
void sign_bits(std::span<const float> v, uint8_t* out);
// Rounds a row to int8 codes and returns its scale. NaN and infinite components give code 0 and
// do not count toward the scale.
float quantise_row(std::span<const float> v, int8_t* codes);

}  // namespace korvane::embed
