#include "ingest/index_repo.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <memory>
#include <system_error>

#include "core/file_util.h"
#include "core/log.h"
#include "core/utf8.h"
#include "ingest/first_index.h"
#include "ingest/head_listing.h"
#include "ingest/plain_folder.h"
#include "ingest/repo_state.h"
#include "types/lang.h"

namespace korvane::ingest {
namespace {

// Blob bytes read ahead of extraction at a time; the shard writer keeps the contents it is given
// (compressed, once its dictionary is trained), but blobs that extraction drops are never held
// all at once. Small batches keep the extraction workers busy while the next batch is read: with
// one large batch, a repository would be read whole before extraction starts.
constexpr uint64_t kBatchBytes = 4ull << 20;
constexpr size_t kBatchFiles = 512;

bool path_exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> canonical_path(const std::string& p) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(p.c_str(), nullptr), &::free);
  if (!resolved) return Error::from_errno("resolving " + p, errno);
  return std::string(resolved.get());
}

// Reads listed files in batches and extracts each batch while the next one is read: blob reads
// (on the caller's thread) overlap the extraction of the previous batch (on the pool's threads,
// kept for the whole run). A batch's documents are queued in the shard once the next batch is
// handed to the pool, so that the shard's work (compressing contents) overlaps extraction too.
// Documents reach the shard in listing order.
class BatchPipeline {
 public:
  BatchPipeline(const GitRepo& repo, const cas::Cas& cache, ShardBuilder& shard,
                IndexReport& report)
      : repo_(repo), pool_(cache), shard_(shard), report_(report) {}

  Status push(std::vector<TreeFile>& batch) {
    KORVANE_ASSIGN_OR_RETURN(std::vector<SourceFile> files, read_all(repo_, std::move(batch)));
    batch.clear();
    std::vector<PreparedDoc> done = pool_.collect();
    pool_.start(std::move(files));
    return shard_.add(std::move(done), &report_);
  }

  // Queues the documents of the batch in flight, if any.
  Status drain() { return shard_.add(pool_.collect(), &report_); }

 private:
  const GitRepo& repo_;
  ExtractPool pool_;
  ShardBuilder& shard_;
  IndexReport& report_;
};

}  // namespace

Result<IndexReport> index_repo(const std::string& path, std::string_view name,
                               const std::string& data_dir, const cas::Cas& cache) {
  auto start = std::chrono::steady_clock::now();
  KORVANE_TRY_STATUS(validate_new_repo_name(name));
  if (path_exists(state_path(data_dir, name))) return already_registered_error(name);
  const std::string shard_dir = data_dir + "/shards";
  KORVANE_TRY_STATUS(create_private_dir(shard_dir));
  KORVANE_TRY_STATUS(create_private_dir(data_dir + "/repos"));

  auto opened = GitRepo::open(path);
  if (!opened.ok() && !(is_dir(path) && !path_exists(path + "/.git")))
    return std::move(opened).error().context("opening " + path);

  // The state keeps the absolute, canonical location; a path that cannot be stored there is
  // refused now, before a shard exists that no state would account for.
  KORVANE_ASSIGN_OR_RETURN(std::string root, canonical_path(path));
  if (!utf8::is_valid(root))
    return Error::invalid_data("path contains invalid UTF-8 characters")
        .context("indexing " + utf8::lossy(root));

  // A folder without git metadata is registered as a plain folder; the open error is dropped.
  if (!opened.ok()) return index_dir_skipping(root, name, data_dir, cache, {}, false);
  GitRepo repo = std::move(opened).value();

  KORVANE_ASSIGN_OR_RETURN(HeadInfo h, head(repo));
  KORVANE_ASSIGN_OR_RETURN(std::vector<TreeFile> files, tree_files(repo, h.tree));

  IndexReport report;
  report.repo = std::string(name);
  report.commit = h.commit;
  ShardBuilder shard(shard_dir, std::string(name));
  BatchPipeline pipeline(repo, cache, shard, report);
  std::vector<TreeFile> batch;
  uint64_t batch_bytes = 0;
  for (TreeFile& f : files) {
    auto header = repo.read_header(f.id);
    if (!header.ok()) return std::move(header).error().context("reading blob " + f.path);
    if (auto skip = skip_before_reading(f.path, header->size)) {
      log::debug("korvane_ingest", *skip, {{"path", f.path}});
      continue;
    }
    batch_bytes += header->size;
    batch.push_back(std::move(f));
    if (batch_bytes >= kBatchBytes || batch.size() >= kBatchFiles) {
      KORVANE_TRY_STATUS(pipeline.push(batch));
      batch_bytes = 0;
    }
  }
  files.clear();
  if (!batch.empty()) KORVANE_TRY_STATUS(pipeline.push(batch));
  KORVANE_TRY_STATUS(pipeline.drain());
  KORVANE_ASSIGN_OR_RETURN(std::optional<std::string> written, std::move(shard).finish());
  KORVANE_TRY_STATUS(retire_unregistered_copies(shard_dir, name, written));
  report.took_ms = elapsed_ms(start);

  RepoState state;
  state.name = std::string(name);
  state.path = root;
  state.last_commit = h.commit;
  state.indexed_at = iso_now();
  KORVANE_TRY_STATUS(save_state(data_dir, state));
  return report;
}

}  // namespace korvane::ingest
