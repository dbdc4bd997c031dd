// Strict reading of the JSON records the program stores or receives (the sources file, listing
// pages of remote services): a key given twice in one object is an error, unknown keys are
// skipped, and each error says what was expected in the words of the record ("struct Source",
// "missing field `name`"), followed by the position in the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "types/json.h"
#include "types/result.h"

namespace korvane::ingest {

// "line L column C" of the byte offset `pos` in `text` (lines from 1; columns count bytes
// from 1, so the column is that of the byte before `pos`).
std::string text_position(std::string_view text, size_t pos);

// One document being read: the text (for positions) and its parsed value.
class JsonRecords {
 public:
  // Parses `text`; a syntax error, trailing text or a repeated key in any object is an error.
  static Result<JsonRecords> parse(std::string_view text);

  const Json& root() const { return root_; }

  // An error about the document, "<what> at line L column C" (the end of the text: the reader
  // has the whole value by then).
  Error error(std::string what) const;

  // "invalid type: <what the value is>, expected <expected>".
  Error invalid_type(const Json& value, std::string_view expected) const;

  // Members of `object` (which must be an object).
  Result<std::string> required_string(const Json& object, const char* key) const;
  // A missing key gives `fallback` (a bool) or nothing (a string; null counts as missing).
  Result<bool> optional_bool(const Json& object, const char* key, bool fallback) const;
  Result<std::optional<std::string>> optional_string(const Json& object, const char* key) const;

 private:
  std::string_view text_;
  Json root_;
};

// How a reader names a JSON value in an error: "map", "a sequence", "string \"x\"",
// "integer `1`", "floating point `1.5`", "boolean `true`", "null".
std::string json_value_phrase(const Json& value);

}  // namespace korvane::ingest
