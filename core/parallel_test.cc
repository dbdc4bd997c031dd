#include "core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane::parallel {
namespace {

// Every index is visited once, the pieces stay inside the range and within the grain when asked,
// and what the loop wrote is seen by the caller afterwards (plain stores, one slot per index).
TEST(Parallel, LoopsVisitEveryIndexOnce) {
  struct Case {
    std::string_view name;
    size_t begin, end, grain;
    bool ranges;
    Split split;
  };
  const Case cases[] = {
      {"each", 0, 10000, 1, false, Split::kAuto},
      {"each from an offset", 37, 1000, 1, false, Split::kAuto},
      {"each over one index", 5, 6, 1, false, Split::kAuto},
      {"each over nothing", 7, 7, 1, false, Split::kAuto},
      {"ranges", 0, 100000, 512, true, Split::kAuto},
      {"ranges of at most the grain", 3, 1003, 7, true, Split::kGrain},
      {"ranges of one index", 0, 64, 1, true, Split::kGrain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> seen(c.end + 1, 0);
    std::atomic<bool> bad_piece{false};
    if (c.ranges) {
      for_ranges(
          c.begin, c.end, c.grain,
          [&](size_t lo, size_t hi) {
            if (lo < c.begin || hi > c.end || lo >= hi) bad_piece = true;
            if (c.split == Split::kGrain && hi - lo > c.grain) bad_piece = true;
            for (size_t i = lo; i < hi; ++i) ++seen[i];
          },
          c.split);
    } else {
      for_each(c.begin, c.end, [&](size_t i) { ++seen[i]; });
    }
    EXPECT_FALSE(bad_piece);
    for (size_t i = 0; i <= c.end; ++i) {
      ASSERT_EQ(seen[i], i >= c.begin && i < c.end ? 1 : 0) << i;
    }
  }
}

// Loops inside loops and inside invoked functions finish even when every thread is busy with the
// outer level.
TEST(Parallel, NestedLoopsFinish) {
  constexpr size_t kOuter = 64, kInner = 200;
  std::vector<std::vector<int>> seen(kOuter, std::vector<int>(kInner, 0));
  std::vector<int> invoked(3, 0);
  invoke(
      [&] {
        for_each(0, kOuter,
                 [&](size_t o) { for_each(0, kInner, [&](size_t i) { ++seen[o][i]; }); });
      },
      [&] { invoke([&] { ++invoked[0]; }, [&] { ++invoked[1]; }); }, [&] { ++invoked[2]; });
  for (size_t o = 0; o < kOuter; ++o) {
    for (size_t i = 0; i < kInner; ++i) ASSERT_EQ(seen[o][i], 1) << o << " " << i;
  }
  EXPECT_EQ(invoked, std::vector<int>({1, 1, 1}));
}

// An arena of one thread runs its loops, nested ones included, on the calling thread.
TEST(Parallel, ArenaOfOneRunsOnTheCaller) {
  EXPECT_GE(max_concurrency(), 1);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0}, runs{0};
  int inside = 0;
  Arena arena(1);
  arena.execute([&] {
    inside = max_concurrency();
    for_each(0, 1000, [&](size_t) {
      for_ranges(0, 100, 1, [&](size_t, size_t) {
        if (std::this_thread::get_id() != caller) ++elsewhere;
        ++runs;
      });
    });
  });
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(elsewhere, 0);
  EXPECT_GE(runs, 1000);
}

// The number of threads of this process.
size_t thread_count() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists();
  return n;
}

// In a fresh process the pool starts the threads a loop asks for and no more: a loop of two
// pieces starts one (or none on a single processor), and start_threads() brings the pool to its
// full number.
TEST(Parallel, ThreadsStartAsLoopsNeedThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, its pool not yet started
  EXPECT_EXIT(
      {
        // ThreadSanitizer starts a thread of its own with the process's first thread: let that
        // happen before counting.
        std::thread([] {}).join();
        const size_t before = thread_count();
        const size_t pool = size_t(max_concurrency()) - 1;
        // Each piece waits (boundedly) for the other, so that two threads run them at once.
        auto two_pieces = [] {
          std::atomic<int> arrived{0};
          for_ranges(
              0, 2, 1,
              [&](size_t, size_t) {
                ++arrived;
                for (int i = 0; i < 2000 && arrived.load() < 2; ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              },
              Split::kGrain);
        };
        two_pieces();
        const size_t after_one = thread_count();
        start_threads();
        const size_t after_all = thread_count();
        const bool ok =
            after_one == before + std::min<size_t>(pool, 1) && after_all == before + pool;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvane::parallel
