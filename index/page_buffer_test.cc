#include "index/page_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/huge_pages.h"

namespace korvane::index {
namespace {

uint8_t byte_at(size_t i) { return uint8_t(i * 131 + (i >> 12)); }

// What a buffer holds stays as it grows: within the room it first maps, past that room (mapped
// again, and maybe moved) and past what it keeps; after trim() has let the pages go, the same size
// is backed again and every byte of it can be written and read.
void keeps_what_it_holds() {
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

TEST(PageBuffer, KeepsWhatItHoldsAsItGrows) {
  for (const bool huge : {false, true}) {
    SCOPED_TRACE(huge ? "huge pages wanted" : "huge pages not wanted");
    const bool before = huge_pages_wanted();
    set_huge_pages_wanted(huge);
    keeps_what_it_holds();
    set_huge_pages_wanted(before);
  }
}

// The 4 KiB pages of [p, p + len) that are backed.
size_t backed_pages(const char* p, size_t len) {
  constexpr size_t kPage = 4096;
  std::vector<unsigned char> in(len / kPage);
  if (::mincore(const_cast<char*>(p), len, in.data()) != 0) return SIZE_MAX;
  return size_t(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
}

// In a process that does not want huge pages, a buffer backs the pages its readers ask for and
// no more: a small region backs a few 4 KiB pages, not a 2 MiB page or the smallest size kept
// for huge pages, and growing backs only the pages grown into.
TEST(PageBuffer, BacksOnlyWhatIsAskedForWithoutHugePages) {
  ASSERT_FALSE(huge_pages_wanted());  // the setting of a process that runs one command
  struct Step {
    std::string_view name;
    size_t reserve;
    size_t pages;  // backed within the first 2 MiB afterwards
  };
  const Step steps[] = {
      {"a small region", 10'000, 3},
      {"within what is backed", 4096, 3},
      {"a larger one", 100'000, 25},
      {"a document of 1 MiB", size_t(1) << 20, 256},
  };
  PageBuffer b;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(b.reserve(s.reserve));
    EXPECT_EQ(backed_pages(b.data(), kHugePageBytes), s.pages);
  }
}

}  // namespace
}  // namespace korvane::index
