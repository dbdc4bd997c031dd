#include "app/mcp/pool_warmup.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "core/parallel.h"

namespace korvane::mcp {
namespace {

// Each thread runs the warm-up once in the process, however many loops reach it; the count
// returned is of the threads warmed, and a loop over warmed threads runs nothing.
TEST(PoolWarmupTest, EachThreadWarmsOnce) {
  std::mutex mu;
  std::map<std::thread::id, int> runs;
  const auto warm = [&] {
    std::lock_guard<std::mutex> lock(mu);
    ++runs[std::this_thread::get_id()];
  };
  const size_t threads = size_t(parallel::max_concurrency());
  size_t before = 0;
  {
    // Threads warmed by an earlier loop in this process do not run `warm` again.
    before = warm_pool_threads(nullptr);
  }
  runs.clear();
  size_t warmed = before;
  for (int round = 0; round < 200 && warmed < threads; ++round) warmed = warm_pool_threads(warm);
  size_t ran = 0;
  for (const auto& [id, n] : runs) {
    EXPECT_EQ(n, 1);
    ran += size_t(n);
  }
  EXPECT_EQ(warmed - before, ran);
  // This thread takes part in every loop: it is warmed by now.
  std::map<std::thread::id, int> again;
  const size_t after = warm_pool_threads([&] {
    std::lock_guard<std::mutex> lock(mu);
    ++again[std::this_thread::get_id()];
  });
  EXPECT_EQ(again.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(after, warmed + again.size());
  // A thread warmed on its own is not counted, and not warmed again by a loop it starts.
  std::thread([&] {
    warm_thread_heap();
    std::map<std::thread::id, int> own;
    const size_t count = warm_pool_threads([&] {
      std::lock_guard<std::mutex> lock(mu);
      ++own[std::this_thread::get_id()];
    });
    EXPECT_EQ(own.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(count, after + own.size());
  }).join();
}

}  // namespace
}  // namespace korvane::mcp
