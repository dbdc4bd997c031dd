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

// Full lower-casing in the root locale, so that one character may become several and a final
// capital sigma becomes "ς".
void lower_into(std::string_view word, bool ascii, std::string& out) {
  if (ascii) {
    out.assign(word);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    }
    return;
  }
  out.clear();
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

// Adds the signed unit of one feature (its BLAKE3 hash: bucket from the first 8 bytes read
// little-endian, sign from the parity of byte 8).
void add_feature(blake3_hasher& hasher, std::vector<float>& v) {
  uint8_t h[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, h, sizeof h);
  uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | h[i];
  v[x % v.size()] += (h[8] & 1) ? -1.0f : 1.0f;
}

}  // namespace

std::vector<std::string> hash_words(std::string_view text) {
  std::vector<std::string> words;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  int32_t start = -1;
  bool ascii = true;
  while (i <= n) {
    int32_t at = i;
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
      words.emplace_back();
      lower_into(text.substr(start, at - start), ascii, words.back());
      start = -1;
      ascii = true;
    }
  }
  return words;
}

HashEmbedder::HashEmbedder(size_t dim) : dim_(dim < 1 ? 1 : dim) {}

const std::string& HashEmbedder::model_id() const { return kModelId; }

Vector HashEmbedder::embed_one(std::string_view text) const {
  Vector v(dim_, 0.0f);
  std::vector<std::string> words = hash_words(text);
  blake3_hasher hasher;
  for (const std::string& w : words) {
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, w.data(), w.size());
    add_feature(hasher, v);
  }
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, words[i].data(), words[i].size());
    blake3_hasher_update(&hasher, " ", 1);
    blake3_hasher_update(&hasher, words[i + 1].data(), words[i + 1].size());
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
