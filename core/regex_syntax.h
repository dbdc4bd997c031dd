// The regular-expression dialect of queries, parsed into a simplified tree.
//
// The dialect (docs/regex_dialect.md): Unicode-aware classes, flags i m s U u x R with inline
// groups, named groups, class set operations, \x \u \U escapes, bytes mode (?-u:...). Patterns
// are parsed with multi-line mode on. The tree is what matching and the required-literal
// analysis work on; it is already simplified: adjacent literals are merged, one-character classes
// are literals, alternations of single characters are classes, common leading elements of
// alternatives are lifted out, x{0} and x{1} are gone, non-capturing groups and flags are gone,
// and letters under (?i) are classes of their case variants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace korvane::verify {

// Zero-width assertions.
enum class Look : uint8_t {
  kStartText,       // \A, or ^ with multi-line mode off
  kEndText,         // \z, or $ with multi-line mode off
  kStartLine,       // ^ in multi-line mode: after a line feed or at the start
  kEndLine,         // $ in multi-line mode: before a line feed or at the end
  kStartLineCrlf,   // ^ in multi-line CRLF mode: after \n, or after \r not followed by \n
  kEndLineCrlf,     // $ in multi-line CRLF mode: before \r, or before \n not preceded by \r
  kWordAscii,       // (?-u:\b)
  kNotWordAscii,    // (?-u:\B)
  kWordUnicode,     // \b
  kNotWordUnicode,  // \B
  kWordStartAscii,
  kWordEndAscii,
  kWordStartUnicode,  // \b{start}, \<
  kWordEndUnicode,    // \b{end}, \>
  kWordStartHalfAscii,
  kWordEndHalfAscii,
  kWordStartHalfUnicode,  // \b{start-half}
  kWordEndHalfUnicode,    // \b{end-half}
};

// An inclusive range of code points (Unicode classes) or bytes (byte classes).
struct ClassRange {
  uint32_t lo = 0;
  uint32_t hi = 0;
  bool operator==(const ClassRange&) const = default;
};

struct Node {
  enum class Kind : uint8_t {
    kEmpty,        // matches the empty string
    kLiteral,      // `literal`: non-empty bytes (UTF-8 for Unicode characters)
    kClass,        // `ranges`, over bytes when `bytes_class`, else over Unicode scalar values
    kLook,         // `look`
    kRepetition,   // subs[0] repeated min..max times (max absent: unbounded)
    kCapture,      // subs[0]
    kConcat,       // subs, at least two
    kAlternation,  // subs, at least two
  };

  Kind kind = Kind::kEmpty;
  std::string literal;
  bool bytes_class = false;
  std::vector<ClassRange> ranges;  // sorted, disjoint, not adjacent
  Look look = Look::kStartText;
  uint32_t min = 0;
  std::optional<uint32_t> max;
  bool greedy = true;
  uint32_t capture_index = 0;
  std::string capture_name;
  std::vector<Node> subs;

  bool operator==(const Node&) const = default;
};

struct ParsedRegex {
  Node root;
  // True when any flag group of the pattern turns case-insensitive matching on, e.g. (?i),
  // (?mi), (?i:...); it says nothing about whether a letter was actually affected.
  bool case_insensitive = false;
  uint32_t captures = 0;  // capture groups, not counting the implicit whole-match group
};

// The nesting limit: groups, classes, repetitions, concatenations and alternations nested deeper
// than this are rejected.
inline constexpr uint32_t kNestLimit = 250;

// Parses `pattern`. The error message has the form
//   "regex parse error:\n    <pattern>\n    <carets under the offending part>\nerror: <what>".
Result<ParsedRegex> parse_regex(std::string_view pattern);

// Where and why a pattern does not parse: the reason (e.g. "unclosed group") and the byte range
// [start, end) of the pattern it concerns.
struct RegexSyntaxError {
  std::string reason;
  size_t start = 0;
  size_t end = 0;
};

// The parse error of `pattern`, or absent when it parses.
std::optional<RegexSyntaxError> regex_syntax_error(std::string_view pattern);

// Builders used by the parser that keep the tree's simplifications; exposed for tests.
Node make_concat(std::vector<Node> subs);
Node make_alternation(std::vector<Node> subs);

}  // namespace korvane::verify
