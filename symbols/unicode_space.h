// White space in the Unicode sense (the White_Space property), over UTF-8 text.
#pragma once

#include <string_view>
#include <vector>

namespace korvane::symbols {

// Byte length of the white-space character that starts at s[i], or 0.
size_t space_at(std::string_view s, size_t i);
// Byte length of the white-space character that ends just before s[j], or 0.
size_t space_before(std::string_view s, size_t j);

std::string_view trim_unicode_space(std::string_view s);
std::string_view trim_unicode_space_end(std::string_view s);
// The non-empty pieces of s between runs of white space.
std::vector<std::string_view> split_unicode_space(std::string_view s);

}  // namespace korvane::symbols
