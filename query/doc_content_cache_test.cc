#include "query/doc_content_cache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "index/shard_set.h"
#include "query/engine.h"
#include "query/test_index.h"

namespace korvane::query {
namespace {

using testing::TempDir;
using testing::TestDoc;
using testing::write_test_shard;

std::unique_ptr<Engine> must_open(const std::string& dir) {
  auto e = Engine::open(dir);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().to_string());
  return e.ok() ? std::move(e).value() : nullptr;
}

// A search's answer without its timing.
std::string answer(const Engine& engine, const std::string& text) {
  auto q = parse(text);
  EXPECT_TRUE(q.ok());
  SearchResult r = engine.search_with_cap_lines(*q, 50, kDefaultMaxDocs, 3);
  r.took_ms = 0;
  EXPECT_FALSE(r.unreadable.has_value());
  return dump_json(to_json(r));
}

// The engine that keeps verified contents answers as a fresh engine without the cache after
// every change of the index underneath: a reload (a new engine sharing the old one's cache), a
// re-index that shadows a document and tombstones its old copy, a shard written with the same
// docids for other contents, and a merge that renumbers every document.
TEST(DocContentCache, AnswersAsAnUncachedEngineWhileTheIndexChanges) {
  TempDir tmp;
  const std::string dir = tmp.sub("shards");
  write_test_shard(dir,
                   {{"r", "a.rs", "fn alpha() {}\nlet beta = 1;\n"},
                    {"r", "b.rs", "// alpha beta gamma\n"},
                    {"s", "c.rs", "gamma();\n"}},
                   1000);
  const std::vector<std::string> queries = {"alpha", "beta", "gamma", "delta", "alpha beta"};

  std::unique_ptr<Engine> cached = must_open(tmp.path());
  ASSERT_TRUE(cached);
  cached->keep_verified_contents();
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    std::unique_ptr<Engine> plain = must_open(tmp.path());
    ASSERT_TRUE(plain);
    for (const std::string& q : queries) {
      SCOPED_TRACE(q);
      EXPECT_EQ(answer(*cached, q), answer(*plain, q));
      EXPECT_EQ(answer(*cached, q), answer(*plain, q));  // the second time from the cache
    }
  };
  // The engine a server opens after a change takes over its predecessor's cache.
  auto reload = [&] {
    std::unique_ptr<Engine> fresh = must_open(tmp.path());
    ASSERT_TRUE(fresh);
    fresh->inherit_caches(*cached);
    EXPECT_EQ(fresh->verified_contents(), cached->verified_contents());
    cached = std::move(fresh);
  };
  check("first open");
  ASSERT_GT(cached->verified_contents()->size(), 0u);

  // Re-index: a.rs changes (the new copy shadows it) and b.rs goes (tombstoned in place).
  write_test_shard(dir, {{"r", "a.rs", "fn delta() {}\nlet gamma = 2;\n"}}, 2000);
  {
    auto set = index::ShardSet::open_dir(dir);
    ASSERT_TRUE(set.ok());
    ASSERT_EQ(set->size(), 2u);
    const std::vector<uint32_t> gone = {0, 1};
    ASSERT_TRUE(set->shard_mut(1).delete_docs(gone).ok());
  }
  reload();
  check("after a re-index");

  // A shard whose docids 0 and 1 hold other contents than the first shard's did.
  write_test_shard(dir, {{"t", "x.rs", "alpha delta\n"}, {"t", "y.rs", "beta alpha\n"}}, 3000);
  reload();
  check("after a shard with the same docids");

  // Compaction: every live document moves into one new shard under new docids.
  {
    auto set = index::ShardSet::open_dir(dir);
    ASSERT_TRUE(set.ok());
    ASSERT_TRUE(set->merge(dir, 1).ok());
  }
  reload();
  check("after a merge");
}

TEST(DocContentCache, BoundedByBytesLeastRecentlyUsedFirst) {
  DocContentCache cache;
  constexpr uint64_t kPart = DocContentCache::kMaxBytes / DocContentCache::kSegments;
  // Larger than a quarter of a segment: never kept.
  auto big = std::make_shared<const std::string>(std::string(kPart / 4 + 1, 'x'));
  cache.put({1, 0, BlobId::from_content(*big)}, big);
  EXPECT_EQ(cache.size(), 0u);
  // Far more than the bound in all: the bytes held stay within it, and a content read again
  // and again stays while the others come and go.
  auto chunk = std::make_shared<const std::string>(std::string(kPart / 8, 'y'));
  const DocContentKey hot{7, 7, BlobId::from_content("hot")};
  for (uint32_t i = 0; i < 40 * 8; ++i) {
    cache.put(hot, chunk);
    cache.put({2, i, BlobId::from_content(std::to_string(i))}, chunk);
    ASSERT_NE(cache.get(hot), nullptr) << i;
  }
  EXPECT_LE(cache.bytes(), DocContentCache::kMaxBytes);
  EXPECT_EQ(cache.get({2, 0, BlobId::from_content("0")}), nullptr);
}

}  // namespace
}  // namespace korvane::query
