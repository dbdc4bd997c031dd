#include "embed/rindex_observe.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <string>
#include <vector>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "embed/rindex_embedder.h"

namespace korvane::embed {
namespace {

std::vector<Comp> comps_of(const Model& m, std::string_view term) {
  auto e = m.vocab.get(term);
  if (!e) return {};
  return {e->comps.begin(), e->comps.end()};
}

TEST(RindexObserve, GoldenAlphaBeta) {
  Model m;
  std::vector<TextUpdate> ups;
  ups.push_back(compute_update("alpha beta"));
  EXPECT_EQ(ups[0].terms, (std::vector<std::string>{"alpha", "beta", "alpha beta"}));
  EXPECT_EQ(ups[0].shards, (std::vector<uint16_t>{11, 7, 3}));
  m.apply_batch(std::move(ups));
  // Computed once from labels and permutations made with Debian's b3sum.
  const std::vector<Comp> alpha = {{7, 0.5f},    {651, -0.5f},  {896, -0.5f}, {1137, 0.5f},
                                   {1545, 0.5f}, {1633, -0.5f}, {1664, 0.5f}, {1975, -0.5f}};
  EXPECT_EQ(m.vocab.get("alpha")->count, 1u);
  EXPECT_EQ(comps_of(m, "alpha"), alpha);
  EXPECT_EQ(comps_of(m, "alpha beta"), alpha);
  const std::vector<Comp> beta = {{134, -0.5f},  {141, -0.5f},  {187, -0.5f},  {293, -0.5f},
                                  {311, -0.5f},  {403, 0.5f},   {535, 0.5f},   {588, -0.5f},
                                  {925, -0.5f},  {1092, 0.5f},  {1148, 0.5f},  {1237, -0.5f},
                                  {1280, -0.5f}, {1671, -0.5f}, {1941, -0.5f}, {2017, -0.5f}};
  EXPECT_EQ(comps_of(m, "beta"), beta);
  EXPECT_EQ(m.vocab.len(), 3u);
}

TEST(RindexObserve, ComputeUpdateEdges) {
  EXPECT_TRUE(compute_update("").terms.empty());
  EXPECT_TRUE(compute_update("-- ;; ").terms.empty());
  TextUpdate one = compute_update("hello");
  ASSERT_EQ(one.terms, std::vector<std::string>{"hello"});
  EXPECT_TRUE(one.updates[0].empty());
  // A repeated term is one element holding the contexts of every occurrence.
  TextUpdate rep = compute_update("foo bar foo");
  EXPECT_EQ(rep.terms, (std::vector<std::string>{"foo", "bar", "foo bar", "bar foo"}));
  for (const auto& u : rep.updates) {
    for (size_t i = 1; i < u.size(); ++i) ASSERT_LT(u[i - 1].dim, u[i].dim);
  }
}

TEST(RindexObserve, ApplyTermCountsMergesCancelsAndCaps) {
  EntryMap map;
  TermSet removed;
  size_t fresh = 0;
  apply_term(map, removed, nullptr, "t", {}, fresh);
  EXPECT_EQ(map["t"].count, 1u);
  EXPECT_TRUE(map["t"].comps.empty());
  EXPECT_EQ(fresh, 1u);
  apply_term(map, removed, nullptr, "t", {{3, 1.0f}, {9, 0.5f}}, fresh);
  apply_term(map, removed, nullptr, "t", {{1, 2.0f}, {3, -1.0f}}, fresh);
  EXPECT_EQ(map["t"].count, 3u);
  EXPECT_EQ(map["t"].comps, (std::vector<Comp>{{1, 2.0f}, {9, 0.5f}}));  // 3 cancelled
  EXPECT_EQ(fresh, 1u);
  // 129 components of equal magnitude: the highest dim goes.
  std::vector<Comp> many;
  for (uint32_t d = 0; d < 129; ++d) many.push_back({d, (d % 2) ? -1.0f : 1.0f});
  apply_term(map, removed, nullptr, "u", many, fresh);
  ASSERT_EQ(map["u"].comps.size(), 128u);
  EXPECT_EQ(map["u"].comps.back().dim, 127u);
  // Larger magnitudes win over smaller dims.
  many[128].value = 3.0f;
  apply_term(map, removed, nullptr, "v", many, fresh);
  EXPECT_EQ(map["v"].comps.back(), (Comp{128, 3.0f}));
  EXPECT_EQ(map["v"].comps[126].dim, 126u);
}

TEST(RindexObserve, EnforceCapDropsFewestCountsThenTerm) {
  Model m;
  m.cap = 2;
  std::vector<TextUpdate> ups;
  for (int i = 0; i < 5; ++i) ups.push_back(compute_update("alpha"));
  ups.push_back(compute_update("gamma"));
  ups.push_back(compute_update("beta"));
  m.apply_batch(std::move(ups));
  m.enforce_cap();
  EXPECT_EQ(m.vocab.len(), 2u);
  EXPECT_TRUE(m.vocab.get("alpha"));
  EXPECT_TRUE(m.vocab.get("gamma"));
  EXPECT_FALSE(m.vocab.get("beta"));
}

TEST(RindexObserve, CapHidesSnapshotTermsUntilObservedAgain) {
  TempDir dir;
  Model m;
  std::vector<TextUpdate> ups;
  ups.push_back(compute_update("alpha beta"));
  ups.push_back(compute_update("alpha"));
  m.apply_batch(std::move(ups));
  ASSERT_TRUE(m.save_snapshot(dir / "m.rimodel").ok());
  m.cap = 2;  // alpha 2, beta 1, "alpha beta" 1
  m.enforce_cap();
  EXPECT_EQ(m.vocab.len(), 2u);
  EXPECT_FALSE(m.vocab.get("alpha beta"));
  EXPECT_TRUE(m.vocab.removed.contains("alpha beta"));
  m.cap = 10;
  std::vector<TextUpdate> again;
  again.push_back(compute_update("alpha beta"));
  m.apply_batch(std::move(again));
  EXPECT_EQ(m.vocab.get("alpha beta")->count, 1u);  // starts afresh, not from the snapshot
  EXPECT_EQ(m.vocab.get("alpha")->count, 3u);       // copied from the snapshot, then counted
  EXPECT_EQ(m.vocab.len(), 3u);
}

TEST(RindexObserve, ObserveTwiceDoublesAndCountsTexts) {
  TempDir dir;
  auto e = *RandomIndexingEmbedder::open(dir.path());
  ASSERT_TRUE(e->observe(std::vector<std::string>{"parseXMLRequest reads the body"}).ok());
  auto first = e->with_model([](const Model& m) {
    return std::vector<Comp>(m.vocab.get("xml")->comps.begin(), m.vocab.get("xml")->comps.end());
  });
  ASSERT_TRUE(e->observe(std::vector<std::string>{"parseXMLRequest reads the body", "!!"}).ok());
  e->with_model([&](const Model& m) {
    EXPECT_EQ(m.texts, 3u);
    auto x = m.vocab.get("xml");
    EXPECT_EQ(x->count, 2u);
    ASSERT_EQ(x->comps.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) {
      EXPECT_EQ(x->comps[i].dim, first[i].dim);
      EXPECT_EQ(x->comps[i].value, first[i].value * 2.0f);
    }
  });
  EXPECT_EQ(*e->texts_seen(), 3u);
}

// Sums in a fixed order: one worker or eight give the same bits.
TEST(RindexObserve, SameResultsWithOneAndEightThreads) {
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i) {
    texts.push_back("int read_block" + std::to_string(i % 37) +
                    "(struct device *dev, size_t n) {\n" + "  return dev->ops->read(dev, buf" +
                    std::to_string(i % 11) + ", n);\n}");
  }
  auto run = [&](int threads) {
    TempDir dir;
    auto e = *RandomIndexingEmbedder::open(dir.path());
    std::vector<Vector> vecs;
    tbb::task_arena arena(threads);
    arena.execute([&] {
      EXPECT_TRUE(e->observe(texts).ok());
      vecs = *e->embed(std::span<const std::string>(texts.data(), 50));
    });
    EXPECT_TRUE(e->save_now().ok());
    return std::make_pair(vecs, *read_file(e->path()));
  };
  auto a = run(1);
  auto b = run(8);
  EXPECT_EQ(a.first, b.first);
  EXPECT_EQ(a.second, b.second);
}

}  // namespace
}  // namespace korvane::embed
