#include "app/serve/engine_view.h"

#include <algorithm>

#include "app/serve/overlay_layers.h"

namespace korvane::serve {
namespace {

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

Result<View> view(const AppState& state, const std::optional<std::string>& user,
                  const AllowList& allow) {
  const bool restricted =
      allow != nullptr && std::find(allow->begin(), allow->end(), "*") == allow->end();
  const std::string& data_dir = *state.data_dir;
  const uint64_t stamp = user ? overlay_stamp(data_dir, *user) : 0;
  if (!restricted && stamp == 0) return View{View::Kind::kShared, state.engine->get()};

  const std::string key = view_key(user.value_or(""), restricted ? allow.get() : nullptr);
  TeamEngines& team = *state.team;
  const uint64_t generation = team.generation.load();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(team.entries_mu);
    auto it = team.entries.find(key);
    if (it != team.entries.end() && it->second.stamp == stamp &&
        it->second.generation == generation) {
      it->second.last_used = now;
      return View{View::Kind::kLayered, it->second.engine};
    }
  }

  std::vector<std::string> layers;
  index::Visibility visibility;
  if (user && stamp != 0) {
    UserLayer layer = overlay_layer(data_dir, *user);
    if (layer.shard_dir) layers.push_back(*layer.shard_dir);
    visibility.hidden = std::move(layer.hidden);
  }
  if (restricted) {
    visibility.filter = [list = allow](std::string_view repo) { return repo_allowed(*list, repo); };
  }
  auto opened = query::Engine::open_layered(data_dir, layers, std::move(visibility));
  if (!opened.ok()) {
    return Error("opening overlay view failed: " + opened.error().to_string());
  }
  std::unique_ptr<query::Engine> engine = std::move(*opened);
  // The shared engine's loaded vector and BM25 sets, then its content and outline caches.
  if (EnginePtr shared = state.engine->get()) engine->inherit_sidecars(*shared);
  EnginePtr handle(std::move(engine));

  // Engines that leave the cache close after the lock is released (their last user may be a
  // request still running, too).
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
    TeamEntry& slot = team.entries[key];
    replaced = std::move(slot.engine);
    slot = TeamEntry{stamp, generation, handle, std::chrono::steady_clock::now()};
  }
  return View{View::Kind::kLayered, std::move(handle)};
}

}  // namespace korvane::serve
