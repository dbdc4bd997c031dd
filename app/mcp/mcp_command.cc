#include "app/mcp/mcp_command.h"

#include <stdlib.h>

#include <chrono>

#include "app/embedder_selection.h"
#include "app/mcp/current_repo.h"
#include "app/mcp/server.h"
#include "app/mcp/stdio.h"
#include "core/huge_pages.h"
#include "core/log.h"
#include "embed/rindex_embedder.h"

namespace korvane::mcp {
namespace {

// Saves of the learning embedder's model, made in the background when this much time passed.
constexpr std::chrono::seconds kModelSaveInterval{300};

// The random-indexing embedder of the data folder, saved in the background, unless an HTTP
// endpoint is configured (KORVANE_EMBED_BASE set at all, even empty): then the usual selection.
Result<embed::EmbedderPtr> session_embedder(const std::string& data_dir) {
  if (::getenv("KORVANE_EMBED_BASE") != nullptr)
    return app::select_embedder(std::nullopt, data_dir);
  Result<embed::RandomIndexingEmbedder::Ptr> rindex = embed::RandomIndexingEmbedder::open(data_dir);
  if (!rindex.ok()) {
    // The server still answers what needs no model; each semantic search names the file.
    log::warn("korvane", "embedder init failed (" + rindex.error().message() +
                             "); semantic searches fail until the model is rebuilt");
    return app::unopened_model(rindex.error());
  }
  (*rindex)->set_save_interval(kModelSaveInterval);
  return embed::EmbedderPtr(std::move(rindex).value());
}

}  // namespace

Status run_mcp(const app::McpCmd& cmd, const std::string& data_dir) {
  // Before any thread of the server starts: its calls after an idle spell then touch a few huge
  // pages of code rather than hundreds of small ones.
  move_text_to_huge_pages();
  move_text_head_to_huge_pages();
  // A server lives long enough for huge pages to pay: its buffers and tables ask for them.
  set_huge_pages_wanted(true);
  // A shard file that does not open is left out: the server starts over what the index holds,
  // and each tool call names the file and how to mend it (index_damage.h).
  Result<std::unique_ptr<query::Engine>> engine = query::Engine::open(
      data_dir, nullptr, index::OnDamagedShard::kLeaveOut, index::OnDamagedRecord::kKeepAside);
  if (!engine.ok()) return std::move(engine).error().context("opening index at " + data_dir);
  KORVANE_ASSIGN_OR_RETURN(embed::EmbedderPtr embedder, session_embedder(data_dir));
  KORVANE_ASSIGN_OR_RETURN(embed::RerankerPtr reranker, app::select_reranker());
  std::optional<std::string> current = resolve_current_repo(data_dir, cmd.repo);
  auto server =
      std::make_unique<McpServer>(std::move(*engine), std::move(embedder), std::move(reranker));
  server->with_current_repo(std::move(current));
  server->prewarm_sidecars();
  server->prewarm_lookups();
  return run_mcp_stdio(std::move(server));
}

}  // namespace korvane::mcp
