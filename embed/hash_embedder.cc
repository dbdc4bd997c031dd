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

// BLAKE3's compression function, from the same library build. A feature of at most one block
// (64 bytes, nearly every word and pair) is hashed with one call of it, which skips the
// hasher's set-up and output stage: together they cost about as much again as the compression.
// `feature_hash_short_test` checks it against the hasher for every length up to a block.
extern "C" void blake3_compress_in_place(uint32_t cv[8], const uint8_t block[64], uint8_t block_len,
                                         uint64_t counter, uint8_t flags);

// The first 9 bytes of the BLAKE3 hash of `a`, followed by `sep` and `b` when `sep` is not 0.
void feature_hash(std::string_view a, char sep, std::string_view b, uint8_t out[9]) {
  const size_t len = a.size() + (sep ? 1 + b.size() : 0);
  if (len > 64) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, a.data(), a.size());
    if (sep) {
      blake3_hasher_update(&hasher, &sep, 1);
      blake3_hasher_update(&hasher, b.data(), b.size());
    }
    blake3_hasher_finalize(&hasher, out, 9);
    return;
  }
  // One block, which is the only chunk and the root: flags CHUNK_START | CHUNK_END | ROOT.
  uint8_t block[64] = {0};
  std::memcpy(block, a.data(), a.size());
  if (sep) {
    block[a.size()] = uint8_t(sep);
    std::memcpy(block + a.size() + 1, b.data(), b.size());
  }
  uint32_t cv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                    0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
  blake3_compress_in_place(cv, block, uint8_t(len), 0, 1 | 2 | 8);
  for (int i = 0; i < 9; ++i) out[i] = uint8_t(cv[i / 4] >> (8 * (i % 4)));
}

// Adds the signed unit of one feature: bucket from the hash's first 8 bytes read little-endian,
// sign from the parity of byte 8.
void add_feature(const uint8_t h[9], std::vector<float>& v) {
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

std::array<uint8_t, 9> feature_hash_prefix(std::string_view a, char sep, std::string_view b) {
  std::array<uint8_t, 9> out;
  feature_hash(a, sep, b, out.data());
  return out;
}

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
  const std::string_view b = buf;
  auto word = [&](const Span& w) { return b.substr(w.begin, w.end - w.begin); };
  uint8_t h[9];
  for (const Span& w : words) {
    feature_hash(word(w), 0, {}, h);
    add_feature(h, v);
  }
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    feature_hash(word(words[i]), ' ', word(words[i + 1]), h);
    add_feature(h, v);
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
