#include "core/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace korvane {
namespace {

// Blocks of every size hold what is written to them; only those that round up to whole 2 MiB
// pages for at most an eighth more are 2 MiB-aligned mappings, and moving one moves the block.
TEST(HugePageBuffer, HoldsItsBytesAndTakesWholePagesOnlyWhenCheap) {
  constexpr size_t kMiB = size_t(1) << 20;
  struct Case {
    std::string_view name;
    size_t bytes;
    bool huge;
  };
  const Case cases[] = {
      {"one byte", 1, false},
      {"under one page", kHugePageBytes - 1, false},
      {"one page", kHugePageBytes, true},
      {"just over one page", kHugePageBytes + 1, false},
      {"an eighth short of two pages", 4 * kMiB - 4 * kMiB / 9, true},
      {"over an eighth short of two pages", 3 * kMiB, false},
      {"many pages", 17 * kMiB + 12345, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HugePageBuffer b(c.bytes);
    ASSERT_NE(b.data(), nullptr);
    EXPECT_EQ(b.size(), c.bytes);
    // Where the kernel refuses a mapping the block is ordinary memory; it is never the reverse.
    if (!c.huge) {
      EXPECT_FALSE(b.on_huge_pages());
    }
    if (b.on_huge_pages()) {
      EXPECT_EQ(uintptr_t(b.data()) % kHugePageBytes, 0u);
    }
    for (size_t i = 0; i < c.bytes; i += 4093) b.data()[i] = uint8_t(i * 7);
    b.data()[c.bytes - 1] = 0xA5;
    HugePageBuffer moved(std::move(b));
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0u);
    for (size_t i = 0; i + 1 < c.bytes; i += 4093) ASSERT_EQ(moved.data()[i], uint8_t(i * 7));
    EXPECT_EQ(moved.data()[c.bytes - 1], 0xA5);
    HugePageBuffer other(100);
    other = std::move(moved);
    EXPECT_EQ(other.size(), c.bytes);
    EXPECT_EQ(other.data()[c.bytes - 1], 0xA5);
  }
}

}  // namespace
}  // namespace korvane
