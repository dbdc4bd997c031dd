#include "embed/rindex_plan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "embed/rindex_embedder.h"

namespace korvane::embed {
namespace {

// Texts over a skewed vocabulary: a few common words, many rare ones and identifiers that split,
// so that a small cap drops terms of every count, new ones and ones the model held before.
std::vector<std::string> texts_of(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string t;
    const size_t words = 3 + rng() % 40;
    for (size_t w = 0; w < words; ++w) {
      const uint32_t r = rng() % 100;
      const uint32_t id = r < 60 ? rng() % 30 : r < 90 ? rng() % 600 : rng() % 20000;
      t += (r % 7 == 0 ? "getValue" : "word") + std::to_string(id);
      t += (w % 9 == 8) ? "\n" : " ";
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Observes each observation in parts of `part` texts, counted ahead or not, saving the model
// after the observations listed in `saves`; gives the model file's bytes.
std::string learn(const std::string& dir, size_t cap, bool ahead,
                  const std::vector<std::vector<std::string>>& observations, size_t part,
                  const std::vector<size_t>& saves) {
  auto e = RandomIndexingEmbedder::open_with_cap(dir, cap);
  EXPECT_TRUE(e.ok());
  for (size_t o = 0; o < observations.size(); ++o) {
    std::span<const std::string> all(observations[o]);
    if (ahead) {
      EXPECT_TRUE((*e)->counts_ahead());
      for (size_t at = 0; at < all.size(); at += part) {
        EXPECT_TRUE((*e)->count_part(all.subspan(at, std::min(part, all.size() - at))).ok());
      }
    }
    for (size_t at = 0; at < all.size(); at += part) {
      const size_t n = std::min(part, all.size() - at);
      EXPECT_TRUE((*e)->observe_part(all.subspan(at, n), at + n == all.size()).ok());
    }
    if (std::find(saves.begin(), saves.end(), o) != saves.end()) {
      EXPECT_TRUE((*e)->save_now().ok());
    }
  }
  EXPECT_TRUE((*e)->save_now().ok());
  auto bytes = read_file((*e)->path());
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::string();
}

// The table grows several times over; terms of one tag are told apart by their bytes, the empty
// term included, and the skipped terms, kept alone once the numbers go, are still told apart.
TEST(RindexPlan, TermCountsFindsEveryTermThroughGrowth) {
  auto name = [](uint32_t i) { return i == 0 ? std::string() : "t" + std::to_string(i); };
  auto tag = [](uint32_t i) {
    return i % 3 == 0 ? 7u : uint32_t(fnv1a64("t" + std::to_string(i)));
  };
  constexpr uint32_t kTerms = 5000;
  for (const bool keep_skipped : {true, false}) {
    SCOPED_TRACE(keep_skipped ? "keeping the skipped terms" : "keeping the others");
    TermCounts counts;
    for (uint32_t round = 0; round < 3; ++round) {
      for (uint32_t i = 0; i < kTerms; ++i) {
        if (round == 0 || i % (round + 1) == 0) counts.add(name(i), tag(i));
      }
    }
    ASSERT_EQ(counts.size(), kTerms);
    for (uint32_t i = 0; i < kTerms; ++i) {
      SCOPED_TRACE(i);
      const uint32_t at = counts.find(name(i), tag(i));
      ASSERT_EQ(at, i);  // numbered in the order they came
      EXPECT_EQ(counts.term(at), name(i));
      EXPECT_EQ(counts.count(at), 1u + (i % 2 == 0) + (i % 3 == 0));
      EXPECT_FALSE(counts.skipped(at));
      if (i % 5 == 0) counts.skip(at);
    }
    EXPECT_EQ(counts.find("t5000", tag(5000)), TermCounts::kNone);
    EXPECT_EQ(counts.find("t4", tag(6)), TermCounts::kNone);  // the tag of other terms
    counts.keep_only(keep_skipped);
    EXPECT_EQ(counts.size(), keep_skipped ? kTerms / 5 : kTerms - kTerms / 5);
    for (uint32_t i = 0; i < kTerms; ++i) {
      SCOPED_TRACE(i);
      const uint32_t at = counts.find(name(i), tag(i));
      if ((i % 5 == 0) == keep_skipped) {
        ASSERT_NE(at, TermCounts::kNone);
        EXPECT_EQ(counts.term(at), name(i));
        EXPECT_EQ(counts.skipped(at), keep_skipped);
      } else {
        EXPECT_EQ(at, TermCounts::kNone);
      }
    }
    EXPECT_EQ(counts.find("t4", tag(6)), TermCounts::kNone);
    counts.clear();
    EXPECT_EQ(counts.size(), 0u);
    EXPECT_EQ(counts.find("t1", tag(1)), TermCounts::kNone);
  }
}

TEST(RindexPlan, CountedAheadTheModelFileIsTheSame) {
  const std::vector<std::vector<std::string>> observations = {
      texts_of(1, 300), texts_of(2, 40), texts_of(3, 500), texts_of(4, 1), texts_of(5, 200)};
  struct Case {
    size_t cap;
    size_t part;
    std::vector<size_t> saves;  // a snapshot under the overlay: terms dropped from it, adopted
  };
  const std::vector<Case> cases = {
      {1, 64, {}},         {150, 64, {}}, {150, 1000, {1, 3}}, {2000, 7, {0, 2}},
      {1000000, 128, {2}}, {0, 100, {}},  {20, 64, {}},        {40, 256, {0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cap " + std::to_string(c.cap) + " part " + std::to_string(c.part));
    TempDir plain, counted;
    const std::string want = learn(plain.path(), c.cap, false, observations, c.part, c.saves);
    const std::string got = learn(counted.path(), c.cap, true, observations, c.part, c.saves);
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(want == got) << want.size() << " bytes against " << got.size();
  }
}

TEST(RindexPlan, TheModelStaysWithinItsCapWhileObserving) {
  TempDir dir;
  auto e = RandomIndexingEmbedder::open_with_cap(dir.path(), 100);
  ASSERT_TRUE(e.ok());
  const std::vector<std::string> texts = texts_of(7, 400);
  std::span<const std::string> all(texts);
  ASSERT_TRUE((*e)->count_part(all).ok());
  for (size_t at = 0; at < all.size(); at += 50) {
    ASSERT_TRUE((*e)->observe_part(all.subspan(at, 50), at + 50 == all.size()).ok());
    EXPECT_LE((*e)->with_model([](const Model& m) { return m.vocab.len(); }), 100u);
  }
}

TEST(RindexPlan, AnObservationOtherThanTheCountedOneFails) {
  TempDir dir;
  auto e = RandomIndexingEmbedder::open_with_cap(dir.path(), 50);
  ASSERT_TRUE(e.ok());
  const std::vector<std::string> counted = texts_of(8, 30), observed = texts_of(9, 30);
  ASSERT_TRUE((*e)->count_part(counted).ok());
  Status st = (*e)->observe_part(observed, true);
  EXPECT_FALSE(st.ok());
  // The plan is spent: the next observation learns as usual.
  EXPECT_TRUE((*e)->observe_part(observed, true).ok());
}

}  // namespace
}  // namespace korvane::embed
