// The content identifier of a document: the first 16 bytes of the BLAKE3 hash of its content.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct BlobId {
  std::array<uint8_t, 16> bytes{};

  static BlobId from_content(std::string_view content);
  // Parses 32 hexadecimal digits (either case); nothing for any other text.
  static std::optional<BlobId> from_hex(std::string_view hex);
  // 32 lowercase hexadecimal digits, byte 0 first.
  std::string hex() const;

  auto operator<=>(const BlobId&) const = default;
};

struct BlobIdHash {
  size_t operator()(const BlobId& b) const {
    uint64_t h;
    static_assert(sizeof(h) <= sizeof(b.bytes));
    __builtin_memcpy(&h, b.bytes.data(), sizeof(h));
    return size_t(h);
  }
};

// Lowercase hexadecimal of arbitrary bytes.
std::string to_hex(std::string_view bytes);

}  // namespace korvane
