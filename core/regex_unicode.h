// Character sets of the regular-expression dialect: range arithmetic, Unicode properties and
// Perl classes (from ICU), simple case folding, and UTF-8 byte sequences of code-point ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/regex_syntax.h"

namespace korvane::verify::unicode {

inline constexpr uint32_t kMaxScalar = 0x10FFFF;

// Sorts and merges overlapping or adjacent ranges.
void canonicalize(std::vector<ClassRange>& ranges);
// Complement within 0..max_value; for Unicode classes (max_value kMaxScalar) surrogates are
// never members.
std::vector<ClassRange> negate(const std::vector<ClassRange>& a, uint32_t max_value);
std::vector<ClassRange> intersect(const std::vector<ClassRange>& a,
                                  const std::vector<ClassRange>& b);
std::vector<ClassRange> subtract(const std::vector<ClassRange>& a,
                                 const std::vector<ClassRange>& b);
std::vector<ClassRange> symmetric_difference(const std::vector<ClassRange>& a,
                                             const std::vector<ClassRange>& b);
std::vector<ClassRange> unite(const std::vector<ClassRange>& a, const std::vector<ClassRange>& b);

// \d, \s, \w in Unicode mode ('d', 's', 'w'): Decimal_Number; White_Space; Alphabetic, marks,
// Decimal_Number, Connector_Punctuation and Join_Control.
const std::vector<ClassRange>& perl_class(char c);
// The same classes over ASCII.
std::vector<ClassRange> ascii_perl_class(char c);
// A POSIX class name ("alpha", "digit", ...) over ASCII; absent for an unknown name.
std::optional<std::vector<ClassRange>> posix_class(std::string_view name);

// A Unicode property: `name` alone (a general category, a script, a binary property, or Any,
// ASCII, Assigned) or `name` = `value` (gc, sc, scx, age and the other enumerated properties).
// Names match loosely (case, spaces, '_' and '-' ignored). On failure `error` is set to
// "Unicode property not found" or "Unicode property value not found".
std::optional<std::vector<ClassRange>> property(std::string_view name,
                                                std::optional<std::string_view> value,
                                                std::string& error);

// Adds to the set every character that is equivalent under simple case folding to a member.
void case_fold_simple(std::vector<ClassRange>& ranges);
// The same for ASCII letters only (byte classes).
void case_fold_ascii(std::vector<ClassRange>& ranges);
// The characters equivalent to `c` under simple case folding, `c` included, ascending.
std::vector<uint32_t> simple_case_orbit(uint32_t c);

// One UTF-8 sequence: the byte ranges at each position (1 to 4 of them).
struct Utf8Sequence {
  uint8_t len = 0;
  uint8_t lo[4] = {};
  uint8_t hi[4] = {};
};
// The UTF-8 encodings of the scalar values in `ranges`, as byte-range sequences that together
// match exactly those encodings.
std::vector<Utf8Sequence> utf8_sequences(const std::vector<ClassRange>& ranges);

// Whether `c` is a word character (\w) in Unicode mode.
bool is_word_char(uint32_t c);

}  // namespace korvane::verify::unicode

namespace korvane::verify::unicode {

// The UTF-8 sequences of a class as a trie: node 0 is the root; an edge's child is -1 when the
// sequence ends there. Sequences of a canonical class share their common leading byte ranges.
struct Utf8Trie {
  struct Edge {
    uint8_t lo = 0;
    uint8_t hi = 0;
    int32_t child = -1;
  };
  std::vector<std::vector<Edge>> nodes;
};
Utf8Trie utf8_trie(const std::vector<ClassRange>& ranges);

}  // namespace korvane::verify::unicode
