// impact_of_symbol and impact_of_diff: what else a change touches.
#include <algorithm>

#include "app/impact_cli.h"
#include "app/impact_render.h"
#include "app/mcp/index_damage.h"
#include "app/mcp/mcp_text.h"
#include "app/mcp/tool_args.h"
#include "app/mcp/tool_arms.h"
#include "app/repo_paths.h"
#include "query/impact.h"
#include "symbols/unicode_space.h"

namespace korvane::mcp {
namespace {

bool has_non_space(std::string_view s) { return !symbols::trim_unicode_space(s).empty(); }

}  // namespace

ToolResult<query::ImpactOpts> impact_opts(const Json& arguments) {
  query::ImpactOpts opts;
  opts.depth = 2;
  opts.max_sites = 500;
  opts.max_fanout = 200;
  if (const Json& d = arg(arguments, "depth"); !d.is_null()) {
    std::optional<uint64_t> n = positive_integer(d);
    if (!n) return invalid("'depth' must be a positive integer");
    opts.depth = uint32_t(std::min(*n, kMaxDepth));
  }
  if (const Json& m = arg(arguments, "max_sites"); !m.is_null()) {
    std::optional<uint64_t> n = positive_integer(m);
    if (!n) return invalid("'max_sites' must be a positive integer");
    opts.max_sites = size_t(std::min(*n, kMaxSites));
  }
  return opts;
}

ToolResult<Json> impact_of_symbol(const ToolCall& call) {
  const Json& v = arg(call.arguments, "names");
  std::vector<std::string> names;
  if (v.is_string()) {
    names.push_back(v.get<std::string>());
  } else if (v.is_array()) {
    for (const Json& e : v) {
      if (!e.is_string()) return invalid("'names' must be an array of strings");
      names.push_back(e.get<std::string>());
    }
  } else {
    return invalid("missing or invalid 'names' parameter");
  }
  if (std::none_of(names.begin(), names.end(),
                   [](const std::string& n) { return has_non_space(n); })) {
    return invalid("'names' must contain at least one symbol");
  }
  MCP_ASSIGN_OR_RETURN(query::ImpactOpts opts, impact_opts(call.arguments));
  query::ImpactReport report = query::impact_symbols(call.engine, names, opts);
  if (std::optional<ToolError> damage = lookup_damage(call.engine)) return std::move(*damage);
  if (call.format == OutputFormat::kJson) return text_result(app::impact_to_json(nullptr, report));
  return plain_result(mcp_text::impact(nullptr, report, call.current_repo));
}

ToolResult<Json> impact_of_diff(const ToolCall& call) {
  const Json& args = call.arguments;
  MCP_ASSIGN_OR_RETURN(std::string repo, req_str(args, "repo"));
  MCP_ASSIGN_OR_RETURN(query::ImpactOpts opts, impact_opts(args));
  std::optional<std::string> folder;
  if (Result<std::string> p = app::resolve_repo_path(call.engine.root(), repo); p.ok()) {
    folder = *p;
  }
  std::string diff;
  // The diff's base: the revision the working tree is diffed against, and the old side of the
  // files a diff text names.
  std::string base = "HEAD";
  const Json& d = arg(args, "diff");
  if (d.is_string() && has_non_space(d.get_ref<const std::string&>())) {
    diff = d.get<std::string>();
    // As on the command line: text that is no unified diff would answer an empty report that
    // reads as "nothing is affected".
    if (!app::looks_like_unified_diff(diff)) {
      return invalid("'diff' is not a unified diff (no file header and no hunk)");
    }
  } else {
    if (!d.is_null() && !d.is_string()) return invalid("'diff' must be a string");
    if (!folder) {
      return invalid("repo '" + repo + "' is not registered here; pass 'diff' text explicitly");
    }
    if (const Json& b = arg(args, "base"); !b.is_null()) {
      if (!b.is_string()) return invalid("'base' must be a string");
      base = b.get<std::string>();
    }
    // git would read a leading '-' as one of its own options (--output=FILE writes anywhere).
    if (!base.empty() && base[0] == '-') return invalid("'base' must be a revision, not an option");
    Result<std::string> text = app::git_diff(*folder, base);
    if (!text.ok()) return internal_error("git diff failed: " + text.error().to_string());
    diff = std::move(*text);
  }
  if (const Json& b = arg(args, "base"); b.is_string()) base = b.get<std::string>();
  // The old side comes from the base through git, not from the index, which holds the working
  // tree once the session has seen it.
  std::optional<query::ContentProvider> old_side;
  if (folder) old_side = app::git_base_provider(*folder, base, diff);
  query::DiffImpact impact =
      query::impact_diff(call.engine, repo, diff, app::working_tree_provider(folder), opts,
                         old_side ? *old_side : query::ContentProvider{});
  if (std::optional<ToolError> damage = lookup_damage(call.engine)) return std::move(*damage);
  if (call.format == OutputFormat::kJson) {
    return text_result(app::impact_to_json(&impact.changed, impact.report));
  }
  return plain_result(mcp_text::impact(&impact.changed, impact.report, repo));
}

}  // namespace korvane::mcp
