// GET /stats, POST /admin/reload, POST /admin/embed and GET /embcas/stats.
#include "app/index_stats.h"
#include "app/serve/routes.h"

namespace korvane::serve {

HttpResponse stats(const AppState& state, const HttpRequest& req) {
  // A fresh open of the index on disk; the shared engine is not involved. A missing data
  // directory gives zero counts; any other failure is a failure, not a row of zeros.
  auto merged = app::merged_stats(*state.data_dir);
  if (!merged.ok()) return internal_error(merged.error().to_string());
  EngineStats s = std::move(*merged);
  if (req.allow) {
    std::erase_if(s.repos, [&](const std::string& r) { return !repo_allowed(*req.allow, r); });
  }
  return json_reply(200, to_json(s));
}

HttpResponse reload(const AppState& state, const HttpRequest&) {
  auto opened = query::Engine::open(*state.data_dir);
  if (!opened.ok()) return internal_error("reopen failed: " + opened.error().to_string());
  state.engine->replace(EnginePtr(std::move(*opened)));
  TeamEngines& team = *state.team;
  team.generation.fetch_add(1);
  std::unordered_map<std::string, TeamEntry> dropped;
  {
    std::lock_guard<std::mutex> lock(team.entries_mu);
    dropped.swap(team.entries);
  }
  return json_reply(200, Json{{"ok", true}});
}

HttpResponse admin_embed(const AppState& state, const HttpRequest&) {
  bool expected = false;
  if (!state.embed_running->compare_exchange_strong(expected, true)) {
    return error_reply(409, "an embedding run is already in progress");
  }
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{*state.embed_running};
  return error_reply(501, "the embedding pipeline is not available yet in this build");
}

HttpResponse embcas_stats(const AppState&, const HttpRequest&) {
  return error_reply(501, "the embedding cache is not available yet in this build");
}

}  // namespace korvane::serve
