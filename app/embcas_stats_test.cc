/*
 * Checks embcas-stats at two levels: format_coverage through a table of inputs and expected text,
 * and the whole command through CommandTest's korvane runner against a fresh data folder, a git
 * repository and a hand-written vector segment.
 */
#include "app/embcas_stats.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/test_process.h"
#include "embed/vec_index.h"

namespace korvane::app {
namespace {

using testing::make_git_repo;
using testing::write_file;

TEST(EmbcasStatsTest, CoverageTable) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  using Covered = std::set<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view name;
    Files files;
    Covered covered;
    std::string want;
  };
  // "repo" is padded to 28 columns, "files" right-aligned in 7 and "no vector" in 11, then two
  // spaces before "sample".
  const std::string heading = "repo                          files  no vector  sample\n";
  // In the third case, alpha has four files and none covered, so it shows 4, 4 and the sample "d,
  // c, b". Zeta has two files with "1" covered, so it shows 1 missing and sample "2". The total is
  // 5 of 6, and alpha prints before zeta though zeta is listed first.
  const Case cases[] = {
      {"nothing indexed", {}, {}, heading + "total: 0 of 0 indexed files have no vector row\n"},
      {"every file covered",
       {{"a", "x.rs"}, {"b", "y.rs"}},
       {{"a", "x.rs"}, {"b", "y.rs"}},
       heading + "total: 0 of 2 indexed files have no vector row\n"},
      {"repositories by name, three samples in listing order",
       {{"zeta", "1"},
        {"alpha", "d"},
        {"alpha", "c"},
        {"alpha", "b"},
        {"alpha", "a"},
        {"zeta", "2"}},
       {{"zeta", "1"}},
       heading + "alpha                             4          4  d, c, b\n"
                 "zeta                              2          1  2\n"
                 "total: 5 of 6 indexed files have no vector row\n"},
      {"a path covered in another repository does not count",
       {{"a", "x.rs"}},
       {{"b", "x.rs"}},
       heading + "a                                 1          1  x.rs\n" +
           "total: 1 of 1 indexed files have no vector row\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_coverage(c.files, c.covered), c.want);
  }
}

class EmbcasStatsCommand : public testing::CommandTest {};

TEST_F(EmbcasStatsCommand, CacheStatisticsAsTextAndJson) {
  auto empty = korvane({"embcas-stats"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "embcas model:   rindex-v2\nembcas entries: 0\nembcas bytes:   0\n");
  EXPECT_FALSE(std::filesystem::exists(data_ + "/embcas"));

  // The default embedder recomputes cheaply: its cache keeps seen keys only.
  write_file(data_ + "/embcas/rindex-v2/seen.idx",
             std::string(16, 'k') + std::string(16, 'j') + "torn");
  write_file(data_ + "/embcas/rindex-v2/ab/legacy.bin", "123456");
  auto json = korvane({"embcas-stats", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The 38 bytes are the sum of both files: 16 + 16 + 4 bytes of seen.idx and 6 of legacy.bin.
  EXPECT_EQ(json.out, "{\"bytes\":38,\"entries\":3,\"model_id\":\"rindex-v2\"}\n");
}

TEST_F(EmbcasStatsCommand, CoverageCountsIndexedFilesWithoutALiveRow) {
  ASSERT_TRUE(make_git_repo(
      tmp_ / "alpha", {{"a.rs", "fn a() {}\n"}, {"b.rs", "fn b() {}\n"}, {"c.rs", "fn c() {}\n"}}));
  auto idx = korvane({"index", tmp_ / "alpha"});
  ASSERT_EQ(idx.status, 0) << idx.err;

  auto none = korvane({"embcas-stats", "--coverage"});
  // With only the index written, the model has no vector plane, so coverage fails with status 1
  // and the error names the model.
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "error: no vector plane for rindex-v2\n");

  std::vector<std::pair<embed::VecRowMeta, std::vector<float>>> rows;
  for (const char* path : {"a.rs", "c.rs", "gone.rs"}) {
    embed::VecRowMeta m;
    m.repo = "alpha";
    m.path = path;
    rows.push_back({m, {1.0f}});
  }
  // Rows cover a.rs, c.rs and gone.rs. gone.rs is not indexed, so it never enters the listing, and
  // only b.rs is missing: 1 of 3.
  ASSERT_TRUE(embed::VecIndex::create_segment(data_ + "/vec/rindex-v2.d1.vrvec", 1, rows).ok());
  auto some = korvane({"embcas-stats", "--coverage", "--json"});
  ASSERT_EQ(some.status, 0) << some.err;
  // The expected output is the text table despite --json, because the coverage path never formats
  // JSON.
  EXPECT_EQ(some.out,
            "repo                          files  no vector  sample\n"
            "alpha                             3          1  b.rs\n"
            "total: 1 of 3 indexed files have no vector row\n");
}

}  // namespace
}  // namespace korvane::app
