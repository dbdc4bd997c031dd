#include "app/serve/app_state.h"

namespace korvane::serve {

void warm_up(query::Engine& engine, const query::Engine* previous) {
  if (previous != nullptr) engine.inherit_caches(*previous);
  engine.keep_verified_contents();
  // The trigram lists the previous engine worked out, completed with the shards a re-index added
  // when a search asks for them, rather than every trigram looked up in every shard again.
  if (previous != nullptr) engine.inherit_gram_lists(*previous);
  engine.prepare();
}

EnginePtr adopt_engine(const AppState& state, std::unique_ptr<query::Engine> engine) {
  if (state.reaper) return state.reaper->adopt(std::move(engine));
  return EnginePtr(std::move(engine));
}

AppState make_app_state(std::unique_ptr<query::Engine> engine, embed::EmbedderPtr embedder,
                        embed::RerankerPtr reranker, AuthState auth, std::string data_dir) {
  if (engine) warm_up(*engine, nullptr);
  AppState s;
  s.reaper = std::make_shared<EngineReaper>();
  s.engine = std::make_shared<EngineSlot>(adopt_engine(s, std::move(engine)));
  s.embedder = std::make_shared<EmbedderSlot>(std::move(embedder));
  s.reranker = std::move(reranker);
  s.auth = std::make_shared<const AuthState>(std::move(auth));
  s.data_dir = std::make_shared<const std::string>(std::move(data_dir));
  s.team = std::make_shared<TeamEngines>();
  s.embed_running = std::make_shared<std::atomic<bool>>(false);
  return s;
}

}  // namespace korvane::serve
