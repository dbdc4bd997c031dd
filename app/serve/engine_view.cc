#include "app/serve/engine_view.h"

#include "app/serve/overlay_layers.h"

namespace korvane::serve {
namespace {

// Openings of one view at most while the user's overlays keep changing under it.
constexpr int kViewOpenings = 3;

void put_part(std::string& key, std::string_view part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

}  // namespace

std::string view_key(const std::string& user, const std::vector<std::string>* restriction) {
  std::string key;
  put_part(key, user);
  if (restriction == nullptr) {
    key += 'U';
    return key;
  }
  key += 'R';
  key += std::to_string(restriction->size());
  key += ';';
  for (const std::string& entry : *restriction) put_part(key, entry);
  return key;
}

namespace {

// The layered engine of (user, restriction) over the data directory's shards as they are now,
// with the shared engine's sidecars and caches. The shards of `reuse` (the view's predecessor,
// else the shared engine) whose files are unchanged are shared, not opened again, and its
// trigram lists are taken over.
Result<EnginePtr> open_view(const AppState& state, const EnginePtr& shared,
                            const std::optional<std::string>& user, uint64_t stamp,
                            const AllowList& restriction, const query::Engine* reuse) {
  const std::string& data_dir = *state.data_dir;
  std::vector<std::string> layers;
  index::Visibility visibility;
  if (user && stamp != 0) {
    UserLayer layer = overlay_layer(data_dir, *user);
    layers = std::move(layer.shards);
    visibility.hidden = std::move(layer.hidden);
    if (state.team->after_layer_read_for_testing) state.team->after_layer_read_for_testing();
  }
  if (restriction) {
    visibility.filter = [list = restriction](std::string_view repo) {
      return repo_allowed(*list, repo);
    };
  }
  auto opened = query::Engine::open_layered(data_dir, layers, std::move(visibility), reuse);
  if (!opened.ok()) {
    return Error("opening overlay view failed: " + opened.error().to_string());
  }
  std::unique_ptr<query::Engine> engine = std::move(*opened);
  // The shared engine's loaded vector and BM25 sets, then its content and outline caches.
  if (shared) engine->inherit_sidecars(*shared);
  if (reuse != nullptr) engine->inherit_gram_lists(*reuse);
  // What every search of the view needs, before any request waits on it.
  engine->prepare();
  return adopt_engine(state, std::move(engine));
}

}  // namespace

Result<View> view(const AppState& state, const std::optional<std::string>& user,
                  const AllowList& allow) {
  const bool restricted = !sees_every_repository(allow);
  const std::string& data_dir = *state.data_dir;
  uint64_t stamp = user ? overlay_stamp(data_dir, *user) : 0;
  if (!restricted && stamp == 0) return View{View::Kind::kShared, state.engine->get()};

  const std::string key = view_key(user.value_or(""), restricted ? allow.get() : nullptr);
  TeamEngines& team = *state.team;
  uint64_t generation = 0;
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<ViewBuild> build;
  bool builder = false;
  {
    std::lock_guard<std::mutex> lock(team.entries_mu);
    // Read with the entries: a reload moves both on together.
    generation = team.generation.load();
    auto it = team.entries.find(key);
    if (it != team.entries.end() && it->second.stamp == stamp &&
        it->second.generation == generation) {
      it->second.last_used = now;
      return View{View::Kind::kLayered, it->second.engine};
    }
    // A request that missed on the same key, stamp and generation is opening the engine: this
    // one takes what it opens (or its error) rather than opening every shard once more.
    auto b = team.building.find(key);
    if (b != team.building.end() && b->second->stamp == stamp &&
        b->second->generation == generation) {
      build = b->second;
    } else {
      build = std::make_shared<ViewBuild>();
      build->stamp = stamp;
      build->generation = generation;
      team.building[key] = build;
      builder = true;
    }
  }
  if (!builder) {
    build->done.wait();
    if (!build->engine) return Error(build->error);
    return View{View::Kind::kLayered, build->engine};
  }

  // The waiters are released however the opening ends.
  struct Finish {
    TeamEngines& team;
    const std::string& key;
    ViewBuild& build;
    ~Finish() {
      {
        std::lock_guard<std::mutex> lock(team.entries_mu);
        auto b = team.building.find(key);
        if (b != team.building.end() && b->second.get() == &build) team.building.erase(b);
      }
      if (!build.engine && build.error.empty()) build.error = "opening overlay view failed";
      build.promise.set_value();
    }
  } finish{team, key, *build};

  const AllowList restriction = restricted ? allow : nullptr;
  const EnginePtr shared = state.engine->get();
  Result<EnginePtr> opened = Error("opening overlay view failed");
  for (int attempt = 1;; ++attempt) {
    opened = open_view(state, shared, user, stamp, restriction, shared.get());
    // An update saves the new state before it retires the shard it replaces, and the janitor
    // removes a state before its shard: the engine holds exactly the overlays `stamp` describes
    // when the stamp reads the same after the opening as before it. Otherwise the overlays
    // changed meanwhile (a shard named may even be gone), and the view is opened again.
    const uint64_t after = user ? overlay_stamp(data_dir, *user) : 0;
    if (after == stamp) break;
    stamp = after;
    if (!restricted && stamp == 0) {
      build->engine = state.engine->get();
      return View{View::Kind::kShared, build->engine};
    }
    if (attempt == kViewOpenings) {
      // Overlays changing faster than a view opens: this request answers from the latest
      // opening, and nothing is cached under a stamp that may not describe it.
      if (!opened.ok()) break;
      build->engine = *opened;
      return View{View::Kind::kLayered, std::move(*opened)};
    }
  }
  if (!opened.ok()) {
    build->error = opened.error().message();
    return std::move(opened).error();
  }
  EnginePtr handle = std::move(*opened);

  // Engines that leave the cache are let go of after the lock is released; the reaper's thread
  // closes them once their last user, maybe a request still running, lets go too.
  EnginePtr evicted, replaced;
  {
    std::lock_guard<std::mutex> lock(team.entries_mu);
    if (team.entries.size() >= kMaxTeamEntries && team.entries.count(key) == 0) {
      auto oldest = team.entries.begin();
      for (auto it = team.entries.begin(); it != team.entries.end(); ++it) {
        if (it->second.last_used < oldest->second.last_used) oldest = it;
      }
      evicted = std::move(oldest->second.engine);
      team.entries.erase(oldest);
    }
    // A reload that installed a newer view of this key meanwhile keeps it.
    TeamEntry& slot = team.entries[key];
    if (!slot.engine || slot.generation <= generation) {
      replaced = std::move(slot.engine);
      slot =
          TeamEntry{stamp, generation, handle, std::chrono::steady_clock::now(), user, restriction};
    }
  }
  build->engine = handle;
  return View{View::Kind::kLayered, std::move(handle)};
}

void install_engine(const AppState& state, EnginePtr shared) {
  TeamEngines& team = *state.team;
  struct Wanted {
    std::string key;
    std::optional<std::string> user;
    AllowList restriction;
    EnginePtr previous;
  };
  std::vector<Wanted> wanted;
  {
    std::lock_guard<std::mutex> lock(team.entries_mu);
    for (const auto& [key, entry] : team.entries) {
      if (entry.last_used >= team.reloaded_at) {
        wanted.push_back({key, entry.user, entry.restriction, entry.engine});
      }
    }
  }
  // Opened outside the lock; a view that fails to open is left for its next request, which
  // answers the error.
  std::unordered_map<std::string, TeamEntry> built;
  for (Wanted& w : wanted) {
    const uint64_t stamp = w.user ? overlay_stamp(*state.data_dir, *w.user) : 0;
    if (!w.restriction && stamp == 0) continue;  // answered by the shared engine now
    const query::Engine* reuse = w.previous ? w.previous.get() : shared.get();
    Result<EnginePtr> opened = open_view(state, shared, w.user, stamp, w.restriction, reuse);
    // A view whose overlays changed while it opened is left for its next request.
    if (!opened.ok() || (w.user && overlay_stamp(*state.data_dir, *w.user) != stamp)) continue;
    built.emplace(std::move(w.key),
                  TeamEntry{stamp, 0, std::move(*opened), std::chrono::steady_clock::now(),
                            std::move(w.user), std::move(w.restriction)});
  }
  state.engine->replace(std::move(shared));
  // Engines that leave are let go of after the lock is released (and closed by the reaper).
  std::unordered_map<std::string, TeamEntry> dropped;
  {
    std::lock_guard<std::mutex> lock(team.entries_mu);
    const uint64_t generation = team.generation.load() + 1;
    for (auto& [key, entry] : built) entry.generation = generation;
    dropped.swap(team.entries);
    team.entries.swap(built);
    team.generation.store(generation);
    team.reloaded_at = std::chrono::steady_clock::now();
  }
}

}  // namespace korvane::serve
