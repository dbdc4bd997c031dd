// Embedding whole repositories in bounded memory: their documents are chunked a batch at a
// time, and each batch's rows go straight to a segment pair being written, so a run holds one
// batch of texts and vectors, never a repository's or the corpus's.
//
// A learning embedder must observe all of a repository's new texts before it embeds any of them
// (a chunk's vector depends on everything its repository taught the model); for it a repository
// is read twice, once to observe and once to embed, unless its texts fit the kept budget, when
// the first reading's works are embedded as they are. An embedder that counts ahead has the
// observation counted in the first reading; the texts counted wait in an unnamed file for the
// observation proper (unless the kept works hold them), so a repository is never chunked more
// than twice. The rows, vectors, model and cache are those of one whole-batch pass per
// repository.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "embed/bm25_segment.h"
#include "embed/embedder.h"
#include "embed/pipeline_works.h"
#include "embed/plane_publication.h"
#include "embed/vec_segment_writer.h"
#include "embed/vector_cache.h"
#include "index/shard_set.h"
#include "types/result.h"

namespace korvane::embed::pipeline {

// Batch sizes of a streamed run; none of them shows in what the run writes.
struct StreamLimits {
  size_t batch_docs = 1024;              // documents chunked at once, at most
  size_t batch_bytes = size_t(1) << 20;  // their content bytes, at most (one document passes)
  size_t observe_texts = 4096;           // texts per part of one observation
  size_t kept_bytes = size_t(32) << 20;  // a repository's texts kept between the two readings
  size_t embed_rows = 512;               // chunks embedded and handed to the writer at once
};

// A new segment pair of a model, written row by row under fresh aligned delta names. The caller
// holds the plane-writer lock from `open` to `finish`.
class PairWriter {
 public:
  static Result<PairWriter> open(const std::string& data_dir, std::string_view model, size_t dim);

  // Appends `works` with their vectors (one per work), in order.
  Status add(std::vector<Work>& works, std::vector<Vector>& vectors);
  // Publishes the pair as publish_pair does (pipeline_planes.h): the record of `intent`, the
  // vector segment, then its BM25 twin; on failure neither stays, nor the record. Gives the two
  // paths; the caller then carries out the intent with finish_publication. The writer is spent.
  Result<std::pair<std::string, std::string>> finish(const PairIntent& intent);

  uint64_t rows() const { return vec_.rows(); }
  // A folder for the run's unnamed scratch files: the vector segment's.
  std::string spill_dir() const;

 private:
  PairWriter(std::string data_dir, VecSegmentWriter vec, std::string bm25_path,
             std::string spill_dir)
      : data_dir_(std::move(data_dir)),
        vec_(std::move(vec)),
        bm25_path_(std::move(bm25_path)),
        bm25_(std::move(spill_dir), Bm25Builder::kSpillBytes) {}

  std::string data_dir_;
  VecSegmentWriter vec_;
  std::string bm25_path_;
  Bm25Builder bm25_;
};

// What a reading hands each batch's works to, in document then chunk order.
using BatchWorks = std::function<Status(std::vector<Work>& works)>;

// One reading of `docs` (of `repo`): a batch of documents at a time, up to the limits' document
// count and content bytes (at least one document), chunked and handed to `each`; the pages the
// batch's reading and parsing used are given back before `each` runs. Stops at the first error:
// chunk_docs' for a batch, or what `each` returns.
Status chunk_in_batches(const korvane::index::ShardSet& set, std::string_view repo,
                        std::span<const korvane::index::VisibleDoc> docs, size_t max_chars,
                        const StreamLimits& limits, const BatchWorks& each);

// Chunks and embeds `repos` in order into `writer`: one report per repository. The cache is
// flushed after each repository.
Result<std::vector<EmbedReport>> stream_repos(const korvane::index::ShardSet& set,
                                              VectorCache& cache,
                                              const std::vector<std::string>& repos,
                                              const Embedder& embedder, size_t max_chars,
                                              PairWriter& writer, const StreamLimits& limits);

}  // namespace korvane::embed::pipeline
