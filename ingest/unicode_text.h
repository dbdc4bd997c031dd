// The few Unicode character properties and case mappings that file listings and name-only
// entries need. Input text is UTF-8; invalid sequences decode as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace korvane::ingest::unicode {

// Full lower-casing (no locale; a final capital sigma becomes a final small sigma). ASCII-only
// input takes a fast path.
std::string to_lower(std::string_view s);

// Character classes by code point.
bool is_alphabetic(char32_t c);  // Alphabetic property
bool is_numeric(char32_t c);     // general category Nd, Nl or No
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
bool is_uppercase(char32_t c);    // Uppercase property
bool is_lowercase(char32_t c);    // Lowercase property
bool is_white_space(char32_t c);  // White_Space property

// Decodes the code point at s[i] and advances i past it (one byte for an invalid sequence,
// which yields U+FFFD).
char32_t next_code_point(std::string_view s, size_t& i);

}  // namespace korvane::ingest::unicode
