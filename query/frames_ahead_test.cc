#include "query/frames_ahead.h"

#include <gtest/gtest.h>

#include "index/shard_damage_testing.h"
#include "query/test_index.h"

namespace korvane::query {
namespace {

using testing::TempDir;
using testing::write_test_shard;

// What the thread hands over is the document's content or nothing, never other bytes; a frame
// it cannot decode is handed over as nothing and recorded nowhere, so that the reader meets the
// error itself. Run in rounds: the thread reaches a varying part of the documents first.
TEST(FramesAhead, HandsOverWholeContentsOrNothing) {
  TempDir tmp;
  const std::string dir = tmp.sub("shards");
  std::vector<testing::TestDoc> docs;
  for (int i = 0; i < 6; ++i)
    docs.push_back({"r", "f" + std::to_string(i), std::string(3000 * (i + 1), char('a' + i))});
  ASSERT_TRUE(index::testing::damage_last_frame(write_test_shard(dir, docs)));
  auto set = index::ShardSet::open_dir(dir);
  ASSERT_TRUE(set.ok()) << set.error().to_string();
  const index::Shard& shard = set->shard(0);
  const std::vector<DocAddr> given = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    FramesAhead ahead;
    ahead.start(*set, given);
    ahead.start(*set, {{0, 0}});  // only the first start counts
    EXPECT_EQ(ahead.take({0, 0}), nullptr);
    for (uint32_t d = 1; d < 5; ++d) {
      if (const std::string* text = ahead.take({0, d})) EXPECT_EQ(*text, docs[d].content);
    }
    EXPECT_EQ(ahead.take({0, 5}), nullptr);  // its checksum fails
    EXPECT_EQ(ahead.take({1, 0}), nullptr);
    ahead.stop();
    ahead.stop();
    EXPECT_FALSE(shard.lookup_damage().has_value());
  }
  // The reader then meets the damage as ever.
  EXPECT_FALSE(shard.content(5).ok());
  EXPECT_TRUE(shard.lookup_damage().has_value());
  FramesAhead unused;  // never started: stops at once
}

}  // namespace
}  // namespace korvane::query
