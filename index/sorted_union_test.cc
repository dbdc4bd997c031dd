/*
 * Checks append_sorted_union and sorted_union against a reference that concatenates, sorts and
 * drops duplicates, on fixed cases and on random lists.
 */
#include "index/sorted_union.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>

namespace korvane::index {
namespace {

using List = std::vector<uint32_t>;

// Concatenated, sorted, duplicates dropped.
List naive_union(const std::vector<List>& lists) {
  // The reference result that the merge must equal for every input.
  List all;
  for (const List& l : lists) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

List merged(const std::vector<List>& lists, List out = {}) {
  // The spans view the lists without copying them, which is the form append_sorted_union takes.
  std::vector<std::span<const uint32_t>> views(lists.begin(), lists.end());
  append_sorted_union<uint32_t>(views, out);
  return out;
}

TEST(SortedUnion, MatchesConcatenateSortUnique) {
  struct Case {
    std::string_view name;
    std::vector<List> lists;
  };
  // The cases reach each path of the merge: no live list, one, two, and several. Eight lists with
  // two empty leave six live lists, which merge to three, then to two, before the last merge.
  const Case cases[] = {
      {"no lists", {}},
      {"only empty lists", {{}, {}, {}}},
      {"one list", {{1, 4, 9}}},
      {"one list among empty ones", {{}, {2, 3}, {}}},
      {"two disjoint", {{1, 3, 5}, {2, 4, 6}}},
      {"two equal", {{1, 2, 3}, {1, 2, 3}}},
      {"three, shared elements", {{0, 5, 10}, {5, 6}, {0, 10, 11}}},
      {"eight case variants, some empty",
       {{1, 7}, {}, {2, 7, 30}, {7}, {}, {0, 1, 2, 3}, {30, 31}, {100}}},
      {"five, one long", {{4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {9}, {0}, {5, 10}}},
      {"extremes", {{0, 0xffffffffu}, {0xfffffffeu}, {0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merged(c.lists), naive_union(c.lists));
    EXPECT_EQ(sorted_union(c.lists), naive_union(c.lists));
  }
}

TEST(SortedUnion, AppendsAfterWhatTheOutputHolds) {
  // The per-shard unions of a gram's variants are appended shard after shard.
  EXPECT_EQ(merged({{3, 8}, {1, 8}, {2}}, List{100, 200}), (List{100, 200, 1, 2, 3, 8}));
}

TEST(SortedUnion, RandomListsMatchNaiveUnion) {
  // A fixed seed keeps the rounds the same from one run to the next.
  std::mt19937 rng(27);
  for (int round = 0; round < 200; ++round) {
    std::vector<List> lists(rng() % 10);
    for (List& l : lists) {
      const uint32_t n = rng() % 40, span = 1 + rng() % 200;
      for (uint32_t i = 0; i < n; ++i) l.push_back(rng() % span);
      std::sort(l.begin(), l.end());
      // Sorting and then dropping duplicates make each list meet the merge's precondition.
      l.erase(std::unique(l.begin(), l.end()), l.end());
    }
    ASSERT_EQ(merged(lists), naive_union(lists)) << "round " << round;
  }
}

}  // namespace
}  // namespace korvane::index
