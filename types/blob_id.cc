/*
 * Builds a BlobId by hashing content with BLAKE3 and taking only the array's 16 bytes from the
 * finalizer. It converts ids to and from 32 hexadecimal digits, byte 0 first.
 */
#include "types/blob_id.h"

#include <blake3.h>

namespace korvane {

BlobId BlobId::from_content(std::string_view content) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, content.data(), content.size());
  BlobId id;
  blake3_hasher_finalize(&hasher, id.bytes.data(), id.bytes.size());
  return id;
}

// Writes the high nibble, then the low one, so byte 0xA5 gives "a5". Empty input gives an empty
// string.
std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string BlobId::hex() const {
  return to_hex({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// Rejects any length but 32 before reading. A bad digit returns nothing and discards the bytes
// decoded so far.
std::optional<BlobId> BlobId::from_hex(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  BlobId id;
  for (size_t i = 0; i < 16; ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = uint8_t(hi << 4 | lo);
  }
  return id;
}

}  // namespace korvane
