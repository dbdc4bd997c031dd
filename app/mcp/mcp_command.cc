#include "app/mcp/mcp_command.h"

#include "app/mcp/current_repo.h"
#include "app/mcp/server.h"
#include "app/mcp/stdio.h"

namespace korvane::mcp {

Status run_mcp(const app::McpCmd& cmd, const std::string& data_dir) {
  Result<std::unique_ptr<query::Engine>> engine = query::Engine::open(data_dir);
  if (!engine.ok()) return std::move(engine).error().context("opening index at " + data_dir);
  // The embedder and reranker join here with the semantic tools.
  std::optional<std::string> current = resolve_current_repo(data_dir, cmd.repo);
  auto server = std::make_unique<McpServer>(std::move(*engine), nullptr, nullptr);
  server->with_current_repo(std::move(current));
  return run_mcp_stdio(std::move(server));
}

}  // namespace korvane::mcp
