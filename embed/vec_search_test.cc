#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <tuple>

#include "core/file_util.h"
#include "core/parallel.h"
#include "core/temp_dir.h"
#include "embed/dot_kernels.h"
#include "embed/vec_index.h"
#include "embed/vec_search_dot.h"
#include "gtest/gtest.h"

namespace korvane::embed {
namespace {

using Rows = std::vector<std::pair<VecRowMeta, std::vector<float>>>;
const auto kAll = [](uint32_t) { return true; };

std::vector<float> unit(std::mt19937& rng, size_t dim) {
  std::normal_distribution<float> nd;
  std::vector<float> v(dim);
  double norm = 0;
  for (float& x : v) {
    x = nd(rng);
    norm += double(x) * x;
  }
  for (float& x : v) x = float(x / std::sqrt(norm));
  return v;
}

Rows random_rows(size_t n, size_t dim, uint32_t seed, std::vector<std::string> repos = {"r"}) {
  std::mt19937 rng(seed);
  Rows rows;
  for (size_t i = 0; i < n; ++i) {
    VecRowMeta m;
    m.repo = repos[i * repos.size() / n];
    m.path = "f" + std::to_string(i);
    rows.push_back({m, unit(rng, dim)});
  }
  return rows;
}

VecIndex write_and_open(const TempDir& dir, const std::string& name, size_t dim, Rows rows) {
  std::string path = dir / name;
  EXPECT_TRUE(VecIndex::create_segment(path, dim, std::move(rows)).ok());
  auto ix = VecIndex::open_file(path);
  EXPECT_TRUE(ix.ok());
  return std::move(*ix);
}

// The exact top k by score over every qualifying row.
std::vector<ScoredRow> brute(const VecIndex& ix, std::span<const float> q, size_t k,
                             const std::set<uint32_t>& skip) {
  std::vector<ScoredRow> all;
  for (uint32_t r = 0; r < ix.n_rows(); ++r) {
    if (!skip.count(r) && !ix.tombstones().count(r)) all.emplace_back(r, ix.score(q, r));
  }
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  all.resize(std::min(all.size(), k));
  return all;
}

TEST(VecSearch, SmallSegmentsScoreEveryLiveRowExactly) {
  TempDir dir;
  Rows rows = random_rows(100, 64, 1);
  VecIndex ix = write_and_open(dir, "s.vrvec", 64, rows);
  std::mt19937 rng(9);
  std::set<uint32_t> excl = {3, 50, 99};
  for (int t = 0; t < 5; ++t) {
    std::vector<float> q = unit(rng, 64);
    EXPECT_EQ(ix.search_where(q, 10, excl, kAll), brute(ix, q, 10, excl));
  }
  std::vector<float> q = unit(rng, 64);
  EXPECT_TRUE(ix.search_where(q, 0, {}, kAll).empty());
  EXPECT_TRUE(ix.search_where(std::span(q).first(63), 5, {}, kAll).empty());
  EXPECT_TRUE(ix.search_in_repo(std::span(q).first(63), 5, {}, "r").empty());
  // A filter sees only rows not already excluded, and rejects the rest.
  auto odd = ix.search_where(q, 200, {}, [](uint32_t r) { return r % 2 == 1; });
  EXPECT_EQ(odd.size(), 50u);
  for (auto& [r, s] : odd) EXPECT_EQ(r % 2, 1u);
}

TEST(VecSearch, TiesGoToTheLowerRowAndNanRowsAreDropped) {
  TempDir dir;
  Rows rows;
  for (int i = 0; i < 4; ++i) rows.push_back({VecRowMeta{}, {1.0f, 0.0f}});
  rows[2].second = {INFINITY, 0.0f};  // quantised like NaN: scores 0, never NaN
  ::setenv("KORVANE_VEC_F32", "1", 1);
  VecIndex f32 = write_and_open(dir, "f.vrvec", 2, rows);
  ::unsetenv("KORVANE_VEC_F32");
  VecIndex i8 = write_and_open(dir, "i.vrvec", 2, rows);
  std::vector<float> q = {1.0f, 0.0f};
  auto hits = i8.search_where(q, 4, {}, kAll);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].first, 0u);
  EXPECT_EQ(hits[1].first, 1u);
  EXPECT_EQ(hits[2].first, 3u);
  // The float row keeps its infinity: inf × 1 + 0 × 0 is inf, but a query of 0 × inf is NaN.
  std::vector<float> q2 = {0.0f, 1.0f};
  auto f = f32.search_where(q2, 4, {}, kAll);
  EXPECT_EQ(f.size(), 3u);
  for (auto& [r, s] : f) EXPECT_NE(r, 2u);
}

TEST(VecSearch, SameResultsOnOneTwoAndEightThreads) {
  TempDir dir;
  VecIndex ix = write_and_open(dir, "big.vrvec", 32, random_rows(20000, 32, 3));
  std::mt19937 rng(4);
  std::vector<float> q = unit(rng, 32);
  std::set<uint32_t> excl = {1, 2, 3};
  std::vector<std::vector<ScoredRow>> got;
  for (int threads : {1, 2, 8}) {
    parallel::Arena arena(threads);
    arena.execute([&] { got.push_back(ix.search_where(q, 10, excl, kAll)); });
  }
  ASSERT_EQ(got[0].size(), 10u);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0], got[2]);
}

// The prefilter's distance of a row, bit by bit: the sign bits that differ among the components
// where the query is neither 0 nor NaN.
uint32_t reference_distance(const VecIndex& ix, std::span<const float> q, uint32_t r) {
  const uint8_t* row = ix.sign_bytes().data() + size_t(r) * ix.sign_stride();
  uint32_t d = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    const bool row_bit = (row[i / 8] >> (i % 8)) & 1;
    if (q[i] != 0.0f && !std::isnan(q[i]) && row_bit != (q[i] >= 0.0f)) ++d;
  }
  return d;
}

// The prefilter as stated: the keep smallest (distance, row) among the qualifying rows, scored
// exactly, best score first, ties to the lower row.
std::vector<ScoredRow> prefilter_reference(const VecIndex& ix, std::span<const float> q, size_t k,
                                           size_t keep,
                                           const std::function<bool(uint32_t)>& qualifies) {
  std::vector<std::pair<uint32_t, uint32_t>> cands;
  for (uint32_t r = 0; r < ix.n_rows(); ++r) {
    if (qualifies(r)) cands.emplace_back(reference_distance(ix, q, r), r);
  }
  std::sort(cands.begin(), cands.end());
  cands.resize(std::min(cands.size(), keep));
  std::vector<ScoredRow> out;
  for (auto [d, r] : cands) out.emplace_back(r, ix.score(q, r));
  std::sort(out.begin(), out.end(), [](const ScoredRow& a, const ScoredRow& b) {
    int32_t ka = total_order_key(a.second), kb = total_order_key(b.second);
    return ka != kb ? ka > kb : a.first < b.first;
  });
  out.resize(std::min(out.size(), k));
  return out;
}

TEST(VecSearch, PrefilterKeepsTheSmallestDistancesLowerRowsFirst) {
  // Twelve dimensions give Hamming distances 0 … 12 only: most candidates tie on distance, so
  // which rows survive the prefilter is decided by their ids, across blocks and runs.
  TempDir dir;
  // 40000 rows: more than one block of the scan on three threads and more, with or without a
  // filter.
  VecIndex ix = write_and_open(dir, "ties.vrvec", 12, random_rows(40000, 12, 6, {"a", "b", "a"}));
  ASSERT_EQ(ix.repo_runs().size(), 3u);
  std::mt19937 rng(8);
  std::set<uint32_t> excl = {0, 5, 9000, 19999, 39999};
  auto filter = [](uint32_t r) { return r % 7 != 3; };
  for (int t = 0; t < 4; ++t) {
    std::vector<float> q = unit(rng, 12);
    if (t == 3) q[2] = q[7] = 0.0f;  // components that do not count
    for (size_t k : {size_t(1), size_t(40), size_t(400)}) {
      SCOPED_TRACE(k);
      // One row in 16 of the 39995 live ones, or 8 × k, when more than 256.
      const size_t keep = k == 400 ? 3200 : 2500;
      ASSERT_EQ(prefilter_keep(k, ix.n_rows() - excl.size()), keep);
      auto want = prefilter_reference(ix, q, k, keep,
                                      [&](uint32_t r) { return !excl.count(r) && filter(r); });
      for (int threads : {1, 3, 8}) {
        parallel::Arena arena(threads);
        arena.execute([&] { EXPECT_EQ(ix.search_where(q, k, excl, filter), want); });
      }
      // Unfiltered, as a search over several segments asks: the same rows, equal distances
      // decided by the rows' key order.
      std::vector<std::pair<uint32_t, uint32_t>> all;  // (distance, key rank)
      const std::span<const uint32_t> ranks = ix.key_ranks();
      ASSERT_FALSE(ranks.empty());  // "f10" comes before "f2": not in key order
      for (uint32_t r = 0; r < ix.n_rows(); ++r) {
        all.emplace_back(reference_distance(ix, q, r), ranks[r]);
      }
      std::sort(all.begin(), all.end());
      all.resize(keep);
      std::vector<uint32_t> want_rows;
      for (auto [d, rank] : all) {
        want_rows.push_back(uint32_t(std::find(ranks.begin(), ranks.end(), rank) - ranks.begin()));
      }
      std::sort(want_rows.begin(), want_rows.end());
      for (int threads : {1, 3, 8}) {
        parallel::Arena arena(threads);
        arena.execute([&] {
          std::vector<uint32_t> got;
          for (const PrefilterCandidate& c : ix.nearest(q, keep, {}, nullptr, nullptr)) {
            got.push_back(c.row);
          }
          std::sort(got.begin(), got.end());
          EXPECT_EQ(got, want_rows);
        });
      }
      // Repository a holds two thirds of the rows, of which its search keeps one in 16.
      size_t rows_a = 0;
      for (const RepoRun& run : ix.repo_runs()) rows_a += run.repo == "a" ? run.end - run.first : 0;
      ASSERT_GT(prefilter_keep(k, rows_a), 1600u);
      auto in_a = prefilter_reference(ix, q, k, prefilter_keep(k, rows_a), [&](uint32_t r) {
        return !excl.count(r) && ix.metas()[r].repo == "a";
      });
      EXPECT_EQ(ix.search_in_repo(q, k, excl, "a"), in_a);
    }
  }
}

// The forms that write into a caller's buffers answer as those that return vectors: the
// one-block counted selection they take themselves, and every other prefilter they hand on.
TEST(VecSearch, NearestIntoAndRescoreIntoAnswerAsTheVectorForms) {
  TempDir dir;
  VecIndex ix = write_and_open(dir, "n.vrvec", 24, random_rows(900, 24, 5, {"a", "b", "c"}));
  const std::function<bool(uint32_t)> odd = [](uint32_t r) { return r % 2 == 1; };
  const std::string_view repo_b = "b";
  struct Case {
    std::string_view name;
    size_t keep;
    std::set<uint32_t> exclude;
    const std::function<bool(uint32_t)>* filter;
    const std::string_view* in_repo;
  };
  const Case cases[] = {
      {"every row", 256, {}, nullptr, nullptr},
      {"keep beyond the rows", 2000, {}, nullptr, nullptr},
      {"keep nothing", 0, {}, nullptr, nullptr},
      {"rows excluded", 256, {1, 7, 400}, nullptr, nullptr},
      {"filtered", 100, {}, &odd, nullptr},
      {"one repository", 120, {}, nullptr, &repo_b},
  };
  std::mt19937 rng(17);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int t = 0; t < 3; ++t) {
      const std::vector<float> q = unit(rng, 24);
      std::vector<PrefilterCandidate> want = ix.nearest(q, c.keep, c.exclude, c.filter, c.in_repo);
      std::vector<PrefilterCandidate> got(std::min<size_t>(c.keep, ix.n_rows()));
      got.resize(ix.nearest_into(q, c.keep, c.exclude, c.filter, c.in_repo, got));
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(std::tie(got[i].dist, got[i].rank, got[i].row),
                  std::tie(want[i].dist, want[i].rank, want[i].row));
      }
      std::vector<ScoredRow> scored(got.size());
      scored.resize(ix.rescore_into(q, got, scored));
      EXPECT_EQ(scored, ix.rescore(q, want));
    }
  }
}

// Key ids and key ranks against the row order itself, for rows stored in key order and not:
// ids are equal exactly for rows of equal keys (copies of one chunk), ranks put the rows in key
// order, then row order.
TEST(VecSearch, KeyIdsAndRanksFollowTheRowKeys) {
  struct Case {
    std::string_view name;
    bool shuffled;
  };
  const Case cases[] = {{"stored in key order", false}, {"stored out of order", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows;
    std::mt19937 rng(3);
    for (uint32_t i = 0; i < 60; ++i) {
      VecRowMeta m;
      m.repo = i % 5 == 0 ? "b" : "a";
      m.path = "f" + std::to_string(i % 4);
      m.start = i % 6;
      m.end = m.start + 3;
      m.hash[0] = uint8_t(i % 2);  // one hash prefix shared by rows of other keys
      for (uint32_t copy = 0; copy <= i % 2; ++copy) rows.push_back({m, unit(rng, 8)});
    }
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return compare_row_keys(a.first, b.first) < 0; });
    if (c.shuffled) std::shuffle(rows.begin(), rows.end(), std::mt19937(4));
    TempDir dir;
    VecIndex ix = write_and_open(dir, "k.vrvec", 8, rows);
    const uint32_t* ids = ix.key_ids();
    const std::span<const uint32_t> ranks = ix.key_ranks();
    EXPECT_EQ(ranks.empty(), !c.shuffled);
    auto rank = [&](uint32_t r) { return ranks.empty() ? r : ranks[r]; };
    for (uint32_t a = 0; a < ix.n_rows(); ++a) {
      for (uint32_t b = 0; b < ix.n_rows(); ++b) {
        const int cmp = compare_row_keys(ix.metas()[a], ix.metas()[b]);
        ASSERT_EQ(ids[a] == ids[b], cmp == 0) << a << " " << b;
        ASSERT_EQ(rank(a) < rank(b), cmp != 0 ? cmp < 0 : a < b) << a << " " << b;
      }
    }
  }
}

TEST(VecSearch, RepoRunsAndSearchInRepo) {
  TempDir dir;
  Rows rows = random_rows(4, 8, 5);
  const char* repos[] = {"a", "a", "b", "a"};
  for (int i = 0; i < 4; ++i) rows[i].first.repo = repos[i];
  VecIndex ix = write_and_open(dir, "r.vrvec", 8, rows);
  EXPECT_EQ(ix.repo_runs(), (std::vector<RepoRun>{{"a", 0, 2}, {"b", 2, 3}, {"a", 3, 4}}));
  std::vector<float> q = rows[3].second;
  auto a = ix.search_in_repo(q, 10, {}, "a");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].first, 3u);
  EXPECT_EQ(ix.search_in_repo(q, 10, {1}, "a").size(), 2u);
  EXPECT_TRUE(ix.search_in_repo(q, 10, {}, "c").empty());
}

TEST(DotKernels, VectorPathsMatchTheScalarPathBitForBit) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1, 1);
  for (size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 100, 128, 256, 1024, 2048}) {
    SCOPED_TRACE(n);
    std::vector<float> a(n), b(n);
    std::vector<int8_t> c(n);
    std::vector<uint8_t> x(n), y(n);
    for (size_t i = 0; i < n; ++i) {
      a[i] = u(rng);
      b[i] = u(rng);
      c[i] = int8_t(int(rng() % 255) - 127);
      x[i] = uint8_t(rng());
      y[i] = uint8_t(rng());
    }
    float d1 = dot_f32(a.data(), b.data(), n), d2 = dot_f32_scalar(a.data(), b.data(), n);
    EXPECT_EQ(std::memcmp(&d1, &d2, 4), 0);
    float e1 = dot_i8_f32(c.data(), b.data(), n), e2 = dot_i8_f32_scalar(c.data(), b.data(), n);
    EXPECT_EQ(std::memcmp(&e1, &e2, 4), 0);
    EXPECT_EQ(hamming(x.data(), y.data(), n), hamming_scalar(x.data(), y.data(), n));
    // Rows of n bytes one after the other, including the last bytes of the buffer.
    std::vector<uint8_t> rows(3 * n);
    for (uint8_t& b : rows) b = uint8_t(rng());
    uint32_t got[3], want[3];
    hamming_rows(rows.data(), n, x.data(), 3, got);
    hamming_rows_scalar(rows.data(), n, x.data(), 3, want);
    EXPECT_EQ(std::vector<uint32_t>(got, got + 3), std::vector<uint32_t>(want, want + 3));
    hamming_rows_masked(rows.data(), n, x.data(), y.data(), 3, got);
    hamming_rows_masked_scalar(rows.data(), n, x.data(), y.data(), 3, want);
    EXPECT_EQ(std::vector<uint32_t>(got, got + 3), std::vector<uint32_t>(want, want + 3));
    // Rows summed side by side, a full group and a short one, with the next group's rows fetched
    // meanwhile or not, as each alone.
    std::vector<int8_t> codes(2 * kDotRowsAtOnce * n);
    for (int8_t& v : codes) v = int8_t(int(rng() % 255) - 127);
    const int8_t* rows4[kDotRowsAtOnce];
    const int8_t* next4[kDotRowsAtOnce];
    for (size_t r = 0; r < kDotRowsAtOnce; ++r) {
      rows4[r] = codes.data() + r * n;
      next4[r] = codes.data() + (kDotRowsAtOnce + r) * n;
    }
    const int8_t* const* const aheads[] = {nullptr, next4};
    for (const int8_t* const* ahead : aheads) {
      for (size_t count : {kDotRowsAtOnce, kDotRowsAtOnce - 1}) {
        float sums[kDotRowsAtOnce];
        dot_i8_f32_rows(rows4, count, b.data(), n, sums, ahead);
        for (size_t r = 0; r < count; ++r) {
          const float alone = dot_i8_f32_scalar(rows4[r], b.data(), n);
          EXPECT_EQ(std::memcmp(&sums[r], &alone, 4), 0)
              << count << " rows, row " << r << (ahead ? ", fetching ahead" : "");
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvane::embed
