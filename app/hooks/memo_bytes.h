#pragma once
// The little-endian fields the hooks' memo files are made of, written and read back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ingest/content_delta.h"
#include "types/bytes.h"

namespace korvane::hooks::memo_bytes {

// u32 length, then the bytes.
inline void put_text(std::string& out, std::string_view text) {
  put_u32_le(out, uint32_t(text.size()));
  out += text;
}

// i64 seconds, u32 nanoseconds.
inline void put_time(std::string& out, const ingest::FileTime& t) {
  put_u64_le(out, uint64_t(t.first));
  put_u32_le(out, t.second);
}

// Takes fields off the front of a memo's bytes; each call fails, taking nothing, when the bytes
// left are too few or the field is out of range.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool take(size_t n, std::string_view& out) {
    if (rest_.size() < n) return false;
    out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  bool u8(uint8_t& v) {
    std::string_view b;
    if (!take(1, b)) return false;
    v = uint8_t(b[0]);
    return true;
  }
  bool u32(uint32_t& v) {
    std::string_view b;
    if (!take(4, b)) return false;
    v = load_u32_le(reinterpret_cast<const uint8_t*>(b.data()));
    return true;
  }
  bool u64(uint64_t& v) {
    std::string_view b;
    if (!take(8, b)) return false;
    v = load_u64_le(reinterpret_cast<const uint8_t*>(b.data()));
    return true;
  }
  bool text(std::string& out) {
    uint32_t n;
    std::string_view b;
    if (!u32(n) || !take(n, b)) return false;
    out.assign(b);
    return true;
  }
  bool time(ingest::FileTime& t) {
    uint64_t s;
    uint32_t ns;
    if (!u64(s) || !u32(ns) || ns >= 1000000000) return false;
    t = {int64_t(s), ns};
    return true;
  }
  size_t left() const { return rest_.size(); }

 private:
  std::string_view rest_;
};

}  // namespace korvane::hooks::memo_bytes
