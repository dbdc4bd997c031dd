/*
 * Turns a model id into one path component: ids passing the byte check come back whole; others get
 * unsafe bytes replaced and a hash suffix.
 */
#include "embed/model_file_id.h"

#include <blake3.h>

#include <cstdint>

namespace korvane::embed {
namespace {

bool safe_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '+' || c == '-';
}

}  // namespace

std::string model_file_id(std::string_view model_id) {
  // The empty id, "." and ".." pass the byte check yet cannot name a folder, so they take the
  // hashed path.
  bool safe = !model_id.empty() && model_id != "." && model_id != "..";
  for (unsigned char c : model_id) safe = safe && safe_byte(c);
  if (safe) return std::string(model_id);

  std::string out;
  // Nine extra bytes: the "-" and eight hex digits.
  out.reserve(model_id.size() + 9);
  for (unsigned char c : model_id) out.push_back(safe_byte(c) ? char(c) : '_');
  uint8_t h[BLAKE3_OUT_LEN];
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // The hash covers the unreplaced id, so "http:a/b" and "http:a b" still differ.
  blake3_hasher_update(&hasher, model_id.data(), model_id.size());
  blake3_hasher_finalize(&hasher, h, sizeof h);
  static const char kHex[] = "0123456789abcdef";
  out.push_back('-');
  for (int i = 0; i < 4; ++i) {
    out.push_back(kHex[h[i] >> 4]);
    out.push_back(kHex[h[i] & 15]);
  }
  return out;
}

}  // namespace korvane::embed
