// The parameter extractors of the routes: a query string in form encoding (percent escapes, '+'
// for a space) read into named fields, and a `{name}` path segment. Their refusals are plain
// text with status 400, given before any handler runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace korvane::serve {

// Percent escapes decoded ('%' not followed by two hex digits stays as it is); with
// `plus_is_space` a '+' becomes a space.
std::string percent_decode(std::string_view text, bool plus_is_space);

// The fields of a query string a route knows. Unknown keys are ignored (also when repeated); a
// known key given twice, or a key or value that is not UTF-8 once decoded, is refused.
class FormParams {
 public:
  static Result<FormParams> parse(std::string_view query, std::vector<std::string_view> known);

  // The decoded value, when the key was given (the empty value included).
  std::optional<std::string> text(std::string_view key) const;
  // An unsigned decimal integer (one optional leading '+'); the refusal names the key.
  Result<std::optional<uint64_t>> u64(std::string_view key) const;
  Result<std::optional<uint32_t>> u32(std::string_view key) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// The text of a refused query string: "Failed to deserialize query string: {why}".
std::string query_rejection(std::string_view why);

}  // namespace korvane::serve
