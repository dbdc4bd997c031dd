// The text the semantic leg embeds: the words of a query without punctuation and stop words.
#pragma once

#include <string>
#include <string_view>

namespace korvane::query {

// Cuts the text at every character that is neither alphabetic nor numeric (Unicode), drops the
// pieces whose ASCII-lower-cased form is a stop word, and joins the rest with single blanks,
// their case unchanged. May be empty.
std::string clean_query(std::string_view text);

}  // namespace korvane::query
