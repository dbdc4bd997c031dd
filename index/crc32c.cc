/*
 * Computes CRC-32C over a byte range, choosing at run time between the x86-64 CRC instruction,
 * when the processor reports SSE4.2, and a table-driven loop. Both paths work on the inverted
 * running value, so the public functions invert on entry and exit, and a returned CRC can start
 * the next call.
 */
#include "index/crc32c.h"

#include <array>
#include <cstring>

#include "core/cpu_features.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace korvane::index {
namespace {

constexpr uint32_t kPoly = 0x82f63b78u;  // reflected Castagnoli polynomial

// Slicing-by-8 tables: table[k][b] is the CRC of byte b followed by k zero bytes.
struct Tables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  constexpr Tables() {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = b;
      for (int i = 0; i < 8; ++i) c = (c >> 1) ^ ((c & 1) ? kPoly : 0);
      t[0][b] = c;
    }
    for (uint32_t b = 0; b < 256; ++b) {
      for (int k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
    }
  }
};
constexpr Tables kTables;

// Each round folds eight bytes into c at once: the low four XOR with the running CRC, and each
// byte looks up the table for the number of bytes that follow it in the round. A tail shorter than
// eight bytes goes one byte at a time.
uint32_t extend_portable(uint32_t c, const uint8_t* p, size_t n) {
  const auto& t = kTables.t;
  while (n >= 8) {
    uint32_t lo = c ^ load_u32_le(p);
    uint32_t hi = load_u32_le(p + 4);
    c = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
        t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xff];
  return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t extend_sse42(uint32_t c, const uint8_t* p, size_t n) {
  uint64_t c64 = c;
  while (n >= 8) {
    c64 = _mm_crc32_u64(c64, load_u64_le(p));
    p += 8;
    n -= 8;
  }
  uint32_t c32 = uint32_t(c64);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

// The feature check runs once; later calls read the cached static.
bool have_sse42() {
  static const bool yes = cpu::has_sse42();
  return yes;
}
#endif

}  // namespace

uint32_t crc32c_extend(uint32_t crc, ByteView data) {
  uint32_t c = ~crc;
#if defined(__x86_64__)
  if (have_sse42()) return ~extend_sse42(c, data.data(), data.size());
#endif
  return ~extend_portable(c, data.data(), data.size());
}

// Exposed for tests that compare both paths.
uint32_t crc32c_extend_portable(uint32_t crc, ByteView data) {
  return ~extend_portable(~crc, data.data(), data.size());
}

}  // namespace korvane::index
