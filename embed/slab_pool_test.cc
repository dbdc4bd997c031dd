#include "embed/slab_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "embed/rindex_model.h"

namespace korvane::embed {
namespace {

// For block sizes from the smallest to one that leaves a slab's tail unused: a block given back
// is the next one taken, blocks filled across many slabs keep their bytes, and every slab goes
// back with the last block.
// Requests map to the smallest block that holds them: 16-byte steps, then powers of two.
TEST(SlabPool, RequestsGoToTheSmallestBlockThatHoldsThem) {
  struct Case {
    size_t bytes, block;
  };
  const Case cases[] = {{1, 16},      {16, 16},       {17, 32},      {80, 80},
                        {255, 256},   {256, 256},     {257, 512},    {1000, 1024},
                        {1025, 2048}, {40000, 65536}, {65536, 65536}};
  for (const Case& c : cases) EXPECT_EQ(slab_pools::block_bytes(c.bytes), c.block) << c.bytes;
}

TEST(SlabPool, BlocksAreReusedKeptIntactAndReleasedWhole) {
  struct Case {
    std::string_view name;
    size_t block;
  };
  const Case cases[] = {
      {"smallest", 16}, {"node", 80}, {"uneven", 208}, {"list", 1024}, {"largest", 65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlabPool pool(c.block);
    const size_t per_slab = SlabPool::kSlabBytes / c.block;
    const size_t n = 3 * per_slab + 5;  // four slabs, the last one begun
    std::vector<unsigned char*> blocks;
    for (size_t i = 0; i < n; ++i) {
      auto* b = static_cast<unsigned char*>(pool.take());
      std::memset(b, int(i % 251), c.block);
      blocks.push_back(b);
    }
    EXPECT_EQ(pool.taken(), n);
    EXPECT_EQ(pool.mapped_bytes(), 4 * SlabPool::kSlabBytes);

    // Given back, in any order: the last given is the first taken again, and no slab is added.
    pool.give(blocks[7]);
    pool.give(blocks[n - 1]);
    EXPECT_EQ(pool.take(), blocks[n - 1]);
    EXPECT_EQ(pool.take(), blocks[7]);
    EXPECT_EQ(pool.mapped_bytes(), 4 * SlabPool::kSlabBytes);
    std::memset(blocks[7], 7 % 251, c.block);
    std::memset(blocks[n - 1], int((n - 1) % 251), c.block);

    for (size_t i = 0; i < n; ++i) {
      for (size_t k = 0; k < c.block; ++k) {
        ASSERT_EQ(blocks[i][k], (unsigned char)(i % 251)) << "block " << i << " byte " << k;
      }
    }
    for (size_t i = 0; i + 1 < n; ++i) pool.give(blocks[i]);
    EXPECT_EQ(pool.mapped_bytes(), 4 * SlabPool::kSlabBytes);  // one block still taken
    pool.give(blocks[n - 1]);
    EXPECT_EQ(pool.taken(), 0u);
    EXPECT_EQ(pool.mapped_bytes(), 0u);
    // A block taken after the release comes from a fresh slab.
    void* again = pool.take();
    EXPECT_EQ(pool.mapped_bytes(), SlabPool::kSlabBytes);
    pool.give(again);
  }
}

// The model's overlay map on the pools: terms of every length (in the node, in a pooled block,
// longer than any pooled block) survive rehashing, erasure and re-insertion from several threads
// (one map each, as the shards are), and the pools hold nothing once the maps are gone.
TEST(SlabPool, OverlayMapsKeepTheirTermsAndGiveEverythingBack) {
  auto term_of = [](int t, uint32_t i) {
    std::string s = std::to_string(t) + ":" + std::to_string(i) + ":";
    s.append(i % 300, char('a' + i % 26));  // from in-node to past kMaxPooled
    return s;
  };
  constexpr int kThreads = 4;
  constexpr uint32_t kTerms = 20000;
  std::vector<EntryMap> maps(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      EntryMap& m = maps[size_t(t)];
      for (uint32_t i = 0; i < kTerms; ++i) m.emplace(TermKey(term_of(t, i)), Entry{{}, i});
      for (uint32_t i = 0; i < kTerms; i += 2) m.erase(m.find(std::string_view(term_of(t, i))));
      for (uint32_t i = 0; i < kTerms; i += 4) m.emplace(TermKey(term_of(t, i)), Entry{{}, i + 1});
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    const EntryMap& m = maps[size_t(t)];
    EXPECT_EQ(m.size(), kTerms / 2 + kTerms / 4);
    for (uint32_t i = 0; i < kTerms; ++i) {
      auto it = m.find(std::string_view(term_of(t, i)));
      if (i % 4 == 2) {
        ASSERT_EQ(it, m.end()) << term_of(t, i);
        continue;
      }
      ASSERT_NE(it, m.end()) << term_of(t, i);
      ASSERT_EQ(std::string_view(it->first), term_of(t, i));
      ASSERT_EQ(it->second.count, i % 2 == 0 ? i + 1 : i);
    }
  }
  maps.clear();
  for (size_t bytes = 1; bytes <= slab_pools::kMaxPooled;
       bytes = slab_pools::block_bytes(bytes) + 1) {
    const SlabPool& pool = slab_pools::of_size(slab_pools::Owner::kModel, bytes);
    EXPECT_EQ(pool.taken(), 0u) << bytes;
    EXPECT_EQ(pool.mapped_bytes(), 0u) << bytes;
  }
}

}  // namespace
}  // namespace korvane::embed
