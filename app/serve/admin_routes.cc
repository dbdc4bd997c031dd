// GET /stats, POST /admin/reload, POST /admin/embed and GET /embcas/stats.
#include "app/embcas_stats.h"
#include "app/index_stats.h"
#include "app/serve/engine_view.h"
#include "app/serve/low_priority.h"
#include "app/serve/routes.h"
#include "embed/pipeline.h"

namespace korvane::serve {

HttpResponse stats(const AppState& state, const HttpRequest& req) {
  // A fresh open of the index on disk; the shared engine is not involved. A missing data
  // directory gives zero counts; any other failure is a failure, not a row of zeros. A caller
  // with an allow list gets the totals of the repositories it may see, not of the whole index;
  // the pattern "*", which also opens the administrative routes, sees everything.
  const bool restricted = !sees_every_repository(req.allow);
  auto merged = restricted ? app::visible_stats(
                                 *state.data_dir,
                                 [&](std::string_view r) { return repo_allowed(*req.allow, r); })
                           : app::merged_stats(*state.data_dir);
  if (!merged.ok()) return internal_error(merged.error().to_string());
  return json_reply(200, to_json(*merged));
}

namespace {

HttpResponse reload_now(const AppState& state) {
  // The shards whose files are unchanged are shared with the engine in use rather than mapped
  // and checked again: a re-index adds a shard or two, and the pages of the others stay mapped.
  // The engines the last reloads replaced are closed first, so that they never pile up.
  if (state.reaper) state.reaper->wait_idle();
  const EnginePtr previous = state.engine->get();
  auto opened = query::Engine::open(*state.data_dir, previous.get());
  if (!opened.ok()) return internal_error("reopen failed: " + opened.error().to_string());
  // The document list and locator are built here, on the blocking pool, rather than by the
  // first requests to reach the new engine (all of which would wait for them).
  warm_up(**opened, previous.get());
  install_engine(state, adopt_engine(state, std::move(*opened)));
  return json_reply(200, Json{{"ok", true}});
}

}  // namespace

HttpResponse reload(const AppState& state, const HttpRequest&) {
  // The requests go on with the engine in use meanwhile: the opening gives way to them.
  HttpResponse reply;
  run_at_low_priority([&] { reply = reload_now(state); });
  return reply;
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
  const embed::EmbedderPtr embedder = state.embedder->get();
  if (!embedder) return internal_error("embed failed: no embedder");
  // The engine snapshot stays open for the run; a reload meanwhile swaps in a new one and this
  // run goes on over the documents it started with.
  const EnginePtr engine = state.engine->get();
  auto reports =
      embed::pipeline::embed_all_with(engine->shards(), *state.data_dir, *embedder, kEmbedMaxChars);
  if (!reports.ok()) return internal_error("embed failed: " + reports.error().to_string());
  Json list = Json::array();
  for (const embed::pipeline::EmbedReport& r : *reports) {
    list.push_back(Json{{"cas_hits", r.cas_hits},
                        {"cas_misses", r.cas_misses},
                        {"chunks", r.chunks},
                        {"elapsed_ms", r.elapsed_ms},
                        {"embedded", r.embedded},
                        {"index_build_ms", r.index_build_ms},
                        {"repo", r.repo}});
  }
  return json_reply(200, Json{{"reports", std::move(list)}});
}

HttpResponse embcas_stats(const AppState& state, const HttpRequest& req) {
  // The cache is shared by content across repositories and cannot be split by them: its totals
  // are for callers that may see every repository, as the administrative routes are.
  if (!sees_every_repository(req.allow)) {
    return forbidden_reply();
  }
  const embed::EmbedderPtr embedder = state.embedder->get();
  if (!embedder) return internal_error("no embedder");
  return json_reply(200, app::embcas_stats_json(*state.data_dir, *embedder));
}

}  // namespace korvane::serve
