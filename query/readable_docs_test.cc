#include "query/readable_docs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace korvane::query {
namespace {

// A document is known only under the shard file and docid it was added with.
TEST(ReadableDocs, KnowsOnlyTheDocumentsAdded) {
  ReadableDocs docs;
  EXPECT_TRUE(docs.empty());
  docs.add(1, 0);
  docs.add(1, 65);
  docs.add(2, 3);
  EXPECT_FALSE(docs.empty());
  struct Case {
    uint64_t shard;
    uint32_t docid;
    bool known;
  };
  const Case cases[] = {
      {1, 0, true},   {1, 1, false},    {1, 64, false},         {1, 65, true},
      {1, 66, false}, {1, 1000, false}, {2, 3, true},           {2, 0, false},
      {3, 3, false},  {0, 0, false},    {2, UINT32_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "shard " << c.shard << ", docid " << c.docid);
    EXPECT_EQ(docs.contains(c.shard, c.docid), c.known);
  }
}

// Past the bound the set starts again with the new document; a docid beyond the bound is not kept
// and leaves the set as it was.
TEST(ReadableDocs, AnAdditionPastTheBoundEmptiesTheSetFirst) {
  ReadableDocs docs;
  const uint32_t last = uint32_t(ReadableDocs::kMaxDocs - 1);
  docs.add(1, last);
  ASSERT_TRUE(docs.contains(1, last));
  docs.add(1, 0);  // within the same shard's bits: nothing grows
  EXPECT_TRUE(docs.contains(1, last));
  docs.add(2, 0);
  EXPECT_FALSE(docs.contains(1, last));
  EXPECT_FALSE(docs.contains(1, 0));
  EXPECT_TRUE(docs.contains(2, 0));
  docs.add(3, UINT32_MAX);
  EXPECT_FALSE(docs.contains(3, UINT32_MAX));
  EXPECT_TRUE(docs.contains(2, 0));
}

// Threads adding and asking at once lose no addition.
TEST(ReadableDocs, ConcurrentAdditionsAreAllKept) {
  ReadableDocs docs;
  constexpr uint32_t kDocs = 2000;
  std::vector<std::thread> threads;
  for (uint64_t shard = 0; shard < 4; ++shard) {
    threads.emplace_back([&docs, shard] {
      for (uint32_t d = 0; d < kDocs; ++d) {
        docs.add(shard % 2, d * 4 + uint32_t(shard / 2) * 2);
        (void)docs.contains((shard + 1) % 2, d);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (uint64_t shard = 0; shard < 2; ++shard) {
    for (uint32_t d = 0; d < 4 * kDocs; ++d) {
      ASSERT_EQ(docs.contains(shard, d), d % 2 == 0) << shard << " " << d;
    }
  }
}

}  // namespace
}  // namespace korvane::query
