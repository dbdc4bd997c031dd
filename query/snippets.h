// One line of a stored text, as hits and reports show it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::query {

// Longest snippet in characters (Unicode scalar values), and the length kept before "..." when a
// line is longer.
inline constexpr size_t kSnippetMaxChars = 240;
inline constexpr size_t kSnippetCutChars = 237;

// Line n (from 1; 0 counts as 1) of a byte text without its line end (a carriage return before the
// line feed is dropped), decoded as UTF-8 with U+FFFD for invalid sequences. Empty when the text
// has fewer lines.
std::string content_line(std::string_view text, uint32_t n);

// content_line trimmed of Unicode white space at both ends, cut to 237 characters plus "..." when
// longer than 240 characters.
std::string snippet_line(std::string_view text, uint32_t n);

// The same trimming and cutting applied to an already extracted line.
std::string snippet_of(std::string_view line);

}  // namespace korvane::query
