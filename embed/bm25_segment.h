// One BM25 segment (`.vrbm25`): per-term posting lists of the chunk rows of one vector segment,
// row for row, with each row split into its first line and the rest. The term dictionary and the
// postings are used in place from the read-only mapping. Layout in docs/bm25_segments.md.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "embed/bm25_spill.h"
#include "embed/bm25_terms.h"
#include "embed/slab_pool.h"
#include "embed/vec_index.h"
#include "index/fst.h"
#include "types/result.h"

namespace korvane::embed {

using RowTf = std::pair<bm25::TermFreq, bm25::TermFreq>;  // (tf_rest, tf_first)

// A BM25 segment built row by row: each row's postings are encoded as it is added, so a writer
// holds the compact posting lists and the row lengths, never the rows' texts or term maps.
// `finish` writes the same bytes as `ChunkBm25::create_from_tf` given the same rows.
//
// A builder given a spill folder holds at most about `spill_bytes` of posting lists: beyond, it
// writes them out as a run sorted by term to an unnamed file in that folder, and `finish` merges
// the runs into the same bytes.
class Bm25Builder {
 public:
  static constexpr size_t kSpillBytes = size_t(16) << 20;

  Bm25Builder() = default;
  Bm25Builder(std::string spill_dir, size_t spill_bytes)
      : spill_dir_(std::move(spill_dir)), spill_bytes_(spill_bytes) {}

  // Appends the next row, as (tf_rest, tf_first).
  void add(const bm25::TermFreq& rest, const bm25::TermFreq& first);
  // Writes the segment through "<stem>.vrbm25.tmp" and a rename, after removing a side file left
  // under its name. The builder is spent afterwards.
  Status finish(const std::string& path);
  uint64_t rows() const { return lens_.size(); }
  // The runs written out so far.
  size_t runs() const { return runs_.size(); }

 private:
  // Writes the lists held out as the next run; on failure they stay held and spilling stops.
  void spill();
  // `finish` once runs were written: a merge of the runs, streamed to the file.
  Status finish_merged(const std::string& path, uint32_t n);

  // The held terms and lists come from pools of their own, not the heap: they live until the
  // next spill, between the short-lived blocks of the rows being made, and a list grows by
  // doubling; all of them go at once when the builder spills.
  using Bytes = std::basic_string<char, std::char_traits<char>,
                                  SlabAllocator<char, slab_pools::Owner::kBm25>>;
  struct BytesHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // One term's postings: (row delta, tf_rest, tf_first) as LEB128, the count kept apart since it
  // leads the list in the file.
  struct TermList {
    Bytes encoded;
    uint64_t count = 0;
    uint32_t last_row = 0;
  };
  using Lists =
      std::unordered_map<Bytes, TermList, BytesHash, std::equal_to<>,
                         SlabAllocator<std::pair<const Bytes, TermList>, slab_pools::Owner::kBm25>>;
  Lists lists_;
  std::vector<std::pair<uint16_t, uint8_t>> lens_;
  std::string spill_dir_;
  size_t spill_bytes_ = 0;  // 0: never
  size_t held_bytes_ = 0;   // the lists' bytes, estimated
  std::optional<SpillFile> spill_file_;
  std::vector<std::pair<uint64_t, uint64_t>> runs_;  // byte ranges of the spill file
  uint64_t total_rest_ = 0;
  uint64_t total_first_ = 0;
};

class ChunkBm25 {
 public:
  // rows: (first_line, rest) texts.
  static Status create_path(const std::string& path,
                            const std::vector<std::pair<std::string, std::string>>& rows);
  static Status create_from_tf(const std::string& path, std::vector<RowTf> rows);
  static Result<ChunkBm25> open_path(const std::string& path);

  // Every row's term frequencies rebuilt from the postings; tombstones not applied.
  std::vector<RowTf> rows_tf() const;

  // Adds one term's BM25 contributions of this segment to `scores` (one entry per row),
  // skipping this segment's tombstones and `excluded`; rows first touched go to `touched`.
  void score_into_excluding(std::string_view term, const std::set<uint32_t>& excluded,
                            std::vector<double>& scores, std::vector<uint32_t>& touched, double idf,
                            double avgdl) const;
  // Number of postings of a term (0 when absent or undecodable).
  uint64_t doc_freq(std::string_view term) const;

  uint32_t n_rows() const { return n_rows_; }
  double avg_rest() const { return avg_rest_; }
  double avg_first() const { return avg_first_; }
  const std::set<uint32_t>& tombstones() const { return tombstones_; }
  const std::string& path() const { return path_; }
  const std::vector<std::pair<uint16_t, uint8_t>>& row_lens() const { return row_lens_; }

 private:
  ChunkBm25() = default;
  std::shared_ptr<FileMapping> map_;
  std::optional<korvane::index::FstMap> dict_;
  ByteView postings_;
  std::vector<std::pair<uint16_t, uint8_t>> row_lens_;
  std::set<uint32_t> tombstones_;
  std::string path_;
  double avg_rest_ = 0;
  double avg_first_ = 0;
  uint32_t n_rows_ = 0;
};

}  // namespace korvane::embed
