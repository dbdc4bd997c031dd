#include "embed/rindex_expand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "embed/rindex_embedder.h"

namespace korvane::embed {
namespace {

// A model whose entries are set by hand: term -> (count, comps).
Model hand_model(uint64_t texts,
                 std::initializer_list<std::tuple<const char*, uint32_t, std::vector<Comp>>> es) {
  Model m;
  m.texts = texts;
  for (const auto& [term, count, comps] : es) {
    m.vocab.shards[shard_of(term)][term] = Entry{CompList(comps.begin(), comps.end()), count};
    ++m.vocab.fresh[shard_of(term)];
  }
  return m;
}

TEST(RindexExpand, NearestManyRanksFiltersAndBreaksTies) {
  Model m = hand_model(10, {
                               {"sock", 2, {{1, 1.0f}, {2, 1.0f}}},
                               {"conn", 2, {{1, 1.0f}, {2, 1.0f}}},    // cos 1
                               {"aaa", 2, {{1, 1.0f}}},                // cos 0.70710677
                               {"bbb", 2, {{2, 1.0f}}},                // same cos: after aaa
                               {"far", 2, {{3, 1.0f}}},                // cos 0
                               {"busy", 101, {{1, 1.0f}, {2, 1.0f}}},  // count above thr
                               {"empty", 2, {}},
                           });
  std::vector<std::string> terms = {"sock", "missing", "empty"};
  std::vector<Neighbours> got = m.nearest_many(terms);
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(got[0].size(), 3u);
  EXPECT_EQ(got[0][0].first, "conn");
  EXPECT_EQ(got[0][1].first, "aaa");
  EXPECT_EQ(got[0][2].first, "bbb");
  EXPECT_EQ(got[0][1].second, got[0][2].second);
  EXPECT_TRUE(got[1].empty());
  EXPECT_TRUE(got[2].empty());
}

TEST(RindexExpand, CosineThresholdIsInclusiveInF32) {
  // cos = 0.35 exactly for target (1,0) and candidate (0.35, sqrt(1-0.35^2)) is not exact in
  // f32; build the candidate so that dot/(1*|c|) lands on 0.35f and just below it.
  Model m = hand_model(10, {{"tgt", 2, {{1, 1.0f}}}});
  for (float y : {2.6764989f, 2.6764991f, 2.7f}) {
    Model mm = m;
    mm.vocab.shards[shard_of("cand")]["cand"] = Entry{{{1, 1.0f}, {2, y}}, 2};
    float ss = 1.0f + y * y;
    float cos = 1.0f / (1.0f * std::sqrt(ss));
    std::vector<std::string> t = {"tgt"};
    auto got = mm.nearest_many(t);
    EXPECT_EQ(!got[0].empty(), cos >= 0.35f) << y << " " << cos;
  }
}

TEST(RindexExpand, QueryExpansion) {
  TempDir dir;
  auto e = *RandomIndexingEmbedder::open(dir.path());
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    texts.push_back("open socket connection now");
    texts.push_back("open network connection now");
  }
  ASSERT_TRUE(e->observe(texts).ok());
  // "socket" and "network" share every context.
  std::string out = e->expand_query("Open SOCKET");
  EXPECT_EQ(out.rfind("Open SOCKET", 0), 0u);
  auto near = e->with_model([](const Model& m) {
    std::vector<std::string> t = {"socket"};
    return m.nearest_many(t)[0];
  });
  bool has_network = false;
  for (const auto& [term, cos] : near) has_network |= term == "network";
  EXPECT_TRUE(has_network);
  // Neighbours appended in order; pair terms whole; a query term never on its own.
  EXPECT_EQ(out, "Open SOCKET open network open socket socket connection network connection");
  EXPECT_EQ(e->expand_cache_size(), 2u);           // open and socket
  EXPECT_EQ(e->expand_query("Open SOCKET"), out);  // from the cache
  // Unchanged: short, stop words, unknown, seen once.
  EXPECT_EQ(e->expand_query("to of xy zzzz"), "to of xy zzzz");
}

TEST(RindexExpand, BuildExpandedSkipsQueryTermsAndRepeats) {
  ExpandCache lists;
  lists["sock"] = {{"conn", 0.9f}, {"fd", 0.8f}, {"to", 0.7f}};
  lists["file"] = {{"conn", 0.9f}, {"path name", 0.5f}};
  std::vector<std::string> terms = {"sock", "file", "to"};
  EXPECT_EQ(build_expanded("Sock file to", terms, {"sock", "file"}, lists),
            "Sock file to conn fd path name");
}

TEST(RindexExpand, CacheEmptiesAtItsLimit) {
  TempDir dir;
  auto e = *RandomIndexingEmbedder::open(dir.path());
  ASSERT_TRUE(e->observe(std::vector<std::string>{"alpha beta", "alpha beta"}).ok());
  // A cache file of 4095 entries is loaded whole; one more missing term empties it first.
  ExpandCache big;
  for (int i = 0; i < 4095; ++i) big["t" + std::to_string(i)] = {};
  std::filesystem::create_directories(dir / "sem");
  ASSERT_TRUE(atomic_write(dir / "sem/rindex-v2.expand.json", encode_expand_cache(big)).ok());
  auto e2 = *RandomIndexingEmbedder::open(dir.path());
  ASSERT_TRUE(e2->observe(std::vector<std::string>{"alpha beta", "alpha beta"}).ok());
  EXPECT_EQ(e2->expand_cache_size(), 4095u);
  e2->expand_query("alpha");
  EXPECT_EQ(e2->expand_cache_size(), 1u);
}

TEST(RindexExpand, ObservationEmptiesTheCacheEvery2000Texts) {
  TempDir dir;
  auto e = *RandomIndexingEmbedder::open(dir.path());
  ASSERT_TRUE(e->observe(std::vector<std::string>(2, "alpha beta")).ok());
  e->expand_query("alpha");
  EXPECT_EQ(e->expand_cache_size(), 1u);
  ASSERT_TRUE(e->observe(std::vector<std::string>(1997, "")).ok());  // 1999 in all
  EXPECT_EQ(e->expand_cache_size(), 1u);
  ASSERT_TRUE(e->observe(std::vector<std::string>(1, "")).ok());
  EXPECT_EQ(e->expand_cache_size(), 0u);
}

}  // namespace
}  // namespace korvane::embed
