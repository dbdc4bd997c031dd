/*
 * Runs one import pass for a session. It drops run logs past retention, indexes the data
 * directory's runs folder, imports transcripts into the sessions folder, indexes that folder, and
 * embeds the paths each index wrote. The two halves share JobState. Each holds its own cache mutex
 * while indexing, checks stopping() before it starts, and sets reload_requested only when it wrote
 * something. A failure in either half is logged as a warning and does not keep the other half from
 * running.
 */
#include "app/mcp/import_job.h"

#include <sys/stat.h>

#include <filesystem>

#include "app/mcp/semantic_ops.h"
#include "app/sessions/import.h"
#include "app/sessions/indexed_listing.h"
#include "app/sessions/runs.h"
#include "core/log.h"
#include "ingest/cas.h"
#include "ingest/index_repo.h"
#include "ingest/repo_state.h"
#include "ingest/source_spec.h"
#include "ingest/sources.h"
#include "ingest/worktree.h"

namespace korvane::mcp {
namespace {

constexpr const char* kTarget = "korvane::mcp";

// Returns 0 when the clock has not moved forward, so the subtraction never yields a negative count
// that would wrap in the unsigned result.
uint64_t ms_since(const JobClock& clock, JobClock::time_point start) {
  const auto now = clock.now();
  if (now <= start) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// Embeds the written paths of one pseudo-repository; a shard set that does not open skips it.
void embed_written(const std::string& data_dir, const std::string& repo,
                   const std::vector<std::string>& paths, JobState& jobs, const char* failed) {
  // Returns early when there is nothing to embed or no embedder is set. An embed failure is only
  // logged with the caller's message, never returned.
  if (paths.empty() || jobs.embedder == nullptr) return;
  Result<index::ShardSet> set = index::ShardSet::open_dir(data_dir + "/shards");
  if (!set.ok()) return;
  Result<semantic::EmbedCounts> r =
      semantic::embed_paths(*set, data_dir, repo, paths, jobs.embedder);
  if (!r.ok()) log::warn(kTarget, failed, {{"error", r.error().message()}});
}

// On the first pass there is no saved state for "runs", so the folder is registered as a source
// and indexed whole. Later passes re-index the worktree with the cache kept in JobState. The mutex
// keeps two jobs from using that cache at once.
Result<ingest::IndexReport> index_runs(const std::string& data, const std::string& runs,
                                       JobState& jobs) {
  KORVANE_ASSIGN_OR_RETURN(ingest::cas::Cas cas, ingest::cas::Cas::open(data + "/cas"));
  std::lock_guard<std::mutex> lock(jobs.runs_cache_mu);
  std::error_code ec;
  // create_directories reports no error when the folder already exists, so only a real failure to
  // create it returns here.
  std::filesystem::create_directories(runs, ec);
  if (ec) return Error::from_errno("creating " + runs, ec.value());
  if (ingest::load_state(data, "runs").ok()) {
    return ingest::reindex_worktree_cached("runs", data, cas, &jobs.runs_cache);
  }
  KORVANE_ASSIGN_OR_RETURN(ingest::Source source,
                           ingest::parse_source(ingest::strip_verbatim(runs)));
  KORVANE_TRY_STATUS(ingest::add_source(data, source));
  return ingest::index_repo(runs, "runs", data, cas);
}

Result<ingest::IndexReport> index_sessions(const std::string& data, JobState& jobs) {
  KORVANE_ASSIGN_OR_RETURN(ingest::cas::Cas cas, ingest::cas::Cas::open(data + "/cas"));
  std::lock_guard<std::mutex> lock(jobs.sessions_cache_mu);
  return sessions::index_sessions(data, cas, &jobs.sessions_cache);
}

// Also false when it cannot be told: an earlier import may have rendered transcripts and
// stopped (the server ended mid-way) before they were indexed.
bool index_current(const std::string& data) {
  // A state that cannot be read counts as not current, so the caller re-indexes rather than trust
  // it.
  Result<bool> current = sessions::sessions_index_current(data);
  return current.ok() && *current;
}

}  // namespace

void run_import_job(const ImportRequest& request) {
  JobState& jobs = *request.jobs;
  const std::string& data = request.data_dir;
  const auto start = jobs.clock.now();
  // The number of logs removed is reported only in the "runs indexed" log line.
  const uint64_t rolled = runs::retain(data, runs::retain_days());

  const std::string runs_dir = data + "/runs";
  struct stat st;
  // The runs half is skipped when the path is missing or is not a directory.
  if (!jobs.stopping() && ::stat(runs_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    Result<ingest::IndexReport> r = index_runs(data, runs_dir, jobs);
    if (!r.ok()) {
      log::warn(kTarget, "runs: index failed", {{"error", r.error().message()}});
    } else if (r->added != 0 || r->deleted != 0) {
      embed_written(data, "runs", r->paths, jobs, "runs: embed failed");
      log::info(kTarget, "runs indexed",
                {{"added", r->added}, {"deleted", r->deleted}, {"rolled", rolled}});
      jobs.reload_requested.store(true);
    }
  }

  if (!jobs.stopping()) {
    Result<sessions::ImportReport> imported =
        sessions::import(request.claude_dir, data + "/sessions", request.project);
    if (!imported.ok()) {
      log::warn(kTarget, "sessions: import failed", {{"error", imported.error().message()}});
    } else if ((imported->imported != 0 || imported->expired != 0 || !index_current(data)) &&
               !jobs.stopping()) {
      Result<ingest::IndexReport> r = index_sessions(data, jobs);
      if (!r.ok()) {
        log::warn(kTarget, "sessions: index failed", {{"error", r.error().message()}});
      } else {
        embed_written(data, "sessions", r->paths, jobs, "sessions: embed failed");
        log::info(kTarget, "sessions imported",
                  {{"imported", imported->imported},
                   {"parts", imported->parts},
                   {"added", r->added},
                   {"ms", ms_since(jobs.clock, start)}});
        jobs.reload_requested.store(true);
      }
    }
  }
  // Reached on every path, including failures and stops, because nothing above returns early.
  jobs.import_busy.store(false);
}

}  // namespace korvane::mcp
