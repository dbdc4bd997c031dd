/*
 * Tests DocidBitmap: the exact bytes of the run-free serialisation, the switch from sorted arrays
 * to 1,024-word bitmaps above 4,096 values, round trips of random sets checked against std::set,
 * reading run containers under cookie 12347, the exact message and kind for each damaged input,
 * and the max_serialized_size bound. Inputs are built with the little-endian put helpers and read
 * back through deserialize.
 */
#include "index/tombstones.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace korvane::index {
namespace {

// Lowercase hex of each byte, high nibble first, so a serialisation can be compared as text; byte
// 0x3a gives "3a".
std::string hex_bytes(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(DocidBitmap, EmptySetSerialisesToCookieAndZeroCount) {
  DocidBitmap b;
  // Cookie 12346 is 0x303a, stored little-endian as 3a 30 00 00, followed by a container count of
  // zero.
  EXPECT_EQ(hex_bytes(b.serialize()), "3a30000000000000");
  // The writer's section: the cookie followed by zeros reads as the empty set.
  std::string section(65536, '\0');
  section[0] = 0x3a;
  section[1] = 0x30;
  auto r = DocidBitmap::deserialize(as_bytes(section));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->empty());
}

TEST(DocidBitmap, ArrayContainerBytes) {
  DocidBitmap b;
  b.insert(7);
  b.insert(5);
  // 65537 has high half 1 and low half 1, so it lands in container key 1 as value 1; offset 24 is
  // 8 header bytes plus two 4-byte descriptors and two 4-byte offsets, and 28 follows the two
  // 2-byte values of key 0.
  b.insert(65536 + 1);
  // cookie, 2 containers, (key 0, card-1 1), (key 1, card-1 0), offsets 24 and 28, values.
  EXPECT_EQ(hex_bytes(b.serialize()),
            "3a300000"
            "02000000"
            "00000100"
            "01000000"
            "18000000"
            "1c000000"
            "05000700"
            "0100");
  EXPECT_EQ(b.serialized_size(), b.serialize().size());
}

TEST(DocidBitmap, ArrayBecomesBitmapAbove4096Values) {
  for (uint32_t count : {4096u, 4097u, 65536u}) {
    SCOPED_TRACE(count);
    DocidBitmap b;
    for (uint32_t i = 0; i < count; ++i) b.insert(i);
    std::string s = b.serialize();
    // The 16 header bytes are cookie, count, one descriptor and one offset; 4,096 array values
    // also take 8,192 bytes, the same as a bitmap.
    size_t body = count <= 4096 ? 2 * count : 8192;
    EXPECT_EQ(s.size(), 16 + body);
    auto r = DocidBitmap::deserialize(as_bytes(s));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->cardinality(), count);
    EXPECT_TRUE(*r == b);
  }
}

TEST(DocidBitmap, RandomSetsRoundTrip) {
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    std::set<uint32_t> want;
    DocidBitmap b;
    int n = int(rng() % 6000);
    // With up to 6,000 values over 70,000, container 0 can pass 4,096 values and become a bitmap;
    // the full range gives many sparse containers.
    uint32_t span = round % 3 == 0 ? 70000 : (round % 3 == 1 ? 500000 : 0xffffffffu);
    for (int i = 0; i < n; ++i) {
      uint32_t v = uint32_t(rng()) % span;
      // insert must report a new value exactly when std::set does, duplicates included.
      EXPECT_EQ(b.insert(v), want.insert(v).second);
    }
    EXPECT_EQ(b.to_vector(), std::vector<uint32_t>(want.begin(), want.end()));
    auto r = DocidBitmap::deserialize(as_bytes(b.serialize()));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->to_vector(), b.to_vector());
    for (int i = 0; i < 100; ++i) {
      uint32_t v = uint32_t(rng()) % span;
      EXPECT_EQ(r->contains(v), want.count(v) == 1);
    }
  }
}

TEST(DocidBitmap, ReadsRunContainers) {
  // cookie 12347 with 2 containers (size-1 = 1 in the high half), run flags 0b01: container 0
  // is a run container, container 1 an array. No offsets below 4 containers.
  std::string s;
  put_u32_le(s, 12347u | (1u << 16));
  // One byte of run flags covers up to eight containers; bit 0 set marks container 0 as runs.
  s.push_back(char(0x01));
  put_u16_le(s, 0);       // key 0
  put_u16_le(s, 10 - 1);  // cardinality 10 (ignored for runs)
  put_u16_le(s, 2);       // key 2
  put_u16_le(s, 0);       // cardinality 1
  put_u16_le(s, 2);       // two runs
  // Each run is a start and its length minus one, so (100, 4) covers 100 to 104.
  put_u16_le(s, 100);     // 100..104
  put_u16_le(s, 4);
  put_u16_le(s, 65530);  // 65530..65535
  put_u16_le(s, 5);
  put_u16_le(s, 9);  // array value 9 of key 2
  auto r = DocidBitmap::deserialize(as_bytes(s));
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<uint32_t> want = {100,   101,   102,   103,   104,   65530,
                                65531, 65532, 65533, 65534, 65535, (2u << 16) | 9};
  EXPECT_EQ(r->to_vector(), want);
  // Written back without runs.
  auto again = DocidBitmap::deserialize(as_bytes(r->serialize()));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->to_vector(), want);
  // The cookie read back is 12346: runs were expanded into arrays when read.
  EXPECT_EQ(load_u32_le(reinterpret_cast<const uint8_t*>(r->serialize().data())), 12346u);
}

TEST(DocidBitmap, RejectsDamagedSerialisations) {
  // One array container holding 3 and 8; its offset 16 is the 8-byte header plus one descriptor
  // and one offset.
  auto base = [] {
    std::string s;
    put_u32_le(s, 12346);
    put_u32_le(s, 1);
    put_u16_le(s, 0);
    put_u16_le(s, 1);  // two values
    put_u32_le(s, 16);
    put_u16_le(s, 3);
    put_u16_le(s, 8);
    return s;
  };
  std::string bitmap_bad;
  put_u32_le(bitmap_bad, 12346);
  put_u32_le(bitmap_bad, 1);
  put_u16_le(bitmap_bad, 0);
  put_u16_le(bitmap_bad, 5000 - 1);
  put_u32_le(bitmap_bad, 16);
  bitmap_bad.append(8192, '\0');
  // Declares 5,000 values, but the single byte 0xff sets only 8 bits.
  bitmap_bad[16] = char(0xff);
  std::string too_many;
  put_u32_le(too_many, 12346);
  // 65,537 containers exceed the 65,536 possible keys.
  put_u32_le(too_many, 65537);
  std::string run_overflow;
  put_u32_le(run_overflow, 12347);
  run_overflow.push_back(1);
  put_u16_le(run_overflow, 0);
  put_u16_le(run_overflow, 0);
  put_u16_le(run_overflow, 1);
  // A run starting at 65535 with length-minus-one 1 would reach 65536.
  put_u16_le(run_overflow, 65535);
  put_u16_le(run_overflow, 1);
  std::string unsorted = base();
  // Byte 16 is the low byte of the first value, giving 9 then 8.
  unsorted[16] = 9;  // 9 then 8
  std::string keys;
  put_u32_le(keys, 12346);
  put_u32_le(keys, 2);
  put_u16_le(keys, 1);
  put_u16_le(keys, 0);
  put_u16_le(keys, 1);
  put_u16_le(keys, 0);
  put_u32_le(keys, 24);
  put_u32_le(keys, 26);
  put_u16_le(keys, 1);
  put_u16_le(keys, 2);
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view message;
  } cases[] = {
      {"zeros", std::string(64, '\0'), "unknown cookie value"},
      {"too short for a cookie", "\x3a\x30", "failed to fill whole buffer"},
      {"cut inside the values", base().substr(0, 18), "failed to fill whole buffer"},
      {"cut inside the header", base().substr(0, 10), "failed to fill whole buffer"},
      {"too many containers", too_many, "size is greater than supported"},
      {"bitmap cardinality", bitmap_bad, "Expected a cardinality of 5000 but got 8"},
      {"run overflow", run_overflow, "run container value overflows its container"},
      {"array not ascending", unsorted,
       "array container values are not strictly ascending at index 1"},
      {"keys not ascending", keys, "container keys are not in ascending order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DocidBitmap::deserialize(as_bytes(c.bytes));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidData);
  }
  // The undamaged base reads, so each failure above comes from its one change.
  EXPECT_TRUE(DocidBitmap::deserialize(as_bytes(base())).ok());
}

TEST(DocidBitmap, MaxSerialisedSize) {
  // An empty set is cookie and count; three values add a descriptor, an offset and 6 bytes of
  // values.
  EXPECT_EQ(max_serialized_size(0), 8u);
  EXPECT_EQ(max_serialized_size(3), 8u + 8 + 6);
  EXPECT_EQ(max_serialized_size(65536), 8u + 8 + 8192);
  // 458,752 documents (7 full containers) still fit the 64 KiB section; one more does not.
  EXPECT_LE(max_serialized_size(7 * 65536), 65536u);
  EXPECT_GT(max_serialized_size(8 * 65536), 65536u);
  DocidBitmap all;
  for (uint32_t i = 0; i < 3 * 65536 + 5000; ++i) all.insert(i);
  // The fourth container's 5,000 values exceed 4,096, so all four are bitmaps, the largest form
  // for this count.
  EXPECT_EQ(all.serialized_size(), max_serialized_size(3 * 65536 + 5000));
}

}  // namespace
}  // namespace korvane::index
