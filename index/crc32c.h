// CRC-32C (Castagnoli), with the masking that stored checksums use so that a checksum of data
// that itself embeds checksums stays well distributed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "types/bytes.h"

namespace korvane::index {

// Extends `crc` (the CRC-32C of earlier bytes, 0 for none) over `data`.
uint32_t crc32c_extend(uint32_t crc, ByteView data);
inline uint32_t crc32c(ByteView data) { return crc32c_extend(0, data); }
// The same through lookup tables only, whatever the processor offers (tests compare the two).
uint32_t crc32c_extend_portable(uint32_t crc, ByteView data);

// Rotates right by 15 bits and adds a constant, modulo 2^32.
inline uint32_t crc32c_mask(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xa282ead8u; }

}  // namespace korvane::index
