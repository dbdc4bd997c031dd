// Text routines of the command judge: grep patterns from basic to extended syntax, literals
// escaped for a regular-expression search, definition-shaped and outline-only patterns, sed print
// ranges, and interpreter one-liners that only open and read one file. Pure; "nothing" is a
// normal answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::hooks {

// An optional '+' and one or more ASCII digits, at most 4294967295.
std::optional<uint32_t> parse_u32(std::string_view text);

// The fourteen regular-expression metacharacters: \ ^ $ . * + ? ( ) [ ] { } |
bool is_regex_meta(char c);
bool has_regex_meta(std::string_view text);

// Basic to extended syntax: ( ) + ? { } | and their backslashed forms swap roles; other escapes
// keep their backslash.
std::string bre_to_ere(std::string_view pattern);

// A backslash before every metacharacter.
std::string grep_literal(std::string_view text);

// The quoted literal right after the first `marker` in `code` (blanks and the string prefixes
// b B r R f u skipped); no escape handling.
std::optional<std::string> literal_after(std::string_view code, std::string_view marker);

// The name in a pattern such as "pub fn search(" or "def __init__(self"; nothing when the pattern
// is not one keyword, one name and nothing after.
std::optional<std::string> definition_name(std::string_view pattern);

// Whether every '|' alternative is anchored with '^' and starts with a definition keyword or a
// decorator ("^fn|^struct", "^\s*pub\s+fn").
bool is_outline_pattern(std::string_view pattern);

// The first argument that reads as a sed print script "N,Mp" or "Np" (quotes around it dropped).
std::optional<std::pair<uint32_t, uint32_t>> sed_range(const std::vector<std::string>& args);

// The code word of an interpreter one-liner (python -c, node -e, ruby/perl -e, php -r).
std::optional<std::string> one_liner_code(const std::vector<std::string>& words);

// Whether one-liner code may write, delete or run anything.
bool code_writes(std::string_view code);

struct ScriptRead {
  std::string file;
  std::optional<std::string> literal;
};
// A one-liner stage that opens one file (no glob) and does nothing that writes; with the literal
// it searches for, when it searches.
std::optional<ScriptRead> script_read(std::string_view stage);

// Whether `text` is one of the identifier characters (Unicode alphanumerics and '_') at `i`;
// returns the character's byte length or 0.
size_t identifier_char_at(std::string_view text, size_t i, bool at_sign);

}  // namespace korvane::hooks
