#include "embed/hash_embedder.h"

#include <blake3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace korvane::embed {
namespace {

// Buckets and signs for dim 512, from the BLAKE3 hashes that b3sum gives for each feature:
// bucket = first 8 bytes little-endian mod 512, sign = minus when byte 8 is odd.
//   "hello" 490 +   "world" 471 -   "hello world" 471 -   "a" 23 +   "a a" 19 -
//   "foo" 4 -   "bar" 242 -   "foo bar" 153 -   "größe" 24 -   "日本語" 436 +
//   "parsejson2" 394 +   "οδος" 147 -   "οδοσ" 474 -
Vector sparse(std::map<size_t, float> raw) {
  Vector v(512, 0.0f);
  float s = 0.0f;
  for (auto& [i, x] : raw) v[i] = x;
  for (float x : v) s += x * x;
  for (float& x : v) x /= std::sqrt(s);
  return v;
}

TEST(HashEmbedderTest, GoldenVectors) {
  HashEmbedder e(512);
  const float r5 = std::sqrt(5.0f);
  struct Case {
    std::string_view name;
    std::string text;
    Vector want;
  };
  const Case cases[] = {
      // "world" and the pair "hello world" share bucket and sign.
      {"hello world", "Hello, World", sparse({{490, 1.0f}, {471, -2.0f}})},
      {"same without punctuation", "hello world", sparse({{490, 1.0f}, {471, -2.0f}})},
      {"underscore splits", "foo_bar", sparse({{4, -1.0f}, {242, -1.0f}, {153, -1.0f}})},
      {"dot splits", "foo.bar", sparse({{4, -1.0f}, {242, -1.0f}, {153, -1.0f}})},
      {"repeated word", "a a", sparse({{23, 2.0f}, {19, -1.0f}})},
      {"letters outside ASCII", "Größe", sparse({{24, -1.0f}})},
      {"one CJK token", "日本語", sparse({{436, 1.0f}})},
      {"case and digits inside a word", "parseJSON2", sparse({{394, 1.0f}})},
      {"final sigma", "ΟΔΟΣ", sparse({{147, -1.0f}})},
      {"empty", "", Vector(512, 0.0f)},
      {"punctuation only", " ,.;-_!? \t\n", Vector(512, 0.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(e.embed_one(c.text), c.want);
  }
  // The exact values of the golden case: +1/√5 and −2/√5, divided (not multiplied by 1/√5).
  Vector v = e.embed_one("Hello, World");
  EXPECT_EQ(v[490], 1.0f / r5);
  EXPECT_EQ(v[471], -2.0f / r5);
}

TEST(HashEmbedderTest, WordsSplitAtNonAlphanumerics) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"parseJSON2 foo_bar-baz.qux", {"parsejson2", "foo", "bar", "baz", "qux"}},
      {"Größe 日本語", {"größe", "日本語"}},
      {"x²+Ⅻ", {"x²", "ⅻ"}},             // No and Nl are alphanumeric
      {"İstanbul", {"i\u0307stanbul"}},  // full mapping: one character becomes two
      {"a\xff"
       "b",
       {"a", "b"}},  // a byte that is not UTF-8 separates
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hash_words(c.text), c.want);
  }
}

// Features of up to one block take a shorter path through BLAKE3; every length from 0 to past
// a block must hash as the standard hasher does.
TEST(HashEmbedderTest, FeatureHashShortPathMatchesTheHasher) {
  std::string text;
  for (size_t len = 0; len <= 130; ++len) {
    SCOPED_TRACE(len);
    uint8_t want[9];
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, text.data(), text.size());
    blake3_hasher_finalize(&hasher, want, sizeof want);
    auto got = feature_hash_prefix(text, 0, {});
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want));
    // The same bytes as a pair: text[0, len/2) + text[len/2] + the rest.
    if (len > 0) {
      size_t half = len / 2;
      auto pair = feature_hash_prefix(std::string_view(text).substr(0, half), text[half],
                                      std::string_view(text).substr(half + 1));
      EXPECT_TRUE(std::equal(pair.begin(), pair.end(), want));
    }
    text.push_back(char('a' + len % 26));
  }
}

TEST(HashEmbedderTest, InterfaceAndDefaults) {
  HashEmbedder e(64);
  EXPECT_EQ(e.model_id(), "hash-v1");
  EXPECT_EQ(e.dim(), 64u);
  EXPECT_TRUE(e.recompute_is_cheap());
  EXPECT_FALSE(e.save_due());
  EXPECT_FALSE(e.texts_seen().has_value());
  EXPECT_EQ(e.expand_query("  Mixed Case  query"), "  Mixed Case  query");
  EXPECT_TRUE(e.observe(std::vector<std::string>{"x"}).ok());
  EXPECT_TRUE(e.flush().ok());
  EXPECT_TRUE(e.persist().ok());
  EXPECT_EQ(HashEmbedder(0).dim(), 1u);

  auto none = e.embed({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  std::vector<std::string> texts = {"one", "two words", "one"};
  auto got = e.embed(texts);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (*got)[2]);
  EXPECT_EQ((*got)[1], HashEmbedder(64).embed_one("two words"));
  // One token: a single entry of ±1.
  int nonzero = 0;
  for (float x : (*got)[0]) {
    if (x != 0.0f) {
      ++nonzero;
      EXPECT_EQ(std::fabs(x), 1.0f);
    }
  }
  EXPECT_EQ(nonzero, 1);
}

}  // namespace
}  // namespace korvane::embed
