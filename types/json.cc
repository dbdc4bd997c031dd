/*
 * Wraps serialization and parsing of Json and OrderedJson. The dumps replace invalid UTF-8 instead
 * of throwing, non-finite numbers become null, and a parse failure gives an empty optional.
 */
#include "types/json.h"

#include <cmath>

namespace korvane {

std::string dump_json(const Json& value) {
  // An indent of -1 gives the compact form, and false keeps non-ASCII as UTF-8 instead of escaping
  // it.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string dump_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string dump_json_pretty(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}
std::string dump_json_pretty(const OrderedJson& value, int indent) {
  return value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

// NaN and infinities are not JSON numbers, so they become null.
Json json_f64(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

std::optional<Json> parse_json(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Gives the string as a quoted, escaped JSON literal.
std::string json_quote(std::string_view s) { return dump_json(Json(std::string(s))); }

}  // namespace korvane
