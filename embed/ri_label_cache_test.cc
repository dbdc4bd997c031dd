#include "embed/ri_label_cache.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/huge_pages.h"

namespace korvane::embed {
namespace {

struct Case {
  std::string_view name;
  size_t term_bytes;  // length of each term
  bool same_hash;     // every term put with one hash
};
const Case kCases[] = {
    {"short terms, full by count", 6, false},
    {"long terms, full by bytes", 1000, false},
    {"one hash for all", 9, true},
};

// Every term put is given back with its own label until the cache empties itself, then none of
// those before; terms of equal hash (forced here) and of every length stay apart. `huge`: the
// table lies on a 2 MiB page.
void fill_until_empty(bool huge) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LabelCache cache;
    std::vector<std::string> terms;
    auto hash_of = [&](size_t i) { return c.same_hash ? uint64_t(42) : uint64_t(i) * 7919 + 1; };
    // Until the first emptying: each term put is found, with its label, and the ones before it.
    size_t i = 0;
    for (;; ++i) {
      std::string term = std::to_string(i);
      term.resize(c.term_bytes, char('a' + i % 26));
      const Label want = compute_label(term);
      ASSERT_FALSE(cache.get(term, hash_of(i))) << i;
      const size_t before = cache.size();
      cache.put(term, hash_of(i), want);
      if (i == 0) {
        ASSERT_EQ(cache.on_huge_pages(), huge);
      }
      if (cache.size() != before + 1) {
        EXPECT_EQ(cache.size(), 1u);  // emptied, then this term
        EXPECT_EQ(cache.get(term, hash_of(i)), want);
        break;
      }
      terms.push_back(std::move(term));
      if (c.same_hash && i == 300) break;  // a long probe chain is enough
    }
    if (c.same_hash) {
      for (size_t k = 0; k < terms.size(); ++k) {
        ASSERT_EQ(cache.get(terms[k], hash_of(k)), compute_label(terms[k])) << k;
      }
      EXPECT_FALSE(cache.get("absent", 42));
      continue;
    }
    EXPECT_EQ(terms.size(), c.term_bytes * LabelCache::kEntries > LabelCache::kTermBytes
                                ? LabelCache::kTermBytes / c.term_bytes
                                : LabelCache::kEntries);
    for (size_t k = 0; k < terms.size(); ++k) EXPECT_FALSE(cache.get(terms[k], hash_of(k))) << k;
  }
}

TEST(LabelCache, GivesBackEachTermsLabelUntilItEmptiesWhole) {
  // Another test of this binary may have moved the tables onto huge pages already.
  LabelCache probe;
  probe.put("probe", 1, compute_label("probe"));
  fill_until_empty(probe.on_huge_pages());
}

// From use_huge_pages_from_now on, a table mapped before starts again on a 2 MiB page at its next
// put (the labels it held are computed again), and every table there answers as on 4 KiB pages.
TEST(LabelCache, TablesOnAHugePageAnswerAsOnSmallOnes) {
  // Only a long-lived process (a server) asks for huge pages at all.
  set_huge_pages_wanted(true);
  LabelCache before;
  for (int i = 0; i < 100; ++i) {
    const std::string term = "t" + std::to_string(i);
    before.put(term, uint64_t(i) + 1, compute_label(term));
  }
  const bool moved = !before.on_huge_pages();  // another test of this binary may have asked
  LabelCache::use_huge_pages_from_now();
  EXPECT_EQ(before.get("t7", 8), compute_label("t7"));  // still there until the next put
  before.put("after", 1000, compute_label("after"));
  EXPECT_TRUE(before.on_huge_pages());
  EXPECT_EQ(before.size(), moved ? 1u : 101u);
  EXPECT_EQ(before.get("t7", 8), moved ? std::nullopt : std::optional(compute_label("t7")));
  EXPECT_EQ(before.get("after", 1000), compute_label("after"));
  fill_until_empty(true);
}

TEST(LabelCache, EmptyAndOversizedTerms) {
  LabelCache cache;
  EXPECT_FALSE(cache.get("", 1));  // nothing mapped yet
  cache.put("", 1, compute_label(""));
  EXPECT_EQ(cache.get("", 1), compute_label(""));
  const std::string huge(LabelCache::kTermBytes + 1, 'x');
  cache.put(huge, 2, compute_label("x"));
  EXPECT_FALSE(cache.get(huge, 2));
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace korvane::embed
