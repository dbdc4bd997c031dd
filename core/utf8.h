// UTF-8 validation and lossy decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::utf8 {

bool is_valid(std::string_view s);

// Valid input unchanged; each maximal invalid subpart replaced by U+FFFD.
std::string lossy(std::string_view s);

// Length of the valid UTF-8 sequence starting at s[i], or 0 when none starts there.
size_t sequence_length(std::string_view s, size_t i);

// The scalar value of the valid sequence starting at s[i]; nothing when none starts there.
std::optional<uint32_t> decode_at(std::string_view s, size_t i);

// Appends the UTF-8 encoding of the scalar value c.
void append(std::string& out, uint32_t c);

}  // namespace korvane::utf8
