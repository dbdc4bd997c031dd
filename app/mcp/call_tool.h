// The tool dispatcher: one tool call becomes engine work here, for the stdio server (with the
// session's current repository and read cache) and for a remote endpoint (with neither).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/mcp/tool_result.h"
#include "embed/embedder.h"
#include "query/engine.h"
#include "types/blob_id.h"
#include "types/json.h"

namespace korvane::mcp {

// Files whose size read_span has counted as built-in bytes, by (repository, path), with the
// content version counted.
struct ReadCache {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, BlobId> versions;
};

// The inputs of one call, borrowed for its duration. The caller holds whatever lock guards the
// engine.
struct ToolCall {
  const query::Engine& engine;
  const embed::Embedder* embedder = nullptr;  // semantic searches; none: they fail
  const embed::Reranker* reranker = nullptr;
  std::string_view name;
  const Json& arguments;
  OutputFormat format = OutputFormat::kText;
  const std::optional<std::string>& current_repo;
  ReadCache& read_cache;
  // Bytes a built-in tool would have returned for the same request, when the arm knows.
  std::optional<uint64_t>& builtin;
};

// Runs the tool `call.name` ("unknown tool: {}" for any other name, refresh_index included).
ToolResult<Json> call_tool(const ToolCall& call);

// A tool call from a remote endpoint: no current repository, a fresh read cache.
ToolResult<Json> remote_call_tool(const query::Engine& engine, const embed::Embedder* embedder,
                                  const embed::Reranker* reranker, std::string_view name,
                                  const Json& arguments, OutputFormat format);

}  // namespace korvane::mcp
