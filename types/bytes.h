// Little-endian loads and stores. Every multi-byte read of a file format goes through these,
// never through a cast of a possibly misaligned pointer.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

using ByteView = std::span<const uint8_t>;

inline uint16_t load_u16_le(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t load_u32_le(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t load_u64_le(const uint8_t* p) {
  return uint64_t(load_u32_le(p)) | (uint64_t(load_u32_le(p + 4)) << 32);
}
inline void store_u16_le(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void store_u32_le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void store_u64_le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Appenders for building byte buffers (std::string is used as a byte buffer throughout).
inline void put_u8(std::string& out, uint8_t v) { out.push_back(char(v)); }
inline void put_u16_le(std::string& out, uint16_t v) {
  uint8_t b[2];
  store_u16_le(b, v);
  out.append(reinterpret_cast<const char*>(b), 2);
}
inline void put_u32_le(std::string& out, uint32_t v) {
  uint8_t b[4];
  store_u32_le(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}
inline void put_u64_le(std::string& out, uint64_t v) {
  uint8_t b[8];
  store_u64_le(b, v);
  out.append(reinterpret_cast<const char*>(b), 8);
}

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace korvane
