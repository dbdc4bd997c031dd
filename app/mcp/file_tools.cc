// file_outline and read_span: an indexed file's definitions and a numbered span of its lines,
// read from the index's copy of the file.
#include <algorithm>
#include <limits>

#include "app/mcp/index_damage.h"
#include "app/mcp/mcp_text.h"
#include "app/mcp/tool_args.h"
#include "app/mcp/tool_arms.h"
#include "app/mcp/unknown_repo.h"
#include "app/outline_render.h"
#include "app/stored_run_log.h"
#include "query/outlines.h"

namespace korvane::mcp {
namespace {

struct FileArgs {
  std::string repo;
  std::string path;
};

// Both "repo" and "path" are required; a missing one returns its error at once through
// MCP_ASSIGN_OR_RETURN. The path then passes through strip_repo_prefix with the repo before any
// lookup.
ToolResult<FileArgs> file_args(const Json& args) {
  MCP_ASSIGN_OR_RETURN(std::string repo, req_str(args, "repo"));
  MCP_ASSIGN_OR_RETURN(std::string path, req_str(args, "path"));
  path = strip_repo_prefix(repo, path);
  return FileArgs{std::move(repo), std::move(path)};
}

// Saturates instead of truncating: 2^32 + 5 becomes 4294967295, not 5.
uint32_t clamp_u32(uint64_t v) {
  return uint32_t(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

// Counts decimal digits, with 0 counting as one: 9 gives 1, 10 gives 2, 2000 gives 4.
size_t digits(uint64_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

}  // namespace

// Sums, over at most the first 2000 lines, each line's length plus the digits of its number plus
// 3. A final newline is dropped first so it adds no empty line: "ab\ncd\n" gives (2+1+3) + (2+1+3)
// = 12, and empty content gives 0. read_span stores the result in call.builtin.
uint64_t read_baseline(std::string_view content) {
  if (content.empty()) return 0;
  if (content.back() == '\n') content.remove_suffix(1);
  uint64_t total = 0;
  size_t pos = 0;
  for (uint64_t number = 1; number <= 2000; ++number) {
    size_t lf = content.find('\n', pos);
    const size_t len = (lf == std::string_view::npos ? content.size() : lf) - pos;
    total += len + digits(number) + 3;
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return total;
}

ToolError not_indexed(const query::Engine& engine, std::string_view repo, std::string_view path) {
  if (std::optional<ToolError> e = unknown_repo(engine, repo, RepoMatch::kExact)) return *e;
  std::string message = std::string(repo) + ":" + std::string(path) + " is not indexed";
  const size_t slash = path.rfind('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = file.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? file : file.substr(0, dot);
  std::vector<std::string> found;
  if (!stem.empty()) {
    auto collect = [&](const std::string& pattern) {
      query::PathList l = query::list_paths(engine, pattern, repo, 5);
      for (auto& [r, p] : l.paths) {
        if (p != path && std::find(found.begin(), found.end(), p) == found.end()) {
          found.push_back(std::move(p));
        }
      }
    };
    collect("**/" + std::string(file));
    if (found.empty()) collect("**/*" + std::string(stem) + "*");
  }
  if (!found.empty()) {
    message += "; did you mean ";
    for (size_t i = 0; i < found.size(); ++i) {
      if (i > 0) message += ", ";
      message += found[i];
    }
  }
  return invalid(std::move(message));
}

// An index read error becomes damaged_index and an unknown file becomes not_indexed. An outline
// always records a builtin of 0.
ToolResult<Json> file_outline(const ToolCall& call) {
  MCP_ASSIGN_OR_RETURN(FileArgs a, file_args(call.arguments));
  auto found = query::outline(call.engine, a.repo, a.path);
  if (!found.ok()) return damaged_index(call.engine, found.error());
  std::optional<std::vector<symbols::OutlineItem>> items = std::move(*found);
  if (!items) return not_indexed(call.engine, a.repo, a.path);
  call.builtin = 0;
  if (call.format == OutputFormat::kJson) {
    return text_result(app::outline_to_json(a.repo, a.path, *items));
  }
  return plain_result(mcp_text::outline(a.repo, a.path, *items));
}

ToolResult<Json> read_span(const ToolCall& call) {
  MCP_ASSIGN_OR_RETURN(FileArgs a, file_args(call.arguments));
  MCP_ASSIGN_OR_RETURN(uint64_t start_arg, opt_usize(call.arguments, "start", 1));
  // Lines are 32-bit numbers: a larger request means "past the end", never a wrapped line.
  const uint32_t start = clamp_u32(start_arg);
  // When start lies in a definition, end defaults to that definition's last line, never below
  // start. Otherwise it defaults to 60 lines: start 10 gives 69, clamped at the 32-bit maximum.
  uint32_t default_end;
  if (auto range = query::definition_range(call.engine, a.repo, a.path, start)) {
    default_end = std::max(range->second, start);
  } else {
    default_end = clamp_u32(uint64_t(start) + 59);
  }
  MCP_ASSIGN_OR_RETURN(uint64_t end_arg, opt_usize(call.arguments, "end", default_end));
  const uint32_t end = clamp_u32(end_arg);
  const uint32_t lower = std::min(start, end), upper = std::max(start, end);
  // A run log is read from the data folder's own store, whatever the index holds of it.
  const std::optional<std::string> stored = app::stored_run_log(call.engine.root(), a.repo, a.path);
  std::optional<query::Span> s;
  if (stored) {
    s = query::span_of(*stored, lower, upper);
  } else {
    auto read = query::read_span(call.engine, a.repo, a.path, lower, upper);
    if (!read.ok()) return damaged_index(call.engine, read.error());
    s = std::move(*read);
    if (!s) return not_indexed(call.engine, a.repo, a.path);
  }

  // A missing file version falls back to a default BlobId, which is then stored in the cache like
  // any other version.
  const BlobId version = stored ? BlobId::from_content(*stored)
                                : call.engine.file_version(a.repo, a.path).value_or(BlobId());
  bool count = false;
  {
    // read_cache is shared between calls, so the lookup and update run under its mutex. Only the
    // first read of a (repo, path), or a read after its version changed, is counted; rereading the
    // same version counts nothing.
    std::lock_guard<std::mutex> lock(call.read_cache.mu);
    auto [it, fresh] = call.read_cache.versions.try_emplace({a.repo, a.path}, version);
    if (fresh || !(it->second == version)) {
      it->second = version;
      count = true;
    }
  }
  uint64_t builtin = 0;
  // A counted read records the baseline of the whole file, not of the span; content the engine
  // cannot return counts 0.
  if (count) {
    std::optional<std::string> content =
        stored ? std::nullopt : call.engine.file_content(a.repo, a.path);
    builtin = stored ? read_baseline(*stored) : content ? read_baseline(*content) : 0;
  }
  call.builtin = builtin;

  // A span that starts past the file's end says how long the file is.
  const bool past_end = s->file_lines > 0 && s->last_line < lower;
  if (call.format == OutputFormat::kJson) {
    Json out{{"repo", a.repo},
             {"path", a.path},
             {"start", lower},
             {"end", s->last_line},
             {"text", s->text}};
    if (past_end) out["lines"] = s->file_lines;
    return text_result(std::move(out));
  }
  std::string text = mcp_text::span(a.repo, a.path, lower, s->last_line, s->text);
  if (past_end)
    text += "\n(past the end: the file has " + std::to_string(s->file_lines) + " lines)";
  return plain_result(std::move(text));
}

}  // namespace korvane::mcp
