// The last step of every indexing run: the prepared documents of one repository become one new
// shard, and the run is summed up in an IndexReport.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/extract.h"
#include "types/result.h"

namespace korvane::index {
class PublicationLock;
class ShardWriter;
}  // namespace korvane::index

namespace korvane::ingest {

// The outcome of one indexing or re-indexing run.
struct IndexReport {
  std::string repo;
  std::string commit;  // HEAD commit (40 hex digits), "worktree", or empty for a plain folder
  std::vector<std::string> paths;  // touched paths (written, then tombstoned for a re-index)
  uint64_t added = 0;              // documents written to the new shard
  uint64_t deleted = 0;            // documents tombstoned
  uint64_t unchanged = 0;          // visible documents left as they were
  // Of `added`: documents of files that the last run had indexed and that no shard held any more
  // (a shard file lost or removed), written again.
  uint64_t restored = 0;
  uint64_t cas_hits = 0;    // written documents whose artifact came from the cache
  uint64_t cas_misses = 0;  // added - cas_hits
  uint64_t bytes = 0;       // content bytes of the written documents
  uint64_t took_ms = 0;

  bool operator==(const IndexReport&) const = default;
};

// Counts one written document into added, cas_hits, cas_misses and bytes.
void count_written(IndexReport& report, const PreparedDoc& doc);

// Milliseconds since `start` on the monotonic clock, rounded down.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// Builds one shard of a single repository from documents handed over in batches, so that a run
// need not hold every file it reads at once. The shard file is started with the first document
// or the first samples of a document, whichever comes first; with neither, nothing is created.
class ShardBuilder {
 public:
  ShardBuilder(std::string shard_dir, std::string repo);
  ~ShardBuilder();  // an unfinished shard's temporary file is removed
  ShardBuilder(ShardBuilder&&) noexcept;
  ShardBuilder& operator=(ShardBuilder&&) noexcept;

  // Queues the documents; their contents move into the writer. `report`, when given, counts
  // each document and appends its path.
  Status add(std::vector<PreparedDoc>&& docs, IndexReport* report = nullptr);
  size_t docs() const { return docs_; }
  // Passes samples for the dictionary on to the writer (see ShardWriter::train_ahead), at once
  // when the shard is started or the samples hold a document (which starts it), or else with
  // the first document. The caller then adds the documents sampled.
  void train_ahead(std::string samples, std::vector<size_t> lengths);

  // Called with the shard's final path once its file is complete and durable and its place drawn,
  // just before it takes that name; an error stops the finish there and nothing is published.
  void set_before_publish(std::function<Status(const std::string& final_path)> f) {
    before_publish_ = std::move(f);
  }
  // Called once the file is complete and durable, before the shard waits for the folder's
  // publication lock to draw its place.
  void set_when_durable(std::function<void()> f) { when_durable_ = std::move(f); }
  // The folder's publication lock (index/publication_lock.h) the shard takes its place under,
  // which the caller holds once finish returns, until it releases it (ShardWriter). Every writer
  // of the data folder's shards passes one.
  void set_publication_lock(index::PublicationLock* lock) { publication_ = lock; }

  // Writes the shard; nothing when no document was added.
  Result<std::optional<std::string>> finish() &&;

 private:
  // Creates the writer (after sweeping leftovers) and hands it any samples; once.
  Status start();

  std::string shard_dir_;
  std::string repo_;
  std::unique_ptr<index::ShardWriter> writer_;
  size_t docs_ = 0;
  std::optional<std::pair<std::string, std::vector<size_t>>> samples_;
  std::function<Status(const std::string&)> before_publish_;
  std::function<void()> when_durable_;
  index::PublicationLock* publication_ = nullptr;  // not owned
};

// Writes one new shard in the existing folder `shard_dir` holding `docs`, every one of them under
// repository `repo` (repo_id 0). Nothing is created for an empty list. Creates no folders. Takes
// no publication lock: for a folder no merge compacts (a team overlay's).
Result<std::optional<std::string>> write_shard(const std::string& shard_dir, std::string_view repo,
                                               std::vector<PreparedDoc>&& docs);
Result<std::optional<std::string>> write_shard(const std::string& shard_dir, std::string_view repo,
                                               const std::vector<PreparedDoc>& docs);

}  // namespace korvane::ingest
