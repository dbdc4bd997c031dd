/*
 * Recognizes Unicode white space in UTF-8 by its exact byte sequences, reading forward with
 * space_at and backward with space_before. Trimming and splitting are built on these two. Invalid
 * or partial UTF-8 is never white space, so it stays inside the pieces.
 */
#include "symbols/unicode_space.h"

namespace korvane::symbols {
namespace {

// The multi-byte white-space characters: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_space2(unsigned char a, unsigned char b) { return a == 0xC2 && (b == 0x85 || b == 0xA0); }

// The lead byte selects the group, and the remaining two bytes must match one of the listed
// three-byte forms exactly.
bool is_space3(unsigned char a, unsigned char b, unsigned char c) {
  if (a == 0xE1) return b == 0x9A && c == 0x80;
  if (a == 0xE2) {
    if (b == 0x80) return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF;
    return b == 0x81 && c == 0x9F;
  }
  if (a == 0xE3) return b == 0x80 && c == 0x80;
  return false;
}

// ASCII tab through carriage return, and space.
bool is_space1(unsigned char a) { return (a >= 0x09 && a <= 0x0D) || a == 0x20; }

}  // namespace

// Tries the one-byte form, then two, then three, each only when enough bytes remain. It returns 0
// at or past the end.
size_t space_at(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (is_space1(u(i))) return 1;
  if (i + 1 < s.size() && is_space2(u(i), u(i + 1))) return 2;
  if (i + 2 < s.size() && is_space3(u(i), u(i + 1), u(i + 2))) return 3;
  return 0;
}

// Mirrors space_at over the bytes that end at j. j = 0 or j beyond the size gives 0.
size_t space_before(std::string_view s, size_t j) {
  if (j == 0 || j > s.size()) return 0;
  auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (is_space1(u(j - 1))) return 1;
  if (j >= 2 && is_space2(u(j - 2), u(j - 1))) return 2;
  if (j >= 3 && is_space3(u(j - 3), u(j - 2), u(j - 1))) return 3;
  return 0;
}

std::string_view trim_unicode_space_end(std::string_view s) {
  size_t j = s.size();
  while (size_t n = space_before(s, j)) j -= n;
  return s.substr(0, j);
}

std::string_view trim_unicode_space(std::string_view s) {
  size_t i = 0;
  while (size_t n = space_at(s, i)) i += n;
  return trim_unicode_space_end(s.substr(i));
}

// Skips a run of spaces, then advances to the next space. The size check drops the empty piece
// that trailing space leaves.
std::vector<std::string_view> split_unicode_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (size_t n = space_at(s, i)) i += n;
    size_t start = i;
    while (i < s.size() && space_at(s, i) == 0) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace korvane::symbols
