#include "embed/vec_set.h"

#include <filesystem>

#include "core/file_util.h"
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
  EXPECT_EQ(index::read_tomb_side(dir / "m.vrvec"), std::vector<uint32_t>{1});
  EXPECT_EQ(index::read_tomb_side(dir / "m.d2.vrvec"), std::vector<uint32_t>{1});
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

}  // namespace
}  // namespace korvane::embed
