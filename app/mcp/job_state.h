// The part of a server's state that its background jobs share with it: flags, caches, the
// embedding lock, back-offs and the stop flag. The server and every running job hold it through
// a shared pointer, so a job never reaches into the server itself.
//
// Lock order: embed_lock, then any one cache or set mutex; no other lock is taken inside them.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "app/mcp/backoff.h"
#include "app/mcp/job_clock.h"
#include "embed/embedder.h"
#include "ingest/content_delta.h"

namespace korvane::mcp {

struct JobState {
  explicit JobState(embed::EmbedderPtr e) : embedder(std::move(e)) {}

  const embed::EmbedderPtr embedder;  // may be null: semantic steps are skipped
  JobClock clock;

  // Set when the session ends: jobs stop between steps and repositories, release their locks
  // and return.
  std::atomic<bool> stop{false};
  bool stopping() const { return stop.load(); }

  // The index on disk changed under the live engine; the next tool call reopens it.
  std::atomic<bool> reload_requested{false};
  // At most one job of each kind: tested and set in one exchange where a job starts.
  std::atomic<bool> compactor_running{false};
  std::atomic<bool> embed_running{false};
  std::atomic<bool> import_busy{false};
  std::atomic<bool> sync_busy{false};

  // Serialises embedding between the path-embedding job and the background sync.
  std::mutex embed_lock;

  // Relative paths of `pending_repo` still to be embedded; with `pending_lagging`, the job also
  // embeds the documents of `pending_repo` whose rows lag their indexed content (another writer,
  // such as the Bash hook or a command-line re-index, indexed them without embedding).
  std::mutex pending_mu;
  std::string pending_repo;
  std::set<std::string> pending_embed;
  bool pending_lagging = false;

  std::mutex sessions_cache_mu;
  ingest::WorktreeCache sessions_cache;
  std::mutex runs_cache_mu;
  ingest::WorktreeCache runs_cache;
  std::mutex sync_caches_mu;
  std::map<std::string, ingest::WorktreeCache> sync_caches;
  // Documents the coverage repair has tried, each at most once per content: (repository, path,
  // blob id in hex, empty for a document no longer visible).
  std::mutex repair_mu;
  std::set<std::tuple<std::string, std::string, std::string>> repair_attempted;

  // Failing embedding passes and failing re-embeds or merges wait before they run again.
  Backoff embed_backoff;
  Backoff compact_backoff;
};

using JobStatePtr = std::shared_ptr<JobState>;

}  // namespace korvane::mcp
