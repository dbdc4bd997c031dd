// JSON helpers. nlohmann::json keeps object keys sorted byte-wise, which is the rule for every
// JSON value the program builds; records written directly use nlohmann::ordered_json or are
// written by hand to keep their declaration order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace korvane {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings is replaced by U+FFFD instead of throwing.
std::string dump_json(const Json& value);
std::string dump_json(const OrderedJson& value);
// Pretty text with `indent` spaces per level, same replacement rule.
std::string dump_json_pretty(const Json& value, int indent = 2);
std::string dump_json_pretty(const OrderedJson& value, int indent = 2);

// A 64-bit float as JSON: its shortest round-trip text, or null when not finite.
Json json_f64(double v);
// A 32-bit float widened to 64 bits first (0.1f becomes 0.10000000149011612).
inline Json json_f32(float v) { return json_f64(static_cast<double>(v)); }

// Parses JSON text without throwing; nothing on malformed input.
std::optional<Json> parse_json(std::string_view text);

// Quotes a string as a JSON string literal (with the same invalid-UTF-8 replacement).
std::string json_quote(std::string_view s);

}  // namespace korvane
