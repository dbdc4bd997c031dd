/*
 * Readers that turn a tool's JSON arguments into typed values or ToolErrors with -32602. Every
 * lookup goes through `arg`, which returns a reference to a shared null for absent keys and
 * non-object arguments, so callers test is_null instead of handling absence. Number arguments go
 * through positive_integer, and req_str falls back to one alias per key.
 */
#include "app/mcp/tool_args.h"

#include <limits>

#include "query/query.h"

namespace korvane::mcp {
namespace {

const Json& null_json() {
  // A function-local static, so the reference `arg` returns stays valid after the call ends.
  static const Json kNull;
  return kNull;
}

// Aliases apply one way, and only when the canonical key is absent.
std::optional<std::string_view> alias_of(std::string_view key) {
  if (key == "name") return "symbol";
  if (key == "path") return "file";
  if (key == "pattern") return "query";
  return std::nullopt;
}

}  // namespace

const Json& arg(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return null_json();
  auto it = arguments.find(key);
  return it == arguments.end() ? null_json() : *it;
}

bool has_arg(const Json& arguments, std::string_view key) {
  return arguments.is_object() && arguments.find(key) != arguments.end();
}

std::optional<uint64_t> positive_integer(const Json& value) {
  // Non-negative JSON integers may be held as unsigned, so both kinds are checked. Floats such as
  // 2.5 or 1e3, booleans and strings match neither branch and give nothing.
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v >= 1) return v;
  } else if (value.is_number_integer()) {
    int64_t v = value.get<int64_t>();
    if (v >= 1) return uint64_t(v);
  }
  return std::nullopt;
}

ToolResult<std::string> req_str(const Json& arguments, std::string_view key) {
  const Json* found = nullptr;
  if (has_arg(arguments, key)) {
    found = &arg(arguments, key);
  } else if (auto alias = alias_of(key); alias && has_arg(arguments, *alias)) {
    found = &arg(arguments, *alias);
  }
  if (found != nullptr && found->is_string() && !found->get_ref<const std::string&>().empty()) {
    return found->get<std::string>();
  }
  return invalid("missing or invalid '" + std::string(key) + "' parameter");
}

std::optional<ToolError> too_long(std::string_view key, std::string_view text) {
  // The key, in quotes, is the label for check_query_length, whose error message is passed on as
  // -32602.
  Status s = query::check_query_length(text, "'" + std::string(key) + "'");
  if (s.ok()) return std::nullopt;
  return invalid(s.error().message());
}

ToolResult<std::optional<std::string>> opt_repo(const Json& arguments) {
  const Json& v = arg(arguments, "repo");
  // An explicit null counts as absent; an empty string stays an empty filter.
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return invalid("'repo' must be a string");
  return std::optional<std::string>(query::ascii_lower(v.get_ref<const std::string&>()));
}

ToolResult<uint64_t> opt_limit(const Json& arguments) {
  const Json& v = arg(arguments, "limit");
  // No upper bound applies here; the test accepts 1000000.
  if (v.is_null()) return uint64_t(50);
  if (auto n = positive_integer(v)) return *n;
  return invalid("'limit' must be a positive integer");
}

ToolResult<uint64_t> opt_usize(const Json& arguments, std::string_view key, uint64_t fallback) {
  const Json& v = arg(arguments, key);
  if (v.is_null()) return fallback;
  if (auto n = positive_integer(v)) return *n;
  return invalid("'" + std::string(key) + "' must be a positive integer");
}

std::string strip_repo_prefix(std::string_view repo, std::string_view path) {
  // The path must be longer than the repo name, so "core" stays "core" while "core:" becomes
  // empty. The match is case-sensitive: "Core:x" is unchanged.
  if (path.size() > repo.size() && path.substr(0, repo.size()) == repo &&
      path[repo.size()] == ':') {
    return std::string(path.substr(repo.size() + 1));
  }
  return std::string(path);
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // The product is above the maximum exactly when b exceeds max / a; for example a = 2 and b = max
  // / 2 + 1 saturates. When a is 0 the result is 0.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

}  // namespace korvane::mcp
