// What every tool answer travels in: the output format (compact text or JSON), the tool error
// with its JSON-RPC code, the MCP content envelope and the JSON-RPC result and error envelopes.
// All of them are JSON values, so their members come out in sorted order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "types/json.h"

namespace korvane::mcp {

inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;

enum class OutputFormat { kText, kJson };

// Json exactly when KORVANE_MCP_FORMAT is "json" or "JSON"; read on every call.
OutputFormat output_format_from_env();

struct ToolError {
  int64_t code = kInvalidParams;
  std::string message;
};

// -32602 with the message: a call the tool cannot use.
ToolError invalid(std::string message);
// -32603 with the message: a failure inside well-formed work.
ToolError internal_error(std::string message);

// A value or the tool error that replaced it.
template <typename T>
class [[nodiscard]] ToolResult {
 public:
  ToolResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}          // NOLINT
  ToolResult(ToolError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const ToolError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ToolError> v_;
};

// The call's "format" argument: absent or null gives `fallback`; "json" or "text" (exactly);
// anything else is -32602 "'format' must be "text" or "json"".
ToolResult<OutputFormat> opt_format(const Json& arguments, OutputFormat fallback);

// {"content":[{"text": <compact JSON of value>,"type":"text"}]}.
Json text_result(const Json& value);
// {"content":[{"text": text,"type":"text"}]}.
Json plain_result(std::string text);
// Adds a note about the whole answer to a content envelope: below the text of a text answer,
// after a blank line; as a second text item of a JSON answer, whose own text stays JSON.
void add_note(Json& content, std::string note, OutputFormat format);
// {"id":…,"jsonrpc":"2.0","result":…}.
Json result_response(Json id, Json result);
// {"error":{"code":…,"message":…},"id":…,"jsonrpc":"2.0"}.
Json error_response(Json id, int64_t code, std::string message);

}  // namespace korvane::mcp

// `MCP_ASSIGN_OR_RETURN(auto x, f());` binds the value or returns the ToolError.
#define MCP_ASSIGN_OR_RETURN(decl, expr) \
  MCP_ASSIGN_OR_RETURN_IMPL(MCP_CONCAT(_mcp_r_, __LINE__), decl, expr)
#define MCP_CONCAT_INNER(a, b) a##b
#define MCP_CONCAT(a, b) MCP_CONCAT_INNER(a, b)
#define MCP_ASSIGN_OR_RETURN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return tmp.error();               \
  decl = std::move(tmp.value())
