/*
 * Runs one background pass over the registered repositories other than "runs", "sessions" and the
 * current one. It probes which git repositories moved and which are plain folders, re-indexes each
 * group through one CAS store, and embeds the repositories whose index changed. Then
 * repair_coverage embeds visible documents still lacking vector rows. Shared JobState carries the
 * locks (embed_lock, repair_mu, sync_caches_mu), the once-per-content record `repair_attempted`,
 * and the `reload_requested` and `sync_busy` flags. embed_lock is released before repair_coverage
 * takes it again, because std::mutex cannot be locked twice by one thread.
 */
#include "app/mcp/sync_job.h"

#include <algorithm>
#include <map>

#include "app/mcp/semantic_ops.h"
#include "core/log.h"
#include "embed/pipeline_rebuild.h"
#include "ingest/cas.h"
#include "ingest/head_listing.h"
#include "ingest/lock_file.h"
#include "ingest/reindex.h"
#include "ingest/repo_state.h"
#include "ingest/sync_all.h"
#include "ingest/worktree.h"

namespace korvane::mcp {
namespace {

constexpr const char* kTarget = "korvane::mcp";

// Coverage repair: documents whose rows do not match their content (never embedded, also where
// the model has no planes yet; or left so by an import, sync or embedding run stopped between
// its index and its embedding), and rows of documents no longer visible. Each content is tried
// once per server.
void repair_coverage(const std::string& data_dir, const semantic::OpenPlanes& planes,
                     JobState& jobs) {
  // Held for the whole repair, so no other holder of embed_lock writes vector rows while stale
  // documents are listed and embedded.
  std::lock_guard<std::mutex> embed_lock(jobs.embed_lock);
  Result<index::ShardSet> set = index::ShardSet::open_dir(data_dir + "/shards");
  if (!set.ok()) {
    log::warn(kTarget, "coverage repair failed", {{"error", set.error().message()}});
    return;
  }
  Result<std::vector<semantic::DocKey>> missing =
      semantic::stale_docs(*set, data_dir, jobs.embedder->model_id(), planes);
  if (!missing.ok()) {
    log::warn(kTarget, "coverage repair failed", {{"error", missing.error().message()}});
    return;
  }
  if (missing->empty()) return;
  // Keys are views into `set`'s cache, which lives until the function returns, so they stay valid.
  // The value is the document's blob in hex.
  std::map<std::pair<std::string_view, std::string_view>, std::string> versions;
  for (const index::VisibleDoc& d : set->cache().docs) {
    versions.emplace(std::pair(embed::pipeline::repo_of(*set, d), d.meta.path), d.meta.blob.hex());
  }
  std::vector<semantic::DocKey> kept;
  {
    std::lock_guard<std::mutex> lock(jobs.repair_mu);
    for (auto& doc : *missing) {
      auto v = versions.find({doc.first, doc.second});
      // A document missing from the visible ones is recorded with an empty version string.
      std::string version = v == versions.end() ? std::string() : v->second;
      // The (repo, path, version) triple is recorded before embedding, so a document at a given
      // content is tried once even if embed_docs fails. A new blob makes a new key and is tried
      // again.
      if (jobs.repair_attempted.emplace(doc.first, doc.second, std::move(version)).second) {
        kept.push_back(std::move(doc));
      }
    }
  }
  if (kept.empty()) return;
  if (Status s = semantic::embed_docs(*set, data_dir, kept, jobs.embedder); !s.ok()) {
    log::warn(kTarget, "coverage repair failed", {{"error", s.error().message()}});
    return;
  }
  log::info(kTarget, "coverage repair: embedded docs without vector rows", {{"docs", kept.size()}});
  // A reload is requested only after a successful embed; each failure path above returns first.
  jobs.reload_requested.store(true);
}

}  // namespace

void run_sync_job(const SyncRequest& request) {
  JobState& jobs = *request.jobs;
  const std::string& data = request.data_dir;
  const auto start = jobs.clock.now();
  std::optional<ingest::SyncLock> lock = ingest::SyncLock::try_acquire(data);
  // Another server or job holds the lock; this job does no work, but it still clears the busy flag
  // so a later request can run.
  if (!lock) {
    jobs.sync_busy.store(false);
    return;
  }

  std::vector<std::string> candidates;
  // If the registry cannot be read, the candidate list stays empty, and coverage repair still runs
  // below.
  if (Result<std::vector<std::string>> names = ingest::registered_repo_names(data); names.ok()) {
    for (std::string& name : *names) {
      if (name == "runs" || name == "sessions") continue;
      // The current repository is skipped; its watcher keeps it fresh.
      if (request.current && name == *request.current) continue;
      candidates.push_back(std::move(name));
    }
  }
  std::vector<std::string> moved, plain, changed;
  for (const std::string& name : candidates) {
    if (jobs.stopping()) break;
    // The moved and plain probes are separate passes, and each checks for a stop before every
    // repository.
    if (ingest::head_moved(data, name)) moved.push_back(name);
  }
  for (const std::string& name : candidates) {
    if (jobs.stopping()) break;
    Result<ingest::RepoState> state = ingest::load_state(data, name);
    if (state.ok() && state->plain) plain.push_back(name);
  }

  if (!jobs.stopping() && (!moved.empty() || !plain.empty())) {
    // The CAS is opened only when there is work; if it fails to open, both loops are skipped
    // without a log.
    if (Result<ingest::cas::Cas> cas = ingest::cas::Cas::open(data + "/cas"); cas.ok()) {
      for (const std::string& name : moved) {
        if (jobs.stopping()) break;
        // A repository counts as changed only when its report shows rows added or deleted; failed
        // ones are logged and not embedded.
        Result<ingest::IndexReport> r = ingest::reindex_repo(name, data, *cas);
        if (!r.ok()) {
          log::warn(kTarget, "background sync failed",
                    {{"repo", name}, {"error", r.error().message()}});
        } else if (r->added != 0 || r->deleted != 0) {
          changed.push_back(name);
        }
      }
      for (const std::string& name : plain) {
        if (jobs.stopping()) break;
        // The lambda limits sync_caches_mu to the one re-index that reads and updates this
        // repository's cache entry.
        Result<ingest::IndexReport> r = [&] {
          std::lock_guard<std::mutex> caches(jobs.sync_caches_mu);
          return ingest::reindex_worktree_cached(name, data, *cas, &jobs.sync_caches[name]);
        }();
        if (!r.ok()) {
          log::warn(kTarget, "background sync of a plain folder failed",
                    {{"repo", name}, {"error", r.error().message()}});
        } else if (r->added != 0 || r->deleted != 0) {
          changed.push_back(name);
        }
      }
    }
  }

  const bool semantic_on = jobs.embedder != nullptr;
  // A reload is requested whenever something changed, even with semantics off, a stop under way, a
  // shard set that failed to open, or a failed embed.
  if (!changed.empty()) {
    std::lock_guard<std::mutex> embed_lock(jobs.embed_lock);
    if (semantic_on && !jobs.stopping()) {
      if (Result<index::ShardSet> set = index::ShardSet::open_dir(data + "/shards"); set.ok()) {
        Result<semantic::EmbedCounts> r = semantic::embed_repos(*set, data, changed, jobs.embedder);
        if (!r.ok()) {
          log::warn(kTarget, "background sync: embed failed", {{"error", r.error().message()}});
        }
      }
    }
    jobs.reload_requested.store(true);
  }
  // This runs only after the scope holding embed_lock has closed; otherwise the lock taken inside
  // repair_coverage would be taken twice by this thread.
  if (semantic_on && !jobs.stopping()) repair_coverage(data, request.planes, jobs);

  const auto now = jobs.clock.now();
  // If the clock reads equal or earlier, the time is 0; the unsigned cast of a negative span would
  // otherwise give a huge value. "probed" logs the moved repositories only.
  const uint64_t ms =
      now > start
          ? uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count())
          : 0;
  log::info(kTarget, "background sync of other repos",
            {{"probed", moved.size()}, {"changed", changed.size()}, {"ms", ms}});
  jobs.sync_busy.store(false);
  // `lock` goes out of scope here: the sync lock file is removed after the flag is cleared.
}

}  // namespace korvane::mcp
