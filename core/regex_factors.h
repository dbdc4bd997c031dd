// Inner literals of a regular expression: a condition on a document's bytes that every document
// holding a match satisfies, built from the literals each match must contain somewhere (not only
// at its start). The query engine turns it into trigram lookups when the required literals
// (core/required_literals.h) give nothing usable, e.g. for \w+_test\.go or (?i)todo.
//
// The analysis is sound: a document that holds a match of the pattern always satisfies the
// condition. It is not exact: the condition may hold for documents without a match, and it
// requires nothing when no literal of at least kMinFactorLength bytes is known.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/regex_syntax.h"

namespace korvane::verify {

// A literal shorter than this has no trigram and restricts nothing.
inline constexpr size_t kMinFactorLength = 3;

// The most members a prefix or suffix set keeps before it is weakened.
inline constexpr size_t kMaxAffixes = 32;

// The most literals a condition holds; beyond it, parts of a conjunction are left out and
// disjunctions that do not fit require nothing.
inline constexpr size_t kMaxFactorLiterals = 64;

// The most characters of a class that are spelled out as alternatives of one character.
inline constexpr size_t kMaxClassChars = 16;

// A condition over the bytes of a document:
//   kAll      holds for every document (nothing is required);
//   kLiteral  the document contains `literal` (always at least kMinFactorLength bytes);
//   kAnd      every one of `subs` holds (at least two, none kAll or kAnd);
//   kOr       one of `subs` holds (at least two, none kAll or kOr).
struct Factors {
  enum class Kind : uint8_t { kAll, kLiteral, kAnd, kOr };
  Kind kind = Kind::kAll;
  std::string literal;
  std::vector<Factors> subs;

  bool operator==(const Factors&) const = default;
};

// The condition of a parsed pattern.
Factors regex_factors(const Node& root);

// The condition of a pattern text; absent when the pattern does not parse.
std::optional<Factors> regex_factors(std::string_view pattern);

// Whether `text` satisfies the condition.
bool factors_hold(const Factors& f, std::string_view text);

// A readable form for tests and logs: literals quoted, "a & b", "a | b", parenthesised when
// nested, "*" for kAll.
std::string factors_text(const Factors& f);

}  // namespace korvane::verify
