#include "embed/vec_set.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <tuple>

#include "core/file_util.h"
#include "core/huge_pages.h"
#include "core/temp_dir.h"
#include "embed/segment_paths.h"
#include "embed/tomb_side.h"
#include "gtest/gtest.h"

namespace korvane::embed {
namespace {

using Rows = std::vector<std::pair<VecRowMeta, std::vector<float>>>;

Rows rows_of(size_t n, std::string repo, float base) {
  Rows rows;
  for (size_t i = 0; i < n; ++i) {
    VecRowMeta m;
    m.repo = repo;
    m.path = repo + std::to_string(i);
    rows.push_back({m, {base + float(i), 1.0f}});
  }
  return rows;
}

void put_graph(const std::string& path, uint32_t nodes) {
  std::string b("VRHNSW1", 7);
  b.push_back('\0');
  put_u32_le(b, nodes);
  put_u32_le(b, 0);
  put_u32_le(b, 0);
  put_u32_le(b, 0);
  for (uint32_t i = 0; i < nodes; ++i) {
    put_u8(b, 0);
    put_u32_le(b, nodes - 1);
    for (uint32_t j = 0; j < nodes; ++j) {
      if (j != i) put_u32_le(b, j);
    }
  }
  ASSERT_TRUE(atomic_write(path, b).ok());
}

TEST(SegmentPaths, ListsBaseThenDeltasInNameOrder) {
  TempDir dir;
  for (const char* f :
       {"m.vrvec", "m.d000000000500000000101.vrvec", "m.d000000000400000000102.vrvec",
        "m.d000000000500000000101.vrvec.tomb", "m.d000000000500000000101.vrvec.tmp",
        "m.d000000000500000000101.stale", "other.d000000000500000000101.vrvec", "m.vrvec.bak",
        "m.d000000000400000000102.vrbm25"}) {
    ASSERT_TRUE(atomic_write(dir / f, "").ok());
  }
  EXPECT_EQ(index::segment_paths(dir.path(), "m"),
            (std::vector<std::string>{dir / "m.vrvec", dir / "m.d000000000400000000102.vrvec",
                                      dir / "m.d000000000500000000101.vrvec"}));
  EXPECT_EQ(bm25::segment_paths(dir.path(), "m"),
            (std::vector<std::string>{dir / "m.d000000000400000000102.vrbm25"}));
  EXPECT_TRUE(index::segment_paths(dir / "none", "m").empty());
}

TEST(VecSet, GlobalIdsRowMetaLiveRowsAndTombstones) {
  TempDir dir;
  ASSERT_TRUE(VecIndex::create_segment(dir / "m.vrvec", 2, rows_of(5, "a", 0)).ok());
  ASSERT_TRUE(VecIndex::create_segment(dir / "m.d1.vrvec", 2, {}).ok());
  ASSERT_TRUE(VecIndex::create_segment(dir / "m.d2.vrvec", 2, rows_of(3, "b", 10)).ok());
  auto set = VecSet::reopen(nullptr, dir.path(), "m");
  ASSERT_TRUE(set.ok()) << set.error().to_string();
  ASSERT_TRUE(set->has_value());
  const VecSet& s = **set;
  EXPECT_EQ(s.segment_start(1), 5u);
  EXPECT_EQ(s.segment_start(2), 5u);
  ASSERT_NE(s.row_meta(5), nullptr);
  EXPECT_EQ(s.row_meta(5)->path, "b0");
  EXPECT_EQ(s.row_meta(8), nullptr);
  EXPECT_EQ(s.row_meta(UINT32_MAX), nullptr);

  ASSERT_TRUE(s.tombstone_on_disk({1, 6, 8, 1000}).ok());
  EXPECT_EQ(*index::read_tomb_side(dir / "m.vrvec"), std::vector<uint32_t>{1});
  EXPECT_EQ(*index::read_tomb_side(dir / "m.d2.vrvec"), std::vector<uint32_t>{1});
  EXPECT_EQ(s.live_rows().size(), 8u);  // this set is unchanged

  auto again = VecSet::reopen(&s, dir.path(), "m");
  ASSERT_TRUE(again.ok());
  const VecSet& t = **again;
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(t.segment(i).get(), s.segment(i).get());
  EXPECT_EQ(t.live_rows(), (std::vector<uint32_t>{0, 2, 3, 4, 5, 7}));
  // Rows already deleted write nothing.
  std::filesystem::remove(dir / "m.vrvec.tomb");
  ASSERT_TRUE(atomic_write(dir / "m.vrvec.tomb", std::string("\1\0\0\0\0\0\0\0\1\0\0\0", 12)).ok());
  auto before = std::filesystem::last_write_time(dir / "m.vrvec.tomb");
  auto third = VecSet::reopen(&t, dir.path(), "m");
  ASSERT_TRUE((*third)->tombstone_on_disk({1}).ok());
  EXPECT_EQ(std::filesystem::last_write_time(dir / "m.vrvec.tomb"), before);

  // Searches: by repository and over all rows, with global ids.
  std::vector<float> q = {1.0f, 0.0f};
  auto hits = t.search(q, 3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].first, 7u);
  auto in_a = t.search_repo(q, 10, "a");
  EXPECT_EQ(in_a.size(), 4u);
  auto only_b = t.search_where(q, 10, [](const VecRowMeta& m) { return m.repo == "b"; });
  EXPECT_EQ(only_b.size(), 2u);
}

TEST(VecSet, AbsentPlanesGraphsAndErrors) {
  TempDir dir;
  auto none = VecSet::reopen(nullptr, dir / "vec", "m");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  put_graph(dir / "m.vrhnsw", 3);
  auto absent = VecIndex::open(dir.path(), "m");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, nullptr);

  ::setenv("KORVANE_VEC_F32", "", 1);
  ASSERT_TRUE(VecIndex::create_segment(dir / "m.vrvec", 2, rows_of(3, "a", 0)).ok());
  ::unsetenv("KORVANE_VEC_F32");
  auto with = VecIndex::open(dir.path(), "m");
  ASSERT_TRUE(with.ok());
  ASSERT_NE((*with)->graph(), nullptr);
  std::vector<float> q = {1.0f, 0.0f};
  auto hits = (*with)->search_where(q, 2, {}, [](uint32_t r) { return r != 2; });
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].first, 1u);

  struct Case {
    std::string_view name;
    uint32_t nodes;
    std::string want;
  } cases[] = {
      {"stale", 4, "stale .vrhnsw (4 nodes, 3 rows)"},
      {"unreadable", 0, "unreadable .vrhnsw (bad .vrhnsw magic)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.nodes) {
      put_graph(dir / "m.vrhnsw", c.nodes);
    } else {
      ASSERT_TRUE(atomic_write(dir / "m.vrhnsw", "VRHNSW2xxxxxxxxxxxxxxxxxxxxxxx").ok());
    }
    testing::internal::CaptureStderr();
    auto ix = VecIndex::open(dir.path(), "m");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ix.ok());
    EXPECT_EQ((*ix)->graph(), nullptr);
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
  }

  ASSERT_TRUE(VecIndex::create_segment(dir / "m.d1.vrvec", 3, rows_of(1, "a", 0)).ok() == false);
  Rows three;
  three.push_back({VecRowMeta{}, {1, 2, 3}});
  ASSERT_TRUE(VecIndex::create_segment(dir / "m.d1.vrvec", 3, three).ok());
  auto bad = VecSet::reopen(nullptr, dir.path(), "m");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "vector segments disagree on dim");
}

// A vector of whole numbers from -most to most: rows drawn so tie in distance and in score.
std::vector<float> small_ints(std::mt19937& rng, size_t dim, int most) {
  std::vector<float> v(dim);
  for (float& x : v) x = float(int(rng() % unsigned(2 * most + 1)) - most);
  return v;
}

// The same live rows give the same answers however they are laid out in segments: in one
// segment or several, in any row order, beside retired rows, or with chunks present twice (an
// old and a new segment while a full embed replaces the plane). Vectors are drawn from a few
// values, and each appears under two paths, so that rows tie in Hamming distance and in score;
// there are more rows than the prefilter keeps.
TEST(VecSet, AnswersDoNotDependOnTheSegmentLayout) {
  constexpr size_t kDim = 16;
  std::mt19937 rng(11);
  Rows live;
  for (uint32_t i = 0; i < 350; ++i) {
    const std::vector<float> v = small_ints(rng, kDim, 3);
    for (uint32_t copy = 0; copy < 2; ++copy) {
      VecRowMeta m;
      m.repo = i % 3 == 0 ? "beta" : "alpha";
      m.path = "src/f" + std::to_string((i * 7 + copy) % 60) + ".rs";
      m.start = i * 10 + copy;
      m.end = m.start + 5;
      m.hash[0] = uint8_t(i);
      m.hash[1] = uint8_t(copy);
      live.push_back({m, v});
    }
  }
  auto shuffled = [&](Rows rows, uint32_t seed) {
    std::shuffle(rows.begin(), rows.end(), std::mt19937(seed));
    return rows;
  };
  auto slice = [](const Rows& rows, size_t lo, size_t hi) {
    return Rows(rows.begin() + ptrdiff_t(lo), rows.begin() + ptrdiff_t(std::min(hi, rows.size())));
  };
  // Rows that an earlier run wrote and a later one retired: same places, other content.
  Rows stale = slice(shuffled(live, 5), 0, 120);
  for (auto& [m, v] : stale) {
    m.hash[2] = 1;
    for (float& x : v) x = -x;
  }
  using Layout = std::function<void(const std::string& dir)>;
  auto write = [](const std::string& path, Rows rows) {
    ASSERT_TRUE(VecIndex::create_segment(path, kDim, std::move(rows)).ok());
  };
  // A call's buffers lie on the thread's scratch page; with no room there (or room for a few
  // of them), they are on the heap and answer the same.
  constexpr size_t kWholePage = SIZE_MAX;
  struct Case {
    std::string_view name;
    Layout lay;
    size_t scratch_left = kWholePage;
  } cases[] = {
      {"one segment", [&](const std::string& d) { write(d + "/m.vrvec", live); }},
      {"one segment, no scratch room", [&](const std::string& d) { write(d + "/m.vrvec", live); },
       0},
      {"one segment, scratch room for some buffers",
       [&](const std::string& d) { write(d + "/m.vrvec", live); }, 6000},
      {"one segment, shuffled",
       [&](const std::string& d) { write(d + "/m.vrvec", shuffled(live, 1)); }},
      {"three segments",
       [&](const std::string& d) {
         Rows r = shuffled(live, 2);
         write(d + "/m.vrvec", slice(r, 0, 300));
         write(d + "/m.d1.vrvec", slice(r, 300, 550));
         write(d + "/m.d2.vrvec", slice(r, 550, r.size()));
       }},
      {"beside retired rows",
       [&](const std::string& d) {
         Rows r = shuffled(live, 3);
         Rows base = stale;
         base.insert(base.end(), r.begin(), r.begin() + 400);
         write(d + "/m.vrvec", base);
         std::set<uint32_t> retired;
         for (uint32_t i = 0; i < stale.size(); ++i) retired.insert(i);
         ASSERT_TRUE(index::write_tomb_side(d + "/m.vrvec", retired).ok());
         write(d + "/m.d1.vrvec", slice(r, 400, r.size()));
       }},
      {"chunks in two segments",
       [&](const std::string& d) {
         write(d + "/m.vrvec", shuffled(live, 4));
         write(d + "/m.d1.vrvec", slice(live, 100, 500));
       }},
  };

  using Answer = std::vector<std::tuple<std::string, std::string, uint32_t, float>>;
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 4; ++i) {
    std::vector<float> q(kDim);
    for (float& x : q) x = float(int(rng() % 7) - 3) + 0.5f;
    queries.push_back(q);
  }
  // Every answer of a layout: per query and k, over all rows, one repository and a filter.
  auto answers_of = [&](const VecSet& set) {
    std::vector<Answer> out;
    for (const auto& q : queries) {
      for (size_t k : {1, 10, 40}) {
        for (const auto& rows :
             {set.search(q, k), set.search_repo(q, k, "beta"),
              set.search_where(q, k, [](const VecRowMeta& m) { return m.path < "src/f3"; })}) {
          Answer a;
          for (auto [g, score] : rows) {
            const VecRowMeta* m = set.row_meta(g);
            a.emplace_back(m->repo, m->path, m->start, score);
          }
          EXPECT_EQ(a.size(), k);
          out.push_back(std::move(a));
        }
      }
    }
    return out;
  };
  std::vector<Answer> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.lay(dir.path());
    auto set = VecSet::reopen(nullptr, dir.path(), "m");
    ASSERT_TRUE(set.ok() && set->has_value());
    ScratchFrame outer;
    if (c.scratch_left != kWholePage) {
      ASSERT_EQ(outer.take<uint8_t>(kHugePageBytes - c.scratch_left).size(),
                kHugePageBytes - c.scratch_left);
    }
    std::vector<Answer> got = answers_of(**set);
    if (first.empty()) {
      first = got;
      continue;
    }
    ASSERT_EQ(got.size(), first.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], first[i]) << "answer " << i;
  }
}

// A segment small enough for the prefilter to keep every row answers the best rows exactly:
// score descending, equal scores by key, a chunk stored more than once answered once, also when
// the copies fill the first k places.
TEST(VecSet, OneSegmentAnswersEachKeyOnceInScoreThenKeyOrder) {
  constexpr size_t kDim = 8;
  std::mt19937 rng(21);
  Rows rows;
  for (uint32_t i = 0; i < 70; ++i) {
    const std::vector<float> v = small_ints(rng, kDim, 2);
    VecRowMeta m;
    m.repo = i % 4 == 0 ? "b" : "a";
    m.path = "f" + std::to_string(i % 9);
    m.start = i;
    m.hash[0] = uint8_t(i % 3);  // rows of one hash with other keys
    for (uint32_t copy = 0; copy <= i % 3; ++copy) rows.push_back({m, v});
  }
  std::shuffle(rows.begin(), rows.end(), std::mt19937(2));
  TempDir dir;
  ASSERT_TRUE(VecIndex::create_segment(dir.path() + "/m.vrvec", kDim, rows).ok());
  auto set = VecSet::reopen(nullptr, dir.path(), "m");
  ASSERT_TRUE(set.ok() && set->has_value());
  const VecIndex& seg = *(*set)->segment(0);
  ASSERT_LE(seg.n_rows(), 256u);
  for (int t = 0; t < 4; ++t) {
    std::vector<float> q(kDim);
    for (float& x : q) x = float(int(rng() % 5) - 2) + 0.25f;
    std::vector<ScoredRow> all;
    for (uint32_t r = 0; r < seg.n_rows(); ++r) all.emplace_back(r, seg.score(q, r));
    std::sort(all.begin(), all.end(), [&](const ScoredRow& a, const ScoredRow& b) {
      if (a.second != b.second) return a.second > b.second;
      int c = compare_row_keys(seg.metas()[a.first], seg.metas()[b.first]);
      return c != 0 ? c < 0 : a.first < b.first;
    });
    std::vector<ScoredRow> distinct;
    for (const ScoredRow& r : all) {
      bool seen = false;
      for (const ScoredRow& d : distinct) {
        seen = seen || seg.metas()[d.first] == seg.metas()[r.first];
      }
      if (!seen) distinct.push_back(r);
    }
    ASSERT_EQ(distinct.size(), 70u);
    for (size_t k : {1, 10, 40, 70, 100}) {
      SCOPED_TRACE(k);
      std::vector<ScoredRow> want(distinct.begin(),
                                  distinct.begin() + ptrdiff_t(std::min<size_t>(k, 70)));
      EXPECT_EQ((*set)->search(q, k), want);
    }
  }
}

}  // namespace
}  // namespace korvane::embed

namespace korvane::embed {
namespace {

// Segments whose rows a server holds in its own memory answer every search and row read as
// mapped ones do, also once a new segment and deleted rows join them; the bytes held are counted
// and given back with the segments, and the cap is kept.
void held_rows_answer_as_mapped_ones(size_t dim, size_t first_rows) {
  std::mt19937 rng(5);
  auto random_rows = [&](size_t n, const std::string& tag) {
    Rows rows;
    for (size_t i = 0; i < n; ++i) {
      std::vector<float> v(dim);
      for (float& x : v) x = float(int(rng() % 9) - 4) * 0.25f;
      VecRowMeta m;
      m.repo = i % 4 == 0 ? "beta" : "alpha";
      m.path = tag + std::to_string(i);
      m.start = uint32_t(i);
      rows.push_back({m, v});
    }
    return rows;
  };
  TempDir dir;
  ASSERT_TRUE(VecIndex::create_segment(dir / "m.vrvec", dim, random_rows(first_rows, "a")).ok());
  ASSERT_TRUE(VecIndex::create_segment(dir / "m.d1.vrvec", dim, random_rows(300, "b")).ok());
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 6; ++i) {
    std::vector<float> q(dim);
    for (float& x : q) x = float(int(rng() % 11) - 5);
    queries.push_back(q);
  }
  auto answers = [&](const VecSet& s) {
    std::vector<std::vector<ScoredRow>> out;
    for (const std::vector<float>& q : queries) {
      for (size_t k : {1, 10, 100}) {
        out.push_back(s.search(q, k));
        out.push_back(s.search_repo(q, k, "beta"));
        out.push_back(s.search_where(q, k, [](const VecRowMeta& m) { return m.start % 3 != 0; }));
      }
    }
    for (size_t i = 0; i < s.segment_count(); ++i) {
      for (uint32_t r : {0u, 7u, 199u}) {
        const std::vector<float> v = s.segment(i)->row_vector(r);
        std::vector<ScoredRow> row;
        for (size_t c = 0; c < v.size(); ++c) row.emplace_back(uint32_t(c), v[c]);
        out.push_back(row);
      }
    }
    return out;
  };
  const uint64_t held_before = VecIndex::held_row_bytes();
  {
    auto held = VecSet::reopen(nullptr, dir.path(), "m");
    ASSERT_TRUE(held.ok() && held->has_value());
    uint64_t need = 0;
    for (size_t i = 0; i < (*held)->segment_count(); ++i) {
      need += (*held)->segment(i)->row_bytes();
      // Over the cap nothing is copied.
      EXPECT_FALSE((*held)->segment(i)->hold_rows_in_memory(held_before));
      EXPECT_TRUE((*held)->segment(i)->hold_rows_in_memory(UINT64_MAX));
      EXPECT_TRUE((*held)->segment(i)->hold_rows_in_memory(0));  // held already
    }
    EXPECT_EQ(VecIndex::held_row_bytes(), held_before + need);
    auto mapped = VecSet::reopen(nullptr, dir.path(), "m");
    ASSERT_TRUE(mapped.ok() && mapped->has_value());
    EXPECT_EQ(answers(**held), answers(**mapped));

    // A new segment and deleted rows: the held segments are shared by the reopened set.
    ASSERT_TRUE(VecIndex::create_segment(dir / "m.d2.vrvec", dim, random_rows(200, "c")).ok());
    ASSERT_TRUE((*held)->tombstone_on_disk({3, 501, 650}).ok());
    auto again = VecSet::reopen(&**held, dir.path(), "m");
    ASSERT_TRUE(again.ok() && again->has_value());
    EXPECT_EQ((*again)->segment(0).get(), (*held)->segment(0).get());
    auto fresh = VecSet::reopen(nullptr, dir.path(), "m");
    ASSERT_TRUE(fresh.ok() && fresh->has_value());
    EXPECT_EQ(answers(**again), answers(**fresh));
    EXPECT_NE(answers(**again), answers(**held));
  }
  EXPECT_EQ(VecIndex::held_row_bytes(), held_before);
}

// Planes whose best rows the sign bits alone rank far down, as on the random-indexing embedder's
// vectors: most components of a query and of many rows are exactly 0, and a zero's sign bit is
// that of a positive value. Every search of a small k answers the exact best rows (every row
// scored), in one segment and in two.
struct SparsePlane {
  Rows rows;
  std::vector<float> query;
};

std::vector<float> normalised(std::vector<float> v) {
  double norm = 0;
  for (float x : v) norm += double(x) * x;
  for (float& x : v) x = float(x / std::sqrt(norm));
  return v;
}

// `heavy` components of the query weigh 1, `light` ones 0.05, the rest are 0.
// - best: five rows that follow the heavy components strongly and oppose `best_flips` light ones;
// - decoys: rows of `decoy_shape` (below) that cannot score well;
// - the rest: random dense rows.
enum class DecoyShape {
  kZerosWhereTheQueryIsZero,  // 0 except a few positive components off the query's support
  kAgreeingFaintly,           // the query's signs on its support, faint; dense elsewhere
};
SparsePlane sparse_plane(size_t n, size_t decoys, DecoyShape shape, size_t best_flips) {
  constexpr size_t kDim = 128, kHeavy = 2, kLight = 14;
  std::mt19937 rng(31);
  std::normal_distribution<float> nd;
  SparsePlane p;
  p.query.assign(kDim, 0.0f);
  std::vector<size_t> support;  // spread over the components, heavy ones first
  for (size_t j = 0; j < kHeavy + kLight; ++j) support.push_back(j * 7 + 3);
  for (size_t j = 0; j < support.size(); ++j) {
    const float sign = j % 3 == 1 ? -1.0f : 1.0f;
    p.query[support[j]] = sign * (j < kHeavy ? 1.0f : 0.05f);
  }
  auto on_support = [&](size_t d) {
    return std::find(support.begin(), support.end(), d) != support.end();
  };
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v(kDim, 0.0f);
    if (i % (n / 5) == n / 10) {  // a best row, spread over the plane
      for (float& x : v) x = 0.05f * nd(rng);
      for (size_t j = 0; j < support.size(); ++j) {
        const float q = p.query[support[j]];
        v[support[j]] =
            j < kHeavy ? q * (2.0f + 0.1f * float(i % 7)) : (j < kHeavy + best_flips ? -q : q);
      }
    } else if (i % (n / decoys) == 0) {
      if (shape == DecoyShape::kZerosWhereTheQueryIsZero) {
        for (size_t d = 1 + i % 5; d < kDim; d += 9) {
          if (!on_support(d)) v[d] = 1.0f;
        }
      } else {
        for (float& x : v) x = nd(rng);
        for (size_t d : support) v[d] = p.query[d] > 0 ? 0.001f : -0.001f;
      }
    } else {
      for (float& x : v) x = nd(rng);
    }
    VecRowMeta m;
    m.repo = "r";
    m.path = "f" + std::to_string(i);
    p.rows.push_back({m, normalised(v)});
  }
  return p;
}

TEST(VecSet, SparseQueriesFindTheExactBestRows) {
  struct Case {
    std::string_view name;
    SparsePlane plane;
  };
  const Case cases[] = {
      // The zeros of the query sign as positives: decoys of zeros share them all.
      {"query zeros", sparse_plane(3000, 600, DecoyShape::kZerosWhereTheQueryIsZero, 0)},
      // Decoys agree in sign wherever the query is not 0, more of them than 256 and 8 × k: only a
      // number kept that grows with the rows reaches the best rows, which differ in two signs.
      {"faint agreement", sparse_plane(8192, 400, DecoyShape::kAgreeingFaintly, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rows& rows = c.plane.rows;
    const std::vector<float>& q = c.plane.query;
    for (size_t parts : {1, 2}) {
      SCOPED_TRACE(parts);
      TempDir dir;
      const size_t cut = parts == 1 ? rows.size() : rows.size() / 3;
      ASSERT_TRUE(VecIndex::create_segment(dir / "m.vrvec", q.size(),
                                           Rows(rows.begin(), rows.begin() + ptrdiff_t(cut)))
                      .ok());
      if (parts == 2) {
        ASSERT_TRUE(VecIndex::create_segment(dir / "m.d1.vrvec", q.size(),
                                             Rows(rows.begin() + ptrdiff_t(cut), rows.end()))
                        .ok());
      }
      auto set = VecSet::reopen(nullptr, dir.path(), "m");
      ASSERT_TRUE(set.ok() && set->has_value());
      const VecSet& s = **set;
      // Every row scored; the plane's paths are distinct and its best scores too.
      std::vector<ScoredRow> exact;
      for (size_t i = 0; i < s.segment_count(); ++i) {
        for (uint32_t r = 0; r < s.segment_rows(i); ++r) {
          exact.emplace_back(s.segment_start(i) + r, s.segment(i)->score(q, r));
        }
      }
      std::sort(exact.begin(), exact.end(),
                [](const ScoredRow& a, const ScoredRow& b) { return a.second > b.second; });
      ASSERT_GT(exact[4].second, exact[5].second);
      for (size_t k : {1, 5}) {
        SCOPED_TRACE(k);
        const std::vector<ScoredRow> want(exact.begin(), exact.begin() + ptrdiff_t(k));
        EXPECT_EQ(s.search(q, k), want);
        EXPECT_EQ(s.search_repo(q, k, "r"), want);
        EXPECT_EQ(s.search_where(q, k, [](const VecRowMeta&) { return true; }), want);
        if (parts == 1) {
          const VecIndex& seg = *s.segment(0);
          EXPECT_EQ(seg.search_where(q, k, {}, [](uint32_t) { return true; }), want);
          EXPECT_EQ(seg.search_in_repo(q, k, {}, "r"), want);
        }
      }
    }
  }
}

TEST(VecSet, RowsHeldInMemoryAnswerAsMappedOnes) {
  struct Case {
    std::string_view name;
    size_t dim, rows;
  };
  // The large segment's copy (3.9 MiB) is held on two 2 MiB pages, the others on the heap.
  for (const Case& c : {Case{"small segments", 24, 500}, Case{"huge-page copy", 1024, 3500}}) {
    SCOPED_TRACE(c.name);
    held_rows_answer_as_mapped_ones(c.dim, c.rows);
  }
}

}  // namespace
}  // namespace korvane::embed
