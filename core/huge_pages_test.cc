#include "core/huge_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// The first byte of the executable's image, which the linker defines.
extern "C" const char __executable_start[];

namespace korvane {
namespace {

// Huge pages wanted (or not) while it lives, as the process had them before.
class HugePagesWanted {
 public:
  explicit HugePagesWanted(bool wanted) : before_(huge_pages_wanted()) {
    set_huge_pages_wanted(wanted);
  }
  ~HugePagesWanted() { set_huge_pages_wanted(before_); }

 private:
  bool before_;
};

// Whether the mapping holding `addr` asked for huge pages ("hg" among its flags in
// /proc/self/smaps).
bool advised_huge(const void* addr) {
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    const size_t dash = line.find('-');
    const size_t space = line.find(' ');
    if (dash != std::string::npos && space != std::string::npos && dash < space &&
        line.find(':') > space) {
      const uintptr_t lo = std::stoull(line.substr(0, dash), nullptr, 16);
      const uintptr_t hi = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      inside = uintptr_t(addr) >= lo && uintptr_t(addr) < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return (line + " ").find(" hg ") != std::string::npos;
    }
  }
  return false;
}

// Blocks of every size hold what is written to them; only those that round up to whole 2 MiB
// pages for at most an eighth more are 2 MiB-aligned mappings, and moving one moves the block.
TEST(HugePageBuffer, HoldsItsBytesAndTakesWholePagesOnlyWhenCheap) {
  const HugePagesWanted wanted(true);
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

// Blocks taken by several threads at once, some released while the others are still read: no
// two share a byte, each keeps what was written to it, and a block below 1 MiB never straddles
// a 2 MiB page when it lies on one.
void slices_never_overlap() {
  constexpr size_t kMiB = size_t(1) << 20;
  const size_t sizes[] = {1, 63, 64, 4096, 90'000, 400'000, kMiB - 1, kMiB, 3 * kMiB};
  constexpr size_t kThreads = 4, kRounds = 6;
  std::vector<std::vector<HugePageSlice>> per(kThreads);
  auto fill = [](HugePageSlice& b, uint8_t v) { std::fill(b.data(), b.data() + b.size(), v); };
  auto holds = [](const HugePageSlice& b, uint8_t v) {
    return std::all_of(b.data(), b.data() + b.size(), [v](uint8_t x) { return x == v; });
  };
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t r = 0; r < kRounds; ++r) {
        for (size_t size : sizes) {
          per[t].emplace_back(size);
          fill(per[t].back(), uint8_t(per[t].size() * kThreads + t));
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<std::pair<uintptr_t, uintptr_t>> spans;
  for (size_t t = 0; t < kThreads; ++t) {
    for (size_t i = 0; i < per[t].size(); ++i) {
      const HugePageSlice& b = per[t][i];
      ASSERT_EQ(b.size(), sizes[i % std::size(sizes)]);
      EXPECT_EQ(uintptr_t(b.data()) % 64, 0u);
      EXPECT_TRUE(holds(b, uint8_t((i + 1) * kThreads + t)));
      if (b.on_huge_pages() && b.size() < kMiB) {
        EXPECT_EQ(uintptr_t(b.data()) / kHugePageBytes,
                  (uintptr_t(b.data()) + b.size() - 1) / kHugePageBytes);
      }
      spans.emplace_back(uintptr_t(b.data()), uintptr_t(b.data()) + b.size());
    }
  }
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) ASSERT_LE(spans[i - 1].second, spans[i].first);
  // Every other block released (the pages they shared stay for the rest), new ones taken.
  for (size_t t = 0; t < kThreads; ++t) {
    for (size_t i = 0; i < per[t].size(); i += 2) per[t][i] = HugePageSlice();
  }
  std::vector<HugePageSlice> more;
  for (size_t size : sizes) {
    more.emplace_back(size);
    fill(more.back(), 0xEE);
  }
  for (size_t t = 0; t < kThreads; ++t) {
    for (size_t i = 1; i < per[t].size(); i += 2) {
      EXPECT_TRUE(holds(per[t][i], uint8_t((i + 1) * kThreads + t)));
    }
  }
  for (const HugePageSlice& b : more) EXPECT_TRUE(holds(b, 0xEE));
  EXPECT_EQ(HugePageSlice(0).size(), 0u);
}

TEST(HugePageSlice, BlocksNeverOverlapAndOutliveTheirNeighbours) {
  for (const bool want : {true, false}) {
    SCOPED_TRACE(want ? "huge pages wanted" : "huge pages not wanted");
    const HugePagesWanted wanted(want);
    slices_never_overlap();
  }
}

// A process that does not want huge pages (a command that runs once and ends) asks for none:
// neither a whole-page buffer, nor a block, nor a thread's scratch page lies in a mapping that
// asked for them, and none is on huge pages. One that wants them gets whole-page buffers that
// ask for them.
TEST(HugePageBuffer, AsksForHugePagesOnlyWhenWanted) {
  {
    const HugePagesWanted wanted(false);
    HugePageBuffer whole(kHugePageBytes);
    HugePageSlice block(4096);
    HugePageSlice large(kHugePageBytes);
    EXPECT_FALSE(whole.on_huge_pages());
    EXPECT_FALSE(block.on_huge_pages());
    EXPECT_FALSE(large.on_huge_pages());
    EXPECT_FALSE(advised_huge(whole.data()));
    EXPECT_FALSE(advised_huge(block.data()));
    EXPECT_FALSE(advised_huge(large.data()));
    EXPECT_EQ(uintptr_t(block.data()) % 64, 0u);
    bool scratch_advised = true;
    std::thread([&] {
      ScratchFrame f;
      std::span<uint8_t> s = f.take<uint8_t>(100);
      scratch_advised = s.empty() || advised_huge(s.data());
    }).join();
    EXPECT_FALSE(scratch_advised);
  }
  const HugePagesWanted wanted(true);
  HugePageBuffer whole(kHugePageBytes);
  if (whole.on_huge_pages()) {
    EXPECT_TRUE(advised_huge(whole.data()));
  }
}

// Frames nest: what an inner frame took is given back when it ends and taken again by the next,
// what an outer one took stays intact meanwhile; a request the page cannot hold gets nothing;
// another thread takes from a page of its own.
TEST(ScratchFrame, NestedFramesReuseTheThreadsPage) {
  ScratchFrame outer;
  std::span<uint64_t> kept = outer.take<uint64_t>(1000);
  ASSERT_EQ(kept.size(), 1000u);
  std::iota(kept.begin(), kept.end(), uint64_t(7));
  uint32_t* inner_at = nullptr;
  for (int round = 0; round < 3; ++round) {
    ScratchFrame inner;
    std::span<uint32_t> a = inner.take<uint32_t>(5000);
    ASSERT_EQ(a.size(), 5000u);
    if (round == 0) inner_at = a.data();
    EXPECT_EQ(a.data(), inner_at);  // the same bytes each call
    EXPECT_GE(reinterpret_cast<uint8_t*>(a.data()),
              reinterpret_cast<uint8_t*>(kept.data() + kept.size()));
    std::fill(a.begin(), a.end(), 0xFFFFFFFFu);
    std::span<uint8_t> b = inner.take<uint8_t>(3);
    EXPECT_GE(b.data(), reinterpret_cast<uint8_t*>(a.data() + a.size()));
    EXPECT_TRUE(inner.take<uint8_t>(kHugePageBytes).empty());
    EXPECT_TRUE(inner.take<uint64_t>(SIZE_MAX / 4).empty());
    EXPECT_EQ(inner.take<uint8_t>(0).size(), 0u);
    // What the page has no room for lands in the vector given.
    std::vector<uint8_t> heap;
    std::span<uint8_t> big = inner.take_or_heap(kHugePageBytes, heap);
    EXPECT_EQ(big.data(), heap.data());
    EXPECT_EQ(big.size(), kHugePageBytes);
    std::vector<uint8_t> unused;
    EXPECT_NE(inner.take_or_heap(16, unused).data(), unused.data());
  }
  for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i], i + 7);
  uint64_t* other_at = nullptr;
  std::thread([&] {
    ScratchFrame f;
    other_at = f.take<uint64_t>(1000).data();
    std::fill(other_at, other_at + 1000, 0);
  }).join();
  EXPECT_NE(other_at, kept.data());
  for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i], i + 7);
}

// What a little of this program's code computes: a sort, a string build and a parse.
std::string work() {
  std::vector<int> v(1000);
  std::iota(v.begin(), v.end(), 0);
  std::sort(v.begin(), v.end(), [](int a, int b) { return a * 7919 % 1000 < b * 7919 % 1000; });
  std::ostringstream out;
  for (size_t i = 0; i < v.size(); i += 97)
    out << v[i] << ',' << std::stoi("0" + std::to_string(i));
  return out.str();
}

// The line of /proc/self/maps holding `addr`.
std::string mapping_of(const void* addr) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const uintptr_t lo = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    const uintptr_t hi = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
    if (uintptr_t(addr) >= lo && uintptr_t(addr) < hi) return line;
  }
  return "";
}

// After its code is moved the process runs on, computing what it did before from the same
// bytes; the moved range is no longer writable; moving again finds nothing left to move.
TEST(MoveTextToHugePages, TheProcessRunsOnFromTheSameBytes) {
  const std::string before = work();
  const auto* fn = reinterpret_cast<const uint8_t*>(&move_text_to_huge_pages);
  const std::vector<uint8_t> code(fn, fn + 256);
  const size_t moved = move_text_to_huge_pages();
  EXPECT_EQ(moved % kHugePageBytes, 0u);
  EXPECT_EQ(work(), before);
  EXPECT_TRUE(std::equal(code.begin(), code.end(), fn));
  const std::string line = mapping_of(fn);
  SCOPED_TRACE(line);
  EXPECT_NE(line.find(" r-xp "), std::string::npos);
  if (moved != 0) {
    // The function lies in the moved range when that range is where its page is now anonymous.
    if (line.find('/') == std::string::npos) {
      EXPECT_EQ(move_text_to_huge_pages(), 0u);
    }
  }
  EXPECT_EQ(work(), before);
}

// After the executable's first 2 MiB are moved, its headers and code read as before and the
// process runs on; the moved page is read and execute only; moving again finds nothing to move.
TEST(MoveTextToHugePages, TheHeadKeepsItsBytes) {
  const std::string before = work();
  const auto* head = reinterpret_cast<const uint8_t*>(__executable_start);
  const std::vector<uint8_t> bytes(head, head + 4096);
  const size_t moved = move_text_head_to_huge_pages();
  EXPECT_TRUE(moved == 0 || moved == kHugePageBytes) << moved;
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), head));
  EXPECT_EQ(work(), before);
  if (moved != 0) {
    const std::string line = mapping_of(head);
    SCOPED_TRACE(line);
    EXPECT_NE(line.find(" r-xp "), std::string::npos);
    EXPECT_EQ(line.find('/'), std::string::npos);
    EXPECT_EQ(move_text_head_to_huge_pages(), 0u);
  }
  EXPECT_EQ(work(), before);
}

// A thread whose arena is put on huge pages keeps every byte it allocated and goes on
// allocating and freeing; what it reports is whole 2 MiB pages.
TEST(CollapseThreadArena, KeepsTheThreadsHeap) {
  std::thread t([] {
    std::vector<std::unique_ptr<uint64_t[]>> blocks;
    for (uint64_t i = 0; i < 200; ++i) {
      blocks.emplace_back(new uint64_t[512]);
      for (uint64_t j = 0; j < 512; ++j) blocks.back()[j] = i * 1000 + j;
    }
    const size_t moved = collapse_thread_arena();
    EXPECT_EQ(moved % kHugePageBytes, 0u);
    for (uint64_t i = 0; i < blocks.size(); i += 2) blocks[i].reset(new uint64_t[700]);
    for (uint64_t i = 1; i < blocks.size(); i += 2) {
      for (uint64_t j = 0; j < 512; ++j) ASSERT_EQ(blocks[i][j], i * 1000 + j);
    }
  });
  t.join();
}

}  // namespace
}  // namespace korvane
