/*
 * Builds what every tool answer travels in. It reads the output format from the environment or the
 * call's arguments, makes -32602 and -32603 errors, wraps text or compact JSON in a one-item
 * content array, appends notes to it, and wraps results and errors in JSON-RPC envelopes. Every
 * value is built as Json, so serialization fixes the member order.
 */
#include "app/mcp/tool_result.h"

#include <cstdlib>
#include <string_view>

namespace korvane::mcp {

OutputFormat output_format_from_env() {
  const char* v = std::getenv("KORVANE_MCP_FORMAT");
  // Unset or any other value means text; the environment is read again on each call.
  if (v == nullptr) return OutputFormat::kText;
  std::string_view s(v);
  return s == "json" || s == "JSON" ? OutputFormat::kJson : OutputFormat::kText;
}

ToolError invalid(std::string message) { return ToolError{kInvalidParams, std::move(message)}; }
ToolError internal_error(std::string message) {
  return ToolError{kInternalError, std::move(message)};
}

ToolResult<OutputFormat> opt_format(const Json& arguments, OutputFormat fallback) {
  // Non-object arguments give the fallback instead of an error; unlike the environment, "JSON"
  // here is rejected.
  if (!arguments.is_object()) return fallback;
  auto it = arguments.find("format");
  if (it == arguments.end() || it->is_null()) return fallback;
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    if (s == "json") return OutputFormat::kJson;
    if (s == "text") return OutputFormat::kText;
  }
  return invalid("'format' must be \"text\" or \"json\"");
}

Json text_result(const Json& value) { return plain_result(dump_json(value)); }

Json plain_result(std::string text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json out = Json::object();
  out["content"] = Json::array({std::move(item)});
  return out;
}

void add_note(Json& content, std::string note, OutputFormat format) {
  // An envelope without a "content" array is left unchanged.
  Json* items = content.is_object() && content.contains("content") ? &content["content"] : nullptr;
  if (items == nullptr || !items->is_array()) return;
  // In text form, for example, "a" with note "b" becomes "a\n\nb". JSON answers, and text answers
  // whose first item lacks string text, get the note as a new item, so their first text is not
  // altered.
  if (format == OutputFormat::kText && !items->empty() && (*items)[0].is_object() &&
      (*items)[0].contains("text") && (*items)[0]["text"].is_string()) {
    (*items)[0]["text"].get_ref<std::string&>() += "\n\n" + note;
    return;
  }
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(note);
  items->push_back(std::move(item));
}

Json result_response(Json id, Json result) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  // The id is stored as given, so a null id stays null, as in the test's error envelope.
  out["id"] = std::move(id);
  out["result"] = std::move(result);
  return out;
}

Json error_response(Json id, int64_t code, std::string message) {
  Json err = Json::object();
  err["code"] = code;
  err["message"] = std::move(message);
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = std::move(id);
  out["error"] = std::move(err);
  return out;
}

}  // namespace korvane::mcp
