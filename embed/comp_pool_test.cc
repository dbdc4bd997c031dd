#include "embed/comp_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvane::embed {
namespace {

// Lists filled on several threads, half of them given back and taken again, keep their own
// contents (no block is handed out twice), and the slabs go once the last list is given back.
TEST(CompPool, BlocksAreDistinctAcrossThreadsAndTheSlabsGoWithTheLast) {
  ASSERT_EQ(comp_pool::taken(), 0u);  // no model of another test is alive
  constexpr int kThreads = 4;
  constexpr uint32_t kLists = 3000;  // more than a slab's blocks per thread
  std::vector<std::vector<CompList>> lists(kThreads);
  auto fill = [&](int t) {
    for (uint32_t i = 0; i < kLists; ++i) {
      CompList l;
      l.reserve(kMaxComps);
      for (uint32_t k = 0; k < kMaxComps; ++k) l.push_back(Comp{k, float(t * kLists + i)});
      lists[size_t(t)].push_back(std::move(l));
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(fill, t);
  for (std::thread& th : threads) th.join();
  threads.clear();
  EXPECT_EQ(comp_pool::taken(), size_t(kThreads) * kLists);
  EXPECT_GT(comp_pool::mapped_bytes(), 0u);

  // Half of each thread's lists go back, and as many are taken again on other threads.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<CompList>& own = lists[size_t(t)];
      for (uint32_t i = 0; i < kLists; i += 2) own[i] = CompList();
      for (uint32_t i = 0; i < kLists; i += 2) {
        own[i].reserve(kMaxComps);
        for (uint32_t k = 0; k < kMaxComps; ++k) own[i].push_back(Comp{k, -float(t * kLists + i)});
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const size_t mapped = comp_pool::mapped_bytes();
  EXPECT_LE(mapped, size_t(kThreads) * kLists * kMaxComps * sizeof(Comp) + (size_t(4) << 20));
  for (int t = 0; t < kThreads; ++t) {
    for (uint32_t i = 0; i < kLists; ++i) {
      const CompList& l = lists[size_t(t)][i];
      ASSERT_EQ(l.size(), kMaxComps);
      const float want = (i % 2 == 0 ? -1.0f : 1.0f) * float(t * kLists + i);
      for (uint32_t k = 0; k < kMaxComps; ++k) {
        ASSERT_EQ(l[k].dim, k);
        ASSERT_EQ(l[k].value, want) << "thread " << t << " list " << i;
      }
    }
  }

  // Lists of other lengths are not the pool's.
  CompList short_list(7, Comp{1, 1.0f});
  EXPECT_EQ(comp_pool::taken(), size_t(kThreads) * kLists);
  lists.clear();
  EXPECT_EQ(comp_pool::taken(), 0u);
  EXPECT_EQ(comp_pool::mapped_bytes(), 0u);
  // And a list taken after the release gets a fresh slab.
  CompList again;
  again.reserve(kMaxComps);
  again.assign(kMaxComps, Comp{3, 2.0f});
  EXPECT_EQ(comp_pool::taken(), 1u);
  EXPECT_GT(comp_pool::mapped_bytes(), 0u);
}

}  // namespace
}  // namespace korvane::embed
