// The two heavy steps of every embedding run: cutting a repository's visible documents into
// chunk works (`chunk_repo`) and giving every work a vector through the embedding cache and the
// embedder (`embed_works`). Both run their inner loops on the process-wide TBB pool and keep
// input order, which becomes the row order of the segments written. Nothing here writes a
// segment.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embed/embedder.h"
#include "embed/pipeline_key_set.h"
#include "embed/vec_index.h"
#include "embed/vector_cache.h"
#include "index/shard_set.h"
#include "types/result.h"

namespace korvane::embed::pipeline {

// Log target of the pipeline's events.
inline constexpr std::string_view kTarget = "korvane_embed::pipeline";
// The chunk size budget of every caller but the `embed` command's option.
inline constexpr size_t kDefaultMaxChars = 1200;
// Texts per embedder call.
inline constexpr size_t kBatch = 64;

// One chunk to embed.
struct Work {
  VecRowMeta meta;                // hash == key, repository, path, first and last line
  std::string text;               // the chunk text as the chunker cut it (header, LF, body)
  std::string first_line;         // text before its first LF (all of it without one)
  std::string rest;               // text after that LF
  std::array<uint8_t, 16> key{};  // first 16 bytes of BLAKE3(text)
};

// The outcome of embedding one repository.
struct EmbedReport {
  std::string repo;
  uint64_t chunks = 0;
  uint64_t cas_hits = 0;        // works whose vector came from the cache
  uint64_t cas_misses = 0;      // works without a cached vector, duplicates counted
  uint64_t embedded = 0;        // distinct texts the embedder computed
  uint64_t elapsed_ms = 0;      // the repository's own pass
  uint64_t index_build_ms = 0;  // the run's shared segment-writing phase
  friend bool operator==(const EmbedReport&, const EmbedReport&) = default;
};

using PathSet = std::set<std::string>;

// The first 16 bytes of the BLAKE3 hash of `text`.
std::array<uint8_t, 16> content_key(std::string_view text);
// A work of one chunk text: the key, the first line / rest split and the row metadata.
Work make_work(std::string text, std::string_view repo, std::string_view path, uint32_t start,
               uint32_t end);
// The same with the key already known (it is content_key(text)).
Work make_keyed_work(const std::array<uint8_t, 16>& key, std::string text, std::string_view repo,
                     std::string_view path, uint32_t start, uint32_t end);

struct KeyHash {
  size_t operator()(const std::array<uint8_t, 16>& k) const;
};

// `repo`'s visible documents (only those whose path is in `paths`, when given; an empty set keeps
// nothing), in the set's order.
std::vector<korvane::index::VisibleDoc> repo_docs(const korvane::index::ShardSet& set,
                                                  std::string_view repo,
                                                  const std::optional<PathSet>& paths);
// The works of `docs` (of `repo`), in document then chunk order. The first document whose
// content cannot be read fails the call: "read content of {}" (its path) with the cause.
Result<std::vector<Work>> chunk_docs(const korvane::index::ShardSet& set, std::string_view repo,
                                     std::span<const korvane::index::VisibleDoc> docs,
                                     size_t max_chars);
// chunk_docs of repo_docs.
Result<std::vector<Work>> chunk_repo(const korvane::index::ShardSet& set, std::string_view repo,
                                     size_t max_chars, const std::optional<PathSet>& paths);

// One vector per work, in order: from the cache where it has one, else from the embedder, each
// distinct missing text embedded once, in batches of 64 on the pool. Texts new to the cache are
// observed first (except those of the repository "sessions"). Adds to the report's cas_hits,
// cas_misses and embedded.
Result<std::vector<Vector>> embed_works(VectorCache& cache, const std::vector<Work>& works,
                                        const Embedder& embedder, EmbedReport& report);

// The texts a learning embedder observes for `works`, appended to `out`: the first work of each
// key not in `considered` (which gains them) that the cache has no vector for and does not know,
// outside the repository "sessions". Calls over the batches of one repository, with one
// `considered`, gather what one call over all of its works would.
void gather_new_texts(VectorCache& cache, const std::vector<Work>& works, KeySet& considered,
                      std::vector<std::string>& out);

// `embed_works` without the observation and the cache flush, for one batch of a repository's
// works: `missed` holds the keys that missed the cache in the repository's earlier batches (and
// gains this batch's). A work of such a key counts as a miss again, as it would have in one call
// over the whole repository, and takes the cached vector or is embedded anew (not counted).
Result<std::vector<Vector>> embed_batch(VectorCache& cache, const std::vector<Work>& works,
                                        const Embedder& embedder, EmbedReport& report,
                                        KeySet& missed);

// Rows of a merged segment to tombstone because their source rows were deleted while the merge
// ran. `sources[i]` is row i's (source segment, source row); `merged` lists the source segments
// and `deleted[j]` the rows of merged[j] deleted meanwhile. Ascending, without repetition.
std::set<uint32_t> forwarded_tombstones(const std::vector<std::pair<size_t, uint32_t>>& sources,
                                        const std::vector<size_t>& merged,
                                        const std::vector<std::set<uint32_t>>& deleted);

// The pipeline's four INFO events.
void log_full_rebuild(size_t repos, uint64_t rows, uint64_t build_ms);
void log_forwarded(size_t forwarded);
void log_compacted(size_t merged, uint64_t rows, uint64_t ms);
void log_incremental(size_t repos, size_t tombstoned, uint64_t appended, uint64_t segment_ms,
                     uint64_t total_ms);

// Whole milliseconds on the monotonic clock since `since`.
uint64_t millis_since(std::chrono::steady_clock::time_point since);

}  // namespace korvane::embed::pipeline
