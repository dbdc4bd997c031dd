#include "index/shard_decoding_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace korvane::index {
namespace {

struct Held {
  uint8_t* p;
  size_t bytes;
  uint8_t mark;
};

void expect_intact(const std::vector<Held>& held) {
  for (const Held& h : held) {
    for (size_t i = 0; i < h.bytes; i += 97)
      ASSERT_EQ(h.p[i], h.mark) << int(h.mark) << " at " << i;
    ASSERT_EQ(h.p[h.bytes - 1], h.mark) << int(h.mark);
  }
}

// Blocks of every size (side by side on shared pages, or on pages of their own) keep their bytes
// while others are taken and given back in any order; a pointer not taken here, or none, is
// ignored; a memory that ends with blocks still held lets them all go (ASan sees any left).
TEST(DecodingMemory, BlocksKeepTheirBytesWhileOthersComeAndGo) {
  constexpr size_t kMiB = size_t(1) << 20;
  struct Step {
    std::string_view name;
    bool take;
    size_t bytes;  // to take, or the index in what is held of the block to give back
  };
  const Step steps[] = {
      {"a small block", true, 100},
      {"a dictionary's bytes", true, 110'000},
      {"a dictionary's tables", true, 27'000},
      {"a block of its own page", true, kMiB},
      {"a block of several pages", true, 3 * kMiB + 5},
      {"nothing", true, 0},
      {"the first given back", false, 0},
      {"one in the middle given back", false, 2},
      {"another taken", true, 64 * 1024},
      {"the last given back", false, 4},
      {"the large one given back", false, 2},
  };
  DecodingMemory memory;
  std::vector<Held> held;
  uint8_t mark = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.take) {
      auto* p = static_cast<uint8_t*>(DecodingMemory::take_for(&memory, s.bytes));
      ASSERT_NE(p, nullptr);
      const size_t bytes = s.bytes == 0 ? 1 : s.bytes;
      std::memset(p, mark, bytes);
      held.push_back({p, bytes, mark++});
    } else {
      ASSERT_LT(s.bytes, held.size());
      DecodingMemory::give_back_for(&memory, held[s.bytes].p);
      held.erase(held.begin() + ptrdiff_t(s.bytes));
    }
    int elsewhere = 0;
    memory.give_back(&elsewhere);
    memory.give_back(nullptr);
    expect_intact(held);
  }
  EXPECT_EQ(held.size(), 3u);
}

}  // namespace
}  // namespace korvane::index
