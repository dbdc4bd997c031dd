// Verification of candidate documents: literal and regular-expression search over raw bytes,
// with match starts turned into (line, column) positions.
//
// Texts are raw bytes and need not be valid UTF-8. Lines count from 1 and end at line feeds only
// (a carriage return belongs to the line it ends); columns are byte offsets within the line,
// from 0. All functions are pure; a compiled Regex is immutable and may be used from many threads
// at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/required_literals.h"
#include "types/result.h"

namespace korvane::verify {

struct Position {
  uint32_t line = 0;  // from 1
  uint32_t col = 0;   // byte offset within the line, from 0
  bool operator==(const Position&) const = default;
};

// Starts of every occurrence of `needle` in `text`, overlapping ones included, ascending, at most
// `limit` (the lowest offsets). With `ignore_case`, ASCII letters compare without case; bytes of
// 0x80 and above always compare exactly. Empty when the needle is empty, longer than the text, or
// `limit` is 0.
std::vector<Position> find_literal(std::string_view text, std::string_view needle, bool ignore_case,
                                   size_t limit);

// Appends to `offsets` the start offsets of the ASCII-case-insensitive occurrences of a
// non-empty `needle`, overlapping ones included, ascending, stopping once `offsets` holds `limit`
// entries.
void find_offsets_ci(std::string_view text, std::string_view needle, size_t limit,
                     std::vector<size_t>& offsets);

// The size limit of a compiled pattern, in bytes.
inline constexpr size_t kRegexSizeLimit = 10 * 1024 * 1024;

// A compiled pattern: multi-line mode on (^ and $ also match at line feeds), leftmost-first
// matching over bytes. Cheap to copy (the compiled program is shared).
class Regex {
 public:
  struct Impl;

  // The pattern text it was compiled from.
  const std::string& pattern() const;
  // True when a flag group of the pattern turns case-insensitive matching on ((?i), (?mi),
  // (?i:...)), as parsed, not as a text search.
  bool case_insensitive() const;

  // Start and end offsets of the successive matches (leftmost-first, non-overlapping; after an
  // empty match the search resumes one byte further, and an empty match right where the previous
  // match ended is skipped), at most `limit` of them.
  struct Match {
    size_t start = 0;
    size_t end = 0;
  };
  std::vector<Match> find_all(std::string_view text, size_t limit) const;

 private:
  friend Result<Regex> compile_regex(std::string_view pattern);
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Compiles a pattern of the query dialect (docs/regex_dialect.md). Errors: the parser's message
// ("regex parse error:\n ... error: unclosed group"), or
// "Compiled regex exceeds size limit of 10485760 bytes." for a program over kRegexSizeLimit.
Result<Regex> compile_regex(std::string_view pattern);

// find_regex_with on a freshly compiled pattern; absent when the pattern does not compile.
std::optional<std::vector<Position>> find_regex(std::string_view text, std::string_view pattern,
                                                size_t limit);

// The positions of the starts of `re`'s successive matches (see Regex::find_all), at most `limit`.
std::vector<Position> find_regex_with(std::string_view text, const Regex& re, size_t limit);

// Positions of byte offsets, in ascending offset order (duplicates kept); offsets past the end
// of the text are clamped to it.
std::vector<Position> offsets_to_line_cols(std::string_view text, std::vector<size_t> offsets);

// Whether the parsed pattern turns case-insensitive matching on in any flag group; false for a
// pattern that does not parse.
bool pattern_is_case_insensitive(std::string_view pattern);

}  // namespace korvane::verify
