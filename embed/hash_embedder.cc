#include "embed/hash_embedder.h"

#include <blake3.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace korvane::embed {
namespace {

const std::string kModelId = "hash-v1";

bool is_word_char(UChar32 c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Appends the word lower-cased: full lower-casing in the root locale, so that one character may
// become several and a final capital sigma becomes "ς".
void append_lower(std::string_view word, bool ascii, std::string& out) {
  if (ascii) {
    for (char ch : word) out.push_back(ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch);
    return;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

// Adds the signed unit of one feature (its BLAKE3 hash: bucket from the first 8 bytes read
// little-endian, sign from the parity of byte 8).
void add_feature(blake3_hasher& hasher, std::vector<float>& v) {
  uint8_t h[9];
  blake3_hasher_finalize(&hasher, h, sizeof h);
  uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | h[i];
  v[x % v.size()] += (h[8] & 1) ? -1.0f : 1.0f;
}

struct Span {
  size_t begin, end;
};

// The words of `text`, lower-cased one after another into `buf`, with their places in it.
void split_words(std::string_view text, std::string& buf, std::vector<Span>& spans) {
  buf.clear();
  spans.clear();
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // 64-bit positions: U8_NEXT works on any integer type, and texts may exceed 2 GiB.
  const int64_t n = static_cast<int64_t>(text.size());
  int64_t i = 0;
  int64_t start = -1;
  bool ascii = true;
  while (i <= n) {
    int64_t at = i;
    bool word_char = false;
    if (i < n) {
      if (s[i] < 0x80) {
        UChar32 c = s[i++];
        word_char = is_word_char(c);
      } else {
        UChar32 c;
        U8_NEXT(s, i, n, c);
        word_char = c >= 0 && is_word_char(c);
        if (word_char) ascii = false;
      }
    } else {
      ++i;  // the end closes the last word
    }
    if (word_char) {
      if (start < 0) start = at;
    } else if (start >= 0) {
      size_t begin = buf.size();
      append_lower(text.substr(size_t(start), size_t(at - start)), ascii, buf);
      spans.push_back({begin, buf.size()});
      start = -1;
      ascii = true;
    }
  }
}

}  // namespace

std::vector<std::string> hash_words(std::string_view text) {
  std::string buf;
  std::vector<Span> spans;
  split_words(text, buf, spans);
  std::vector<std::string> words;
  for (const Span& w : spans) words.push_back(buf.substr(w.begin, w.end - w.begin));
  return words;
}

HashEmbedder::HashEmbedder(size_t dim) : dim_(dim < 1 ? 1 : dim) {}

const std::string& HashEmbedder::model_id() const { return kModelId; }

Vector HashEmbedder::embed_one(std::string_view text) const {
  Vector v(dim_, 0.0f);
  std::string buf;
  std::vector<Span> words;
  buf.reserve(text.size());
  split_words(text, buf, words);
  const char* b = buf.data();
  blake3_hasher hasher;
  for (const Span& w : words) {
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, b + w.begin, w.end - w.begin);
    add_feature(hasher, v);
  }
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, b + words[i].begin, words[i].end - words[i].begin);
    blake3_hasher_update(&hasher, " ", 1);
    blake3_hasher_update(&hasher, b + words[i + 1].begin, words[i + 1].end - words[i + 1].begin);
    add_feature(hasher, v);
  }
  float s = 0.0f;
  for (float x : v) s += x * x;
  if (s > 0.0f) {
    // Divided by the root, not multiplied by its reciprocal: the stored vectors depend on it.
    const float norm = std::sqrt(s);
    for (float& x : v) x /= norm;
  }
  return v;
}

Result<std::vector<Vector>> HashEmbedder::embed(std::span<const std::string> texts) const {
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(embed_one(t));
  return out;
}

}  // namespace korvane::embed
