/*
 * Parses JSON strictly: parse runs the library parser with a callback that passes every event to a
 * DuplicateKeyWatch, and it reports a repeated key only once the whole text has parsed. Syntax
 * errors point at the byte where the parser stopped. Errors raised later through error() and
 * invalid_type() always point at the end of the text. json_value_phrase names the value that
 * invalid_type rejects.
 */
#include "ingest/json_records.h"

#include "types/json_duplicate_keys.h"

namespace korvane::ingest {

std::string text_position(std::string_view text, size_t pos) {
  if (pos > text.size()) pos = text.size();
  size_t line = 1, col = 0;
  for (size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(col);
}

std::string json_value_phrase(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "a sequence";
    case Json::value_t::string:
      return "string " + json_quote(v.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::null:
      return "null";
    // Any other value type, such as binary, is named only as "value".
    default:
      return "value";
  }
}

Result<JsonRecords> JsonRecords::parse(std::string_view text) {
  JsonRecords doc;
  doc.text_ = text;
  DuplicateKeyWatch keys;
  // The callback always returns true, so no value is dropped: the watch only looks at the events.
  auto cb = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    keys.on_event(event, parsed);
    return true;
  };
  try {
    doc.root_ = Json::parse(text.begin(), text.end(), cb);
  } catch (const Json::parse_error& e) {
    // The library message begins with a prefix that ends in ": ". Only the text after it is kept,
    // and the position is appended.
    std::string what = e.what();
    size_t colon = what.find(": ");
    if (colon != std::string::npos) what = what.substr(colon + 2);
    // The offset is moved back one byte, and the zero check keeps the size_t from wrapping.
    return Error::invalid_data(what + " at " + text_position(text, e.byte == 0 ? 0 : e.byte - 1));
  } catch (const std::exception& e) {
    // Other library exceptions, such as type errors, get the end-of-text position.
    return doc.error(e.what());
  }
  // The duplicate check runs only after a successful parse, so a syntax error is reported before a
  // repeated key.
  if (keys.found()) return doc.error("duplicate field `" + keys.duplicate() + "`");
  return doc;
}

Error JsonRecords::error(std::string what) const {
  // text_ is a view of the caller's text, so that text must outlive this object for positions to
  // be computed.
  return Error::invalid_data(std::move(what) + " at " + text_position(text_, text_.size()));
}

Error JsonRecords::invalid_type(const Json& value, std::string_view expected) const {
  return error("invalid type: " + json_value_phrase(value) + ", expected " + std::string(expected));
}

Result<std::string> JsonRecords::required_string(const Json& object, const char* key) const {
  auto it = object.find(key);
  if (it == object.end()) return error(std::string("missing field `") + key + "`");
  if (!it->is_string()) return invalid_type(*it, "a string");
  return it->get<std::string>();
}

Result<bool> JsonRecords::optional_bool(const Json& object, const char* key, bool fallback) const {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_boolean()) return invalid_type(*it, "a boolean");
  return it->get<bool>();
}

Result<std::optional<std::string>> JsonRecords::optional_string(const Json& object,
                                                                const char* key) const {
  auto it = object.find(key);
  // A key whose value is null is treated as a missing key.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalid_type(*it, "a string");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace korvane::ingest
