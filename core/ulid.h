// ULIDs: 48-bit millisecond time and 80 random bits, as 26 Crockford base-32 characters, so that
// names made later sort after names made earlier.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {

std::string new_ulid();
// The ULID text of a given time and randomness (the low 80 bits of `rand_hi:rand_lo`).
std::string ulid_text(uint64_t millis, uint16_t rand_hi, uint64_t rand_lo);

}  // namespace korvane
