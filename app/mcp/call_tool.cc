/*
 * Looks the tool name up in a fixed table of arms. Before running a known tool it stops at the
 * first error from unopened_shards or damaged_records, and it answers an unknown name as invalid.
 * remote_call_tool builds a ToolCall with no current repository, an empty read cache and no
 * built-in byte count, then sends it down the same path.
 */
#include "app/mcp/call_tool.h"

#include "app/mcp/index_damage.h"
#include "app/mcp/tool_arms.h"

namespace korvane::mcp {

ToolResult<Json> call_tool(const ToolCall& call) {
  using Arm = ToolResult<Json> (*)(const ToolCall&);
  // A name missing from this table falls through to the invalid error; refresh_index is one such
  // name. The damage checks run only after a name matches, so an unknown name is reported as
  // unknown even when the index is damaged.
  static constexpr std::pair<std::string_view, Arm> kArms[] = {
      {"code_search", code_search},
      {"semantic_search", semantic_search},
      {"code_grep", code_grep},
      {"list_files", list_files},
      {"find_symbol", find_symbol},
      {"who_calls", who_calls},
      {"file_outline", file_outline},
      {"read_span", read_span},
      {"impact_of_symbol", impact_of_symbol},
      {"impact_of_diff", impact_of_diff},
      {"index_stats", index_stats},
      {"recall", recall},
  };
  for (const auto& [name, arm] : kArms) {
    if (call.name != name) continue;
    // Every tool answers from the index: with a shard file left out, any answer may miss its
    // documents, whichever repositories they belong to.
    if (std::optional<ToolError> e = unopened_shards(call.engine)) return std::move(*e);
    if (std::optional<ToolError> e = damaged_records(call.engine)) return std::move(*e);
    return arm(call);
  }
  return invalid("unknown tool: " + std::string(call.name));
}

ToolResult<Json> remote_call_tool(const query::Engine& engine, const embed::Embedder* embedder,
                                  const embed::Reranker* reranker, std::string_view name,
                                  const Json& arguments, OutputFormat format) {
  // These locals stay alive through call_tool, which holds them by reference. Whatever built-in
  // count an arm writes here is not returned to the remote caller.
  const std::optional<std::string> no_repo;
  ReadCache fresh;
  std::optional<uint64_t> builtin;
  return call_tool(
      ToolCall{engine, embedder, reranker, name, arguments, format, no_repo, fresh, builtin});
}

}  // namespace korvane::mcp
