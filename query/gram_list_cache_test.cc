#include "query/gram_list_cache.h"

#include <gtest/gtest.h>

#include "query/engine.h"
#include "query/test_index.h"

namespace korvane::query {
namespace {

using testing::TempDir;
using testing::TestDoc;
using testing::write_test_shard;

// Candidates and hits of an engine that keeps trigram lists, asked each query twice (the second
// time from its cache), against an engine opened over the same shards without one.
void expect_same_answers(const Engine& cached, const Engine& plain) {
  const std::vector<std::pair<std::string, bool>> literals = {
      {"shared_word", false},  {"shared_word", true},     {"SHARED_WORD", true},
      {"abcdefghijkl", false}, {"ghijkl", false},         {"abcdefghijkl", true},
      {"defghi", true},        {"absent_text_zq", false}, {"word", false}};
  for (int round = 0; round < 2; ++round) {
    for (const auto& [text, ci] : literals) {
      SCOPED_TRACE(text + (ci ? " (any case)" : "") + " round " + std::to_string(round));
      EXPECT_EQ(cached.gram_candidates(text, ci), plain.gram_candidates(text, ci));
    }
    for (std::string_view text : {"shared_word", "abcdefghijkl ghijkl", "Shared_Word"}) {
      SCOPED_TRACE(text);
      auto q = parse(text);
      ASSERT_TRUE(q.ok());
      SearchResult a = cached.search_with_cap_lines(*q, 100, kDefaultMaxDocs, 3);
      SearchResult b = plain.search_with_cap_lines(*q, 100, kDefaultMaxDocs, 3);
      ASSERT_EQ(a.hits.size(), b.hits.size());
      for (size_t i = 0; i < a.hits.size(); ++i) {
        EXPECT_EQ(a.hits[i].path, b.hits[i].path);
        EXPECT_EQ(a.hits[i].line, b.hits[i].line);
        EXPECT_EQ(a.hits[i].score, b.hits[i].score);
      }
    }
  }
}

// Forty documents of two repositories holding the literals expect_same_answers asks for, some in
// both cases.
std::vector<TestDoc> first_docs() {
  std::vector<TestDoc> docs;
  for (int i = 0; i < 40; ++i) {
    std::string body = "line " + std::to_string(i) + "\n";
    if (i % 3 == 0) body += "a shared_word here\n";
    if (i % 4 == 0) body += "ABCDEFGHIJKL and ghijkl\n";
    if (i % 5 == 0) body += "Shared_Word abcdefghijkl\n";
    docs.push_back({i % 2 ? "r1" : "r2", "f" + std::to_string(i) + ".txt", body});
  }
  return docs;
}

std::unique_ptr<Engine> open_engine(const std::string& dir) {
  auto e = Engine::open(dir);
  EXPECT_TRUE(e.ok()) << e.error().to_string();
  return e.ok() ? std::move(*e) : nullptr;
}

// Kept lists answer as the shards do, and an engine opened after the index changed (a new shard
// shadowing a document, another adding some) starts from an empty cache of its own, as a reload
// opens one.
TEST(GramListCache, AnswersAsTheShardsDoAcrossAReload) {
  TempDir tmp;
  const std::string shards = tmp.sub("shards");
  write_test_shard(shards, first_docs(), 1000);
  std::unique_ptr<Engine> cached = open_engine(tmp.path());
  ASSERT_NE(cached, nullptr);
  cached->keep_verified_contents();
  ASSERT_NE(cached->gram_lists(), nullptr);
  {
    std::unique_ptr<Engine> plain = open_engine(tmp.path());
    expect_same_answers(*cached, *plain);
  }
  EXPECT_GT(cached->gram_lists()->size(), 0u);

  // A re-index of r1's f1.txt and f3.txt, and a new repository.
  write_test_shard(shards,
                   {{"r1", "f1.txt", "now shared_word abcdefghijkl\n"},
                    {"r1", "f3.txt", "gone\n"},
                    {"r3", "n.txt", "SHARED_WORD ghijkl defghi\n"}},
                   2000);
  std::unique_ptr<Engine> reloaded = open_engine(tmp.path());
  ASSERT_NE(reloaded, nullptr);
  reloaded->inherit_caches(*cached);
  reloaded->keep_verified_contents();
  ASSERT_NE(reloaded->gram_lists(), nullptr);
  EXPECT_EQ(reloaded->gram_lists()->size(), 0u);
  std::unique_ptr<Engine> plain = open_engine(tmp.path());
  expect_same_answers(*reloaded, *plain);
  // The engine before the reload still answers from its own shards.
  auto q = parse("gone");
  ASSERT_TRUE(q.ok());
  EXPECT_TRUE(cached->search_with_cap_lines(*q, 10, kDefaultMaxDocs, 1).hits.empty());
  EXPECT_EQ(reloaded->search_with_cap_lines(*q, 10, kDefaultMaxDocs, 1).hits.size(), 1u);
}

// An engine opened after a re-index takes its predecessor's trigram lists, completed with the
// added shards' lists and renumbered (the newest shard comes first), and answers as an engine
// without any cache; across a compaction, which removes shards, it inherits nothing and answers
// the same. Each engine is asked before its successor opens, so the inherited cache holds both
// weight-only entries and documents.
TEST(GramListCache, InheritedListsAnswerAsTheShardsDo) {
  TempDir tmp;
  const std::string shards = tmp.sub("shards");
  write_test_shard(shards, first_docs(), 1000);
  auto serving = [](const std::string& dir, const Engine* previous) {
    std::unique_ptr<Engine> e = open_engine(dir);
    if (e == nullptr) return e;
    if (previous != nullptr) e->inherit_caches(*previous);
    e->keep_verified_contents();
    if (previous != nullptr) e->inherit_gram_lists(*previous);
    return e;
  };
  std::unique_ptr<Engine> engine = serving(tmp.path(), nullptr);
  ASSERT_NE(engine, nullptr);
  expect_same_answers(*engine, *open_engine(tmp.path()));

  struct Step {
    std::string name;
    std::vector<TestDoc> docs;  // a re-index's shard; none: a compaction to one shard
  };
  const std::vector<Step> steps = {
      {"re-index shadowing f1 and adding a repository",
       {{"r1", "f1.txt", "now shared_word abcdefghijkl\n"},
        {"r3", "n.txt", "SHARED_WORD ghijkl defghi\n"}}},
      {"re-index adding a word no shard held", {{"r3", "m.txt", "absent_text_zq Shared_Word\n"}}},
      {"compaction", {}},
      {"re-index after the compaction", {{"r2", "f0.txt", "shared_word only\n"}}},
  };
  uint64_t created = 2000;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.docs.empty()) {
      auto set = Engine::open_set(tmp.path());
      ASSERT_TRUE(set.ok());
      ASSERT_TRUE(set->merge(shards, 1).ok());
    } else {
      write_test_shard(shards, step.docs, created += 1000);
    }
    std::unique_ptr<Engine> next = serving(tmp.path(), engine.get());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->inherits_gram_lists(), !step.docs.empty());
    expect_same_answers(*next, *open_engine(tmp.path()));
    engine = std::move(next);
  }
}

// Entries are bounded: the least recently used leave, and a weight-only entry is completed.
TEST(GramListCache, KeepsItsBounds) {
  GramListCache cache;
  auto docs = [](size_t n) {
    return std::make_shared<const std::vector<index::DocAddr>>(n, index::DocAddr{0, 1});
  };
  cache.put(7, true, {5, nullptr});
  ASSERT_TRUE(cache.get(7, true).has_value());
  EXPECT_FALSE(cache.get(7, false).has_value());
  EXPECT_EQ(cache.get(7, true)->docs, nullptr);
  cache.put(7, true, {5, docs(3)});
  ASSERT_NE(cache.get(7, true)->docs, nullptr);
  EXPECT_EQ(cache.get(7, true)->docs->size(), 3u);
  cache.put(7, true, {5, nullptr});  // never replaces documents with none
  EXPECT_NE(cache.get(7, true)->docs, nullptr);
  // A list larger than a quarter of a segment's bytes is not kept.
  const size_t huge = GramListCache::kMaxBytes / GramListCache::kSegments / 4 / 16 + 1;
  cache.put(8, false, {1, docs(huge)});
  EXPECT_FALSE(cache.get(8, false).has_value());
  for (Gram g = 100; g < 100 + 2 * GramListCache::kMaxEntries; ++g)
    cache.put(g, false, {1, nullptr});
  EXPECT_LE(cache.size(), GramListCache::kMaxEntries);
}

}  // namespace
}  // namespace korvane::query
