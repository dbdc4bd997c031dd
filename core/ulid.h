// ULIDs: 48-bit millisecond time and 80 random bits, as 26 Crockford base-32 characters, so that
// names made later sort after names made earlier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

std::string new_ulid();
// The ULID text of a given time and randomness (the low 80 bits of `rand_hi:rand_lo`).
std::string ulid_text(uint64_t millis, uint16_t rand_hi, uint64_t rand_lo);
// The ULID text right after `ulid` (one more in base 32); nothing when `ulid` is not 26 characters
// of the alphabet, or when none follows it.
std::optional<std::string> ulid_after(std::string_view ulid);

}  // namespace korvane
