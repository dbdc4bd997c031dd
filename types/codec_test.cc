/*
 * Tests the varint and posting-list codec against hand-built byte strings. It covers exact
 * encodings of small lists and round trips across the 128-id block boundary. It also covers
 * streams with empty blocks, extra values, truncation or overflow, and the limits of read_varint.
 */
#include "types/codec.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace korvane::codec {
namespace {

// Each int becomes one byte, truncated to char.
std::string hex_bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(char(x));
  return s;
}

// Reads until next_docid returns nothing, so a malformed tail ends the list after the ids read
// before it.
std::vector<uint32_t> drain(std::string_view stream) {
  PostingCursor c(as_bytes(stream));
  std::vector<uint32_t> out;
  while (auto id = c.next_docid()) out.push_back(*id);
  return out;
}

TEST(CodecTest, EncodesBlocks) {
  uint32_t ids[] = {5, 7};
  // For {5, 7}: max 7, body length 4, then delta 5 with count 0, and delta 2 with count 0.
  EXPECT_EQ(encode_doc_postings(ids), hex_bytes({7, 0, 0, 0, 4, 0, 0, 0, 5, 0, 2, 0}));
  uint32_t big[] = {300};
  // 300 = 0x12C, so the max id is 2c 01 little-endian. The varint is the low seven bits 0x2c with
  // bit 7 set, giving 0xac, then 300 >> 7 = 2.
  EXPECT_EQ(encode_doc_postings(big), hex_bytes({0x2c, 1, 0, 0, 3, 0, 0, 0, 0xac, 0x02, 0}));
  EXPECT_EQ(encode_doc_postings({}), "");
}

TEST(CodecTest, RoundTripsAcrossBlocks) {
  // These sizes give one block, one exactly full block, two blocks, and eight blocks.
  for (size_t n : {1, 127, 128, 129, 1000}) {
    SCOPED_TRACE(n);
    std::vector<uint32_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = uint32_t(i * 37 + (i % 3));
    std::string s = encode_doc_postings(ids);
    PostingCursor c(as_bytes(s));
    std::vector<uint32_t> got;
    while (auto id = c.next_docid()) got.push_back(*id);
    EXPECT_EQ(got, ids);
    EXPECT_TRUE(c.done());
  }
  std::vector<uint32_t> ids(129);
  std::iota(ids.begin(), ids.end(), 1000);
  // For 1000..1128, the last id is 1128 = 0x468, giving header 68 04 00 00, body length 3, varint
  // e8 08 and count 0.
  std::string s = encode_doc_postings(ids);
  // The second block's only entry holds the 129th id whole.
  EXPECT_EQ(s.substr(s.size() - 11), std::string("\x68\x04\x00\x00\x03\x00\x00\x00\xe8\x08\x00", 11));
}

TEST(CodecTest, ReadsOddStreams) {
  // In "extra values skipped", 4 carries two extras, then delta 5 gives 9. Truncation stops after
  // 4. In "overflow", 0xffffffff arrives whole, and a further delta of 1 passes 32 bits.
  struct Case {
    std::string_view name;
    std::string stream;
    std::vector<uint32_t> want;
  } cases[] = {
      {"empty", "", {}},
      {"short", hex_bytes({1, 2, 3}), {}},
      {"empty block first", hex_bytes({0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 5, 0}), {5}},
      {"empty block between",
       hex_bytes({5, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0, 9, 0}),
       {5, 9}},
      {"extra values skipped", hex_bytes({9, 0, 0, 0, 7, 0, 0, 0, 4, 2, 0x81, 1, 7, 5, 0}), {4, 9}},
      {"truncated varint", hex_bytes({9, 0, 0, 0, 5, 0, 0, 0, 4, 0, 0x85}), {4}},
      {"overflow", hex_bytes({9, 0, 0, 0, 9, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0x0f, 0, 1, 0}),
       {0xffffffff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(drain(c.stream), c.want);
  }
}

// Nine 0x80 bytes come before the tenth: 0x01 gives bit 63, 0x81 is over-long, and 0x02 sets only
// a dropped bit, so the result is 0.
TEST(CodecTest, ReadVarint) {
  std::string b = hex_bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
  size_t pos = 0;
  EXPECT_EQ(read_varint(as_bytes(b), pos), uint64_t(1) << 63);
  EXPECT_EQ(pos, 10u);
  b.back() = char(0x81);
  pos = 0;
  EXPECT_FALSE(read_varint(as_bytes(b), pos).has_value());
  b.back() = char(0x02);
  pos = 0;
  EXPECT_EQ(read_varint(as_bytes(b), pos), 0u);
  pos = b.size();
  EXPECT_FALSE(read_varint(as_bytes(b), pos).has_value());
  EXPECT_EQ(pos, b.size());
  std::string w;
  write_varint(w, 300);
  EXPECT_EQ(w, hex_bytes({0xac, 0x02}));
}

}  // namespace
}  // namespace korvane::codec
