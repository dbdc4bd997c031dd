/*
 * Tests the .vrhnsw parser and the search of one level. graph_bytes writes the layout by hand, and
 * its optional count override lets the header disagree with the node records. LoadChecks feeds
 * valid and damaged files and compares the exact error text. The search tests use one-dimensional
 * vectors, so each distance is 1 − q × v and easy to trace, and the last test forces the
 * generation to wrap.
 */
#include "embed/hnsw.h"

#include "gtest/gtest.h"
#include "types/bytes.h"

namespace korvane::embed {
namespace {

// A graph file: per node its lists, level 0 first.
std::string graph_bytes(const std::vector<std::vector<std::vector<uint32_t>>>& nodes,
                        uint32_t entry, std::optional<uint32_t> n_override = std::nullopt) {
  std::string b("VRHNSW1", 7);
  b.push_back('\0');
  put_u32_le(b, n_override.value_or(uint32_t(nodes.size())));
  // Fixed header words that header_words() must return.
  put_u32_le(b, 16);
  put_u32_le(b, 200);
  put_u32_le(b, entry);
  for (const auto& levels : nodes) {
    // Each node passed in needs at least one list; its top level is its list count minus one.
    put_u8(b, uint8_t(levels.size() - 1));
    for (const auto& list : levels) {
      put_u32_le(b, uint32_t(list.size()));
      for (uint32_t id : list) put_u32_le(b, id);
    }
  }
  return b;
}

Result<Hnsw> parse(const std::string& b) { return Hnsw::parse(as_bytes(b), "g.vrhnsw"); }

TEST(Hnsw, LoadChecks) {
  std::vector<std::vector<std::vector<uint32_t>>> two = {{{1}}, {{0}}};
  // 65 lists give top level 64, the cap, which loads; one list more gives 65, which is refused.
  std::vector<std::vector<uint32_t>> cap(65);
  std::string ok_two = graph_bytes(two, 1);
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string want;  // empty: loads
  } cases[] = {
      {"two nodes", ok_two, ""},
      {"empty graph, any entry", graph_bytes({}, 99), ""},
      {"short", "VRHNSW1", "g.vrhnsw: corrupt .vrhnsw file"},
      {"magic", "VRHNSW2" + ok_two.substr(7), "bad .vrhnsw magic"},
      {"short header", ok_two.substr(0, 20), "g.vrhnsw: corrupt .vrhnsw file"},
      {"entry", graph_bytes(two, 2), "entry_point out of range"},
      {"level 64", graph_bytes({cap}, 0), ""},
      {"level 65",
       [&] {
         auto c = cap;
         c.emplace_back();
         return graph_bytes({c}, 0);
       }(),
       "level 65 exceeds cap"},
      {"neighbour id", graph_bytes({{{1}}, {{2}}}, 0), "neighbor id out of range"},
      {"cut in list", ok_two.substr(0, ok_two.size() - 2), "g.vrhnsw: corrupt .vrhnsw file"},
      {"trailing byte", ok_two + "x", "trailing bytes in .vrhnsw"},
      {"huge node count", graph_bytes(two, 1, 0xFFFFFFFF), "g.vrhnsw: corrupt .vrhnsw file"},
      {"huge list",
       [&] {
         std::string b = ok_two;
         // Offset 25 is node 0's level-0 count (a 24-byte header plus its level byte); 0x7FFFFFFF
         // ids cannot fit in the bytes that remain.
         store_u32_le(reinterpret_cast<uint8_t*>(b.data()) + 25, 0x7FFFFFFF);
         return b;
       }(),
       "g.vrhnsw: corrupt .vrhnsw file"},
      {"missing level list", graph_bytes({{{1}, {1}}, {{0}}}, 0), "neighbor 1 has no level 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = parse(c.bytes);
    if (c.want.empty()) {
      ASSERT_TRUE(g.ok()) << g.error().to_string();
    } else {
      ASSERT_FALSE(g.ok());
      EXPECT_EQ(g.error().to_string(), c.want);
    }
  }
  auto empty = parse(graph_bytes({}, 99));
  EXPECT_FALSE(empty->entry_point());
  auto top = parse(graph_bytes({cap}, 0));
  EXPECT_EQ(top->top_level(0), 64u);
  EXPECT_EQ(parse(ok_two)->header_words(), std::make_pair(16u, 200u));
  // The message is only the context added by load; to_string would also include the underlying
  // error.
  auto missing = Hnsw::load("/nonexistent/g.vrhnsw");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "read /nonexistent/g.vrhnsw");
}

TEST(Hnsw, SearchLayerGreedyAtEfOneAndTiesByNode) {
  // 1-d unit "vectors": distance is 1 - q × v. Chain 0 - 1 - 2 - 3; node 3 is the best for q = 1.
  std::vector<float> vecs = {-1.0f, 0.0f, 0.5f, 1.0f};
  // At ef 1 from node 0 (distance 2), node 1 (distance 1) replaces it, then node 2 (0.5), then
  // node 3 (0).
  auto g = parse(graph_bytes({{{1}}, {{0, 2}}, {{1, 3}}, {{2}}}, 0));
  ASSERT_TRUE(g.ok());
  HnswVisited visited(4);
  std::vector<float> q = {1.0f};
  auto r = g->search_layer(q, vecs.data(), 0, 1, 0, visited);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].second, 3u);
  auto all = g->search_layer(q, vecs.data(), 0, 10, 0, visited);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].second, 3u);
  EXPECT_EQ(all[3].second, 0u);

  // Greedy: a neighbour no closer than the best so far is not followed at ef 1.
  std::vector<float> flat = {0.5f, 0.5f, 1.0f};
  // Nodes 0 and 1 are both at 0.5; node 1 is not strictly nearer, so it is not expanded and node 2
  // (distance 0) is never reached.
  auto g2 = parse(graph_bytes({{{1}}, {{0, 2}}, {{1}}}, 0));
  auto r2 = g2->search_layer(q, flat.data(), 0, 1, 0, visited);
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_EQ(r2[0].second, 0u);

  // Two nodes at the same distance come back lower id first.
  std::vector<float> tie = {0.0f, 0.5f, 0.5f};
  // Node 2 is listed before node 1, yet node 1 comes first because ties go by id.
  auto g3 = parse(graph_bytes({{{2, 1}}, {{0}}, {{0}}}, 0));
  auto r3 = g3->search_layer(q, tie.data(), 0, 3, 0, visited);
  ASSERT_EQ(r3.size(), 3u);
  EXPECT_EQ(r3[0].second, 1u);
  EXPECT_EQ(r3[1].second, 2u);
}

TEST(Hnsw, GenerationWrapResetsMarks) {
  std::vector<float> vecs = {0.0f, 1.0f};
  auto g = parse(graph_bytes({{{1}}, {{0}}}, 0));
  HnswVisited visited(2);
  // The next search wraps the counter to 0, which zeroes the marks; left at 1 they would equal the
  // restarted generation and hide node 1.
  visited.generation = UINT32_MAX;
  visited.marks = {1, 1};
  std::vector<float> q = {1.0f};
  auto r = g->search_layer(q, vecs.data(), 0, 2, 0, visited);
  EXPECT_EQ(visited.generation, 1u);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].second, 1u);
}

}  // namespace
}  // namespace korvane::embed
