// Required literals of a regular expression: byte strings of which every match of the pattern
// contains at least one (a set of alternatives, not a conjunction). The query engine unites the
// trigram candidates of the literals; no set means the pattern restricts nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/regex_syntax.h"

namespace korvane::verify {

// A list of byte strings; absent means "no literal known", which differs from a set holding only
// the empty string (what a node that may match the empty string gives).
using LiteralSet = std::optional<std::vector<std::string>>;

// The most members a concatenation's set may reach.
inline constexpr size_t kMaxConcatLiterals = 64;

// The required literals of `pattern`: non-empty, distinct, longest first, equal lengths in
// ascending byte order. Every document holding a match of the pattern holds one of them. Absent
// for a pattern containing the text "(?i", a pattern that does not parse, or when no usable set
// is known. The whole set is returned (never a truncated one).
std::optional<std::vector<std::string>> required_literals(std::string_view pattern);

// The literal set of a node of a parsed pattern: every match of the node contains one member
// (exact nodes: every match is one member).
LiteralSet required_prefixes(const Node& node);

// Whether the set required_prefixes gives for `node` lists whole matches of the node, so that
// whatever follows the node can be appended to each member.
bool is_exact(const Node& node);

}  // namespace korvane::verify
