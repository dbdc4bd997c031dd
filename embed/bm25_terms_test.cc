/*
 * Tests term extraction, LEB128 reads at their edges, and posting decoding, including row overflow
 * and counts too large for the bytes.
 */
#include "embed/bm25_terms.h"

#include "gtest/gtest.h"

namespace korvane::embed::bm25 {
namespace {

// Lets the cases be written as int literals.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(uint8_t(b));
  return out;
}

TEST(Bm25Terms, UnigramsAndQueryTerms) {
  TermFreq tf = unigram_tf("parse parse Parse");
  EXPECT_EQ(tf, (TermFreq{{"parse", 3}}));
  EXPECT_TRUE(unigram_tf("").empty());
  // "The", "and" and "the" are stop words, and "Parser" and "parser" fold to one term.
  EXPECT_EQ(query_terms("The Parser and the parser"), (std::vector<std::string>{"parser"}));
  EXPECT_TRUE(query_terms("the and of it").empty());
}

TEST(Bm25Terms, Leb128) {
  struct Case {
    std::string_view name;
    std::vector<uint8_t> in;
    size_t pos;
    std::optional<uint64_t> want;
    size_t pos_after;
  } cases[] = {
      {"300", bytes({0xAC, 0x02}), 0, 300, 2},
      {"broken off", bytes({0x80}), 0, std::nullopt, 1},
      {"at end", bytes({0x01}), 1, std::nullopt, 1},
      {"max", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), 0, UINT64_MAX,
       10},
      {"tenth continues", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00}),
       0, std::nullopt, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t pos = c.pos;
    EXPECT_EQ(leb128_read(c.in, pos), c.want);
    EXPECT_EQ(pos, c.pos_after);
  }
}

TEST(Bm25Terms, DecodePostings) {
  // Count 2, then postings (delta 5, 1, 0) and (delta 3, 2, 1), which decode to rows 5 and 8.
  auto ok = decode_postings(bytes({0x02, 0x05, 0x01, 0x00, 0x03, 0x02, 0x01}), 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, 2u);
  EXPECT_EQ(ok->second, (std::vector<Posting>{{5, 1, 0}, {8, 2, 1}}));
  // A count of 3 over 6 remaining bytes is refused, since 6 / 3 = 2.
  EXPECT_FALSE(decode_postings(bytes({0x03, 0x05, 0x01, 0x00, 0x03, 0x02, 0x01}), 0));
  EXPECT_FALSE(decode_postings(bytes({0x01}), 1));
  std::string edge;
  auto list = [&](uint64_t d1, uint64_t d2) {
    edge.clear();
    leb128_write(edge, 2);
    for (uint64_t d : {d1, d2}) {
      leb128_write(edge, d);
      leb128_write(edge, 1);
      leb128_write(edge, 0);
    }
    return decode_postings(as_bytes(edge), 0);
  };
  // UINT32_MAX + 1 passes 2^32 - 1; one less reaches the largest row exactly.
  EXPECT_FALSE(list(UINT32_MAX, 1));
  auto top = list(UINT32_MAX - 1, 1);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->second[1].row, UINT32_MAX);
  // A count of 2^32 - 1 over a few bytes reserves nothing huge and fails.
  std::string huge;
  leb128_write(huge, UINT32_MAX);
  huge += std::string("\x01\x01\x01", 3);
  // Three bytes after the count allow at most one posting, so a count of 2^32 - 1 is refused
  // before anything is reserved.
  EXPECT_FALSE(decode_postings(as_bytes(huge), 0));
}

}  // namespace
}  // namespace korvane::embed::bm25
