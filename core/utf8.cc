/*
 * Validates and decodes UTF-8 one sequence at a time. The internal decode_at checks the lead byte
 * and bounds each continuation byte. sequence_length and the public decode_at use it for a single
 * position, and is_valid and lossy use it for whole strings. append encodes a scalar value back
 * into bytes.
 */
#include "core/utf8.h"

namespace korvane::utf8 {
namespace {

// Returns the length of the valid sequence at i, or 0; in `consumed` the length of the maximal
// subpart (the longest prefix of a valid sequence) when invalid, at least 1.
size_t decode_at(std::string_view s, size_t i, size_t& consumed) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  consumed = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only encode overlong forms of ASCII, so two-byte leads start at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // Narrowing the second byte rejects overlong three-byte forms (E0), surrogates (ED), overlong
    // four-byte forms (F0) and values past U+10FFFF (F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text is invalid, and consumed keeps the bytes that
    // matched up to that point.
    if (i + k >= s.size()) return 0;
    unsigned char d = b(i + k);
    if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) return 0;
    consumed = k + 1;
  }
  return need + 1;
}

}  // namespace

size_t sequence_length(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  size_t consumed;
  return decode_at(s, i, consumed);
}

std::optional<uint32_t> decode_at(std::string_view s, size_t i) {
  size_t len = sequence_length(s, i);
  if (len == 0) return std::nullopt;
  auto b = [&](size_t k) { return uint32_t(uint8_t(s[i + k])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

bool is_valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t consumed;
    size_t n = decode_at(s, i, consumed);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view s) {
  if (is_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t consumed;
    size_t n = decode_at(s, i, consumed);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Writes U+FFFD for the maximal subpart. For example, E2 82 'z' gives consumed 2, so the
      // output is one replacement followed by 'z'.
      out += "\xEF\xBF\xBD";
      i += consumed;
    }
  }
  return out;
}

// The encoding is chosen by the range of c, and each higher range adds one six-bit continuation
// byte; 0xE9 gives C3 A9.
void append(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

}  // namespace korvane::utf8
