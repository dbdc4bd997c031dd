#include "index/page_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace korvane::index {
namespace {

uint8_t byte_at(size_t i) { return uint8_t(i * 131 + (i >> 12)); }

// What a buffer holds stays as it grows: within the room it first maps, past that room (mapped
// again, and maybe moved) and past what it keeps; after trim() has let the pages go, the same size
// is backed again and every byte of it can be written and read.
TEST(PageBuffer, KeepsWhatItHoldsAsItGrows) {
  struct Step {
    std::string_view name;
    size_t size;
  };
  constexpr size_t kMiB = size_t(1) << 20;
  const Step steps[] = {
      {"first size", 1000},
      {"within the first room", kMiB + 5},
      {"the whole first room", 2 * kMiB},
      {"just past the first room", 2 * kMiB + 1},
      {"past what it keeps", PageBuffer::kKept + 3 * kMiB + 7},
  };
  PageBuffer b;
  size_t filled = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(b.resize(s.size));
    EXPECT_EQ(b.size(), s.size);
    auto* p = reinterpret_cast<uint8_t*>(b.data());
    for (size_t i = 0; i < filled; i += 509) ASSERT_EQ(p[i], byte_at(i)) << i;
    if (filled > 0) {
      EXPECT_EQ(p[filled - 1], byte_at(filled - 1));
    }
    for (size_t i = filled; i < s.size; ++i) p[i] = byte_at(i);
    filled = s.size;
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "after trim" : "after trim, smaller");
    b.trim();
    const size_t size = round == 0 ? b.size() : 3 * kMiB;
    ASSERT_TRUE(b.resize(size));
    auto* p = reinterpret_cast<uint8_t*>(b.data());
    for (size_t i = 0; i < size; ++i) p[i] = uint8_t(~byte_at(i));
    for (size_t i = 0; i < size; i += 509) ASSERT_EQ(p[i], uint8_t(~byte_at(i))) << i;
    EXPECT_EQ(p[size - 1], uint8_t(~byte_at(size - 1)));
  }
}

}  // namespace
}  // namespace korvane::index
