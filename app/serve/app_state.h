// What every request handler of the HTTP server shares: the shared engine, the embedder and
// reranker, the authentication state, the data directory, and the per-user engine cache. Copying
// an AppState copies handles only.
//
// The shared engine is a snapshot handle, not an engine behind a read-write lock: a request takes
// a reference to the current engine (a short mutex hold for the copy) and keeps it until its
// reply is built; `POST /admin/reload` opens the new engine first and swaps the handle, and the old
// engine is closed by the engine reaper's thread once its last request lets go. Neither a stream
// of readers nor a long embedding run can hold a reload up, and a reload never holds up a
// request, neither while it opens the new engine nor when the old one closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/serve/auth_middleware.h"
#include "app/serve/engine_reaper.h"
#include "embed/embedder.h"
#include "ingest/team_remote.h"
#include "query/engine.h"

namespace korvane::serve {

// The current shared engine.
class EngineSlot {
 public:
  explicit EngineSlot(EnginePtr engine) : engine_(std::move(engine)) {}
  EnginePtr get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return engine_;
  }
  // Installs `engine`; the old one is released after the lock, by its last holder.
  void replace(EnginePtr engine) {
    EnginePtr old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      old = std::exchange(engine_, std::move(engine));
    }
  }

 private:
  mutable std::mutex mu_;
  EnginePtr engine_;
};

// The server's embedder; routes copy the handle and never replace it.
class EmbedderSlot {
 public:
  explicit EmbedderSlot(embed::EmbedderPtr embedder) : embedder_(std::move(embedder)) {}
  embed::EmbedderPtr get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return embedder_;
  }

 private:
  mutable std::mutex mu_;
  embed::EmbedderPtr embedder_;
};

// One cached per-user (or restricted) engine.
struct TeamEntry {
  uint64_t stamp = 0;       // the user's overlay stamp when it was built
  uint64_t generation = 0;  // the reload generation it was built for
  EnginePtr engine;
  std::chrono::steady_clock::time_point last_used;
  // What it was built for, so that a reload can build its successor: the team user, and the
  // allow list when the view is restricted (null otherwise).
  std::optional<std::string> user;
  AllowList restriction;
};

// A layered engine being opened for a key, which requests that miss on the same key, stamp and
// generation meanwhile wait for instead of each opening every shard again.
struct ViewBuild {
  uint64_t stamp = 0;
  uint64_t generation = 0;
  std::promise<void> promise;
  std::shared_future<void> done = promise.get_future().share();
  // Set before `done` is: the engine, or the error its opening failed with.
  EnginePtr engine;
  std::string error;
};

// The per-user engine cache and the worktree route's remote-URL cache. No code holds both
// mutexes at once.
struct TeamEngines {
  // Moved on by a reload under entries_mu, together with the entries it builds.
  std::atomic<uint64_t> generation{0};
  std::mutex entries_mu;
  // Under entries_mu: when the last reload installed its engines.
  std::chrono::steady_clock::time_point reloaded_at;
  std::unordered_map<std::string, TeamEntry> entries;
  // Under entries_mu: the builds in progress, by key.
  std::unordered_map<std::string, std::shared_ptr<ViewBuild>> building;
  std::mutex remotes_mu;
  std::optional<std::pair<std::chrono::steady_clock::time_point, ingest::RemoteMap>> remotes;
  // Tests only: called by each view opening once it has read the user's overlays and before it
  // opens their shards. Set before the state serves requests.
  std::function<void()> after_layer_read_for_testing;
};

// Entries kept in TeamEngines at most.
inline constexpr size_t kMaxTeamEntries = 64;

struct AppState {
  // First, so that it goes last: it closes every engine of the state adopted through it.
  std::shared_ptr<EngineReaper> reaper;
  std::shared_ptr<EngineSlot> engine;
  std::shared_ptr<EmbedderSlot> embedder;
  embed::RerankerPtr reranker;
  // The authentication mode with the ACL file's token-to-user map.
  std::shared_ptr<const AuthState> auth;
  std::shared_ptr<const std::string> data_dir;
  std::shared_ptr<TeamEngines> team;
  // Set while a POST /admin/embed runs: one at a time.
  std::shared_ptr<std::atomic<bool>> embed_running;
};

// Readies a newly opened shared engine before it is handed to requests: it takes over the caches
// of `previous` (the engine it replaces, if any) and its trigram lists, keeps the contents its
// searches decompress, and builds now what the first requests would otherwise build (and all
// wait for): its visible-document list and its (repository, path) locator.
void warm_up(query::Engine& engine, const query::Engine* previous);

// `engine` as a handle that a request can let go of without closing it there: through the
// state's reaper, or a plain handle when the state has none.
EnginePtr adopt_engine(const AppState& state, std::unique_ptr<query::Engine> engine);

// A state over an opened engine (readied by warm_up), with a fresh TeamEngines.
AppState make_app_state(std::unique_ptr<query::Engine> engine, embed::EmbedderPtr embedder,
                        embed::RerankerPtr reranker, AuthState auth, std::string data_dir);

}  // namespace korvane::serve
