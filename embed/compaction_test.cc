/*
 * Tests the compaction of one model's paired vector and BM25 segments. It first checks the
 * planning functions, dead_fraction and compaction_plan, against a table of cases. It then runs
 * compact_vectors_opts on temporary data folders that the Planes helper fills with aligned segment
 * pairs, some with rows marked dead by tomb side files. After each run it checks which files
 * remain, which rows stay live and in what order, and that vectors, BM25 text and stored int8 rows
 * travel with their rows. It also checks that parked .stale files are removed, and that a
 * mismatched twin or a failing write leaves the old pairs in place.
 */
#include "embed/compaction.h"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "embed/bm25_segment.h"
#include "embed/bm25_set.h"
#include "embed/segment_paths.h"
#include "embed/tomb_side.h"
#include "embed/vec_index.h"
#include "embed/vec_set.h"

namespace korvane::embed::pipeline {
namespace {

namespace fs = std::filesystem;

// Each case gives per-segment row counts and per-segment dead counts. want is the index list that
// compaction_plan must return, or nullopt when nothing should be compacted.
TEST(Compaction, DeadFractionAndPlans) {
  struct Case {
    std::string_view name;
    std::vector<uint64_t> rows, dead;
    bool force;
    std::optional<std::vector<size_t>> want;
  };
  // Eight segments of 10 rows with one dead each: 8 of 80 is 10 % dead, and eight segments is too
  // few for the count rule, so the plan is empty.
  const std::vector<uint64_t> ten(8, 10), dead_one(8, 1);
  // With nine segments {5, 9, 3, ...}, every index but 1 (the 9-row segment) is planned. When
  // indices 1 and 4 tie at 7 rows, index 4 stays out. Two segments with 2 of 8 dead are left
  // alone, while 3 of 10 are merged, so the fraction threshold lies between 0.25 and that value.
  const Case cases[] = {
      {"8 segments, 10 % dead: nothing", ten, dead_one, false, std::nullopt},
      {"9 segments: all but the largest",
       {5, 9, 3, 3, 3, 3, 3, 3, 3},
       {},
       false,
       std::vector<size_t>{0, 2, 3, 4, 5, 6, 7, 8}},
      {"9 segments, 2nd and 5th equally largest: the 5th stays",
       {1, 7, 2, 2, 7, 2, 2, 2, 2},
       {},
       false,
       std::vector<size_t>{0, 1, 2, 3, 5, 6, 7, 8}},
      {"2 segments, 25 % dead: nothing", {4, 4}, {2, 0}, false, std::nullopt},
      {"2 segments, 3 of 10 dead is 0.30000000000000004: both",
       {5, 5},
       {3, 0},
       false,
       std::vector<size_t>{0, 1}},
      {"force, one clean segment", {4}, {0}, true, std::vector<size_t>{0}},
      {"all dead", {3, 2}, {3, 2}, false, std::vector<size_t>{0, 1}},
      {"more tombstones than rows count as all dead", {2}, {5}, false, std::vector<size_t>{0}},
      {"no rows, no force", {0, 0}, {0, 0}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A shorter dead list is padded with zeros up to the segment count, so {} means no dead rows
    // at all.
    std::vector<uint64_t> dead = c.dead;
    dead.resize(c.rows.size());
    // compaction_plan sees only the row counts and the combined fraction, never the per-segment
    // dead counts.
    double fraction = dead_fraction(c.rows, dead);
    EXPECT_EQ(compaction_plan(c.rows, fraction, c.force), c.want);
  }
  // The exact double is pinned, so the boundary case in the table keeps testing the value it
  // names.
  EXPECT_EQ(dead_fraction(std::vector<uint64_t>{5, 5}, std::vector<uint64_t>{3, 0}),
            0.30000000000000004);
  // No segments gives 0.0, not a division of zero by zero.
  EXPECT_EQ(dead_fraction(std::vector<uint64_t>{}, std::vector<uint64_t>{}), 0.0);
}

// A data folder with aligned segment pairs of model "m".
class Planes {
 public:
  // Creates the vec and bm25 subfolders inside a fresh temporary folder; the TempDir owns that
  // folder, so it goes away with the helper.
  explicit Planes(std::string model = "m") : model_(std::move(model)) {
    fs::create_directories(vec());
    fs::create_directories(bm25());
  }
  std::string data() const { return dir_.path(); }
  std::string vec() const { return dir_ / "vec"; }
  std::string bm25() const { return dir_ / "bm25"; }
  const std::string& model() const { return model_; }

  // Writes pair `name` (".d<name>") with one row per (repo, path, start); each row's vector is
  // [start, 1] and its first line "fn f<start>".
  void pair(std::string_view name, std::vector<std::tuple<std::string, std::string, uint32_t>> rs,
            size_t bm25_rows_extra = 0) {
    // Vector rows and BM25 texts are built in the same order, so row i of one file matches row i
    // of its twin.
    std::vector<std::pair<VecRowMeta, std::vector<float>>> rows;
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& [repo, path, start] : rs) {
      VecRowMeta m;
      // Every byte of the content hash is the low byte of start, so rows with different starts
      // below 256 get different hashes.
      m.hash.fill(uint8_t(start));
      m.repo = repo;
      m.path = path;
      m.start = start;
      m.end = start + 1;
      rows.push_back({m, {float(start), 1.0f}});
      texts.emplace_back("fn f" + std::to_string(start), "body " + path);
    }
    // Extra BM25 rows without vector rows let a test make a BM25 segment longer than its vector
    // twin.
    for (size_t i = 0; i < bm25_rows_extra; ++i) texts.emplace_back("extra", "");
    // Vectors have dimension 2: [start, 1].
    ASSERT_TRUE(VecIndex::create_segment(vec_path(name), 2, rows).ok());
    ASSERT_TRUE(ChunkBm25::create_path(bm25_path(name), texts).ok());
  }
  // The two files of a pair share the stem <model>.d<name> and differ only in folder and
  // extension.
  std::string vec_path(std::string_view name) const {
    return vec() + "/" + model_ + ".d" + std::string(name) + ".vrvec";
  }
  std::string bm25_path(std::string_view name) const {
    return bm25() + "/" + model_ + ".d" + std::string(name) + ".vrbm25";
  }
  // Reopens the set from disk on each call, so it reflects whatever files the last compaction
  // left.
  std::optional<VecSet> vec_set() const { return *VecSet::reopen(nullptr, vec(), model_); }
  std::optional<Bm25Set> bm25_set() const { return *Bm25Set::reopen(nullptr, bm25(), model_); }

  // (repo, path, start) of every live row of the vector plane, in row order.
  std::vector<std::tuple<std::string, std::string, uint32_t>> live() const {
    std::vector<std::tuple<std::string, std::string, uint32_t>> out;
    auto set = vec_set();
    if (!set) return out;
    // Only rows the set reports as live are listed, so tombstoned rows drop out.
    for (uint32_t r : set->live_rows()) {
      const VecRowMeta* m = set->row_meta(r);
      out.emplace_back(m->repo, m->path, m->start);
    }
    return out;
  }

 private:
  TempDir dir_;
  std::string model_;
};

// A single segment of four unsorted rows, compacted with force, must come out as one new pair with
// its rows sorted by repo, then path, then start line.
TEST(Compaction, ForceRewritesOneSegmentOrderedByRepositoryPathAndLine) {
  Planes p;
  p.pair("1", {{"b", "x.rs", 7}, {"a", "z.rs", 3}, {"a", "y.rs", 9}, {"a", "y.rs", 2}});
  // One stale file belongs to another model and one to model m, in different planes; the run must
  // remove both.
  ASSERT_TRUE(atomic_write(p.vec() + "/other.d9.stale", "parked").ok());
  ASSERT_TRUE(atomic_write(p.bm25() + "/m.d8.stale", "parked").ok());

  // The third argument is force; *r is true when a compaction was carried out.
  auto r = compact_vectors_opts(p.data(), p.model(), true);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(p.vec_path("1")));
  EXPECT_FALSE(fs::exists(p.bm25_path("1")));
  EXPECT_FALSE(fs::exists(p.vec() + "/other.d9.stale"));
  EXPECT_FALSE(fs::exists(p.bm25() + "/m.d8.stale"));
  auto vecs = index::segment_paths(p.vec(), "m");
  auto bm25s = bm25::segment_paths(p.bm25(), "m");
  ASSERT_EQ(vecs.size(), 1u);
  ASSERT_EQ(bm25s.size(), 1u);
  // The new vector and BM25 files share a stem, so the pair stays matched by name.
  EXPECT_EQ(fs::path(vecs[0]).stem(), fs::path(bm25s[0]).stem());
  using Row = std::tuple<std::string, std::string, uint32_t>;
  EXPECT_EQ(p.live(), (std::vector<Row>{
                          {"a", "y.rs", 2}, {"a", "y.rs", 9}, {"a", "z.rs", 3}, {"b", "x.rs", 7}}));
  // Vectors and BM25 rows travelled with their rows.
  auto set = p.vec_set();
  // After sorting, row 3 is (b, x.rs, 7), whose vector was written as [7, 1].
  std::vector<float> v = set->segment(0)->row_vector(3);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_FLOAT_EQ(v[0], 7.0f);
  EXPECT_NEAR(v[1], 1.0f, 7.0f / 127);  // int8 codes: within one step of the row's scale
  // BM25 row 3 must be that same row, so its text holds the token f7 from "fn f7".
  auto tf = p.bm25_set()->rows_tf_of(0);
  ASSERT_EQ(tf.size(), 4u);
  EXPECT_TRUE(tf[3].second.contains("f7"));
  // The new segment has no tomb side file, because its dead rows were left out rather than carried
  // over.
  EXPECT_FALSE(fs::exists(index::tomb_side_path(vecs[0])));
}

TEST(Compaction, ThresholdsDecideWithoutForce) {
  Planes p;
  p.pair("1", {{"a", "1.rs", 1}, {"a", "2.rs", 2}});
  p.pair("2", {{"a", "3.rs", 3}, {"a", "4.rs", 4}});
  // 1 of 4 dead: below the threshold, 2 segments: nothing to do.
  ASSERT_TRUE(index::write_tomb_side(p.vec_path("1"), {0}).ok());
  ASSERT_TRUE(index::write_tomb_side(p.bm25_path("1"), {0}).ok());
  auto r = compact_vectors_opts(p.data(), p.model(), false);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(fs::exists(p.vec_path("1")));
  // 2 of 4 dead: both merged, the dead rows left out.
  ASSERT_TRUE(index::write_tomb_side(p.vec_path("2"), {1}).ok());
  ASSERT_TRUE(index::write_tomb_side(p.bm25_path("2"), {1}).ok());
  r = compact_vectors_opts(p.data(), p.model(), false);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  using Row = std::tuple<std::string, std::string, uint32_t>;
  EXPECT_EQ(p.live(), (std::vector<Row>{{"a", "2.rs", 2}, {"a", "3.rs", 3}}));
  // A total_rows of 2 shows that the dead rows were dropped from storage, not merely hidden.
  EXPECT_EQ(p.vec_set()->total_rows(), 2u);
  EXPECT_EQ(index::segment_paths(p.vec(), "m").size(), 1u);
}

// Nine pairs: eight have one row each and pair 4 has three. The count rule merges the eight small
// pairs and keeps pair 4, leaving 2 segments and 8 + 3 = 11 rows.
TEST(Compaction, NineSegmentsLeaveTheLargestAlone) {
  Planes p;
  for (int i = 1; i <= 9; ++i) {
    std::vector<std::tuple<std::string, std::string, uint32_t>> rows;
    // For i == 4, r runs 0..2, which makes pair 4 the single largest segment.
    for (int r = 0; r < (i == 4 ? 3 : 1); ++r) rows.emplace_back("a", std::to_string(i), r);
    p.pair(std::to_string(i), rows);
  }
  auto r = compact_vectors_opts(p.data(), p.model(), false);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(*r);
  auto vecs = index::segment_paths(p.vec(), "m");
  ASSERT_EQ(vecs.size(), 2u);
  EXPECT_TRUE(vecs[0] == p.vec_path("4") || vecs[1] == p.vec_path("4"));
  EXPECT_EQ(p.vec_set()->total_rows(), 11u);
  EXPECT_EQ(bm25::segment_paths(p.bm25(), "m").size(), 2u);
}

// A pair whose only row is dead is replaced by one empty pair in each plane, not by nothing, and
// the old tomb side file goes with the old segment.
TEST(Compaction, AllRowsDeadLeaveAnEmptyPair) {
  Planes p;
  p.pair("1", {{"a", "1.rs", 1}});
  ASSERT_TRUE(index::write_tomb_side(p.vec_path("1"), {0}).ok());
  ASSERT_TRUE(index::write_tomb_side(p.bm25_path("1"), {0}).ok());
  auto r = compact_vectors_opts(p.data(), p.model(), false);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(index::segment_paths(p.vec(), "m").size(), 1u);
  EXPECT_EQ(p.vec_set()->total_rows(), 0u);
  EXPECT_EQ(p.bm25_set()->segment_count(), 1u);
  EXPECT_FALSE(fs::exists(index::tomb_side_path(p.vec_path("1"))));
}

TEST(Compaction, NoPlanesNoDataFolder) {
  Planes p;
  // Parked files of any model go even when nothing is merged.
  ASSERT_TRUE(atomic_write(p.vec() + "/m.d5.stale", "parked").ok());
  ASSERT_TRUE(atomic_write(p.bm25() + "/x.stale", "parked").ok());
  // Model "other" has no segments, so nothing is merged and *r is false.
  auto r = compact_vectors_opts(p.data(), "other", true);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(p.vec() + "/m.d5.stale"));
  EXPECT_FALSE(fs::exists(p.bm25() + "/x.stale"));
  // A data folder that does not exist yields success with false, and the run does not create it.
  r = compact_vectors_opts(p.data() + "/missing", "m", true);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(p.data() + "/missing"));
}

TEST(Compaction, ASegmentWhoseTwinHoldsOtherRowsFailsBeforeWriting) {
  Planes p;
  // Totals agree (3 and 3), so the sets open; the pairs themselves differ.
  p.pair("1", {{"a", "1.rs", 1}, {"a", "2.rs", 2}}, /*bm25_rows_extra=*/1);
  p.pair("2", {{"a", "3.rs", 3}});
  // Pair 2's BM25 file is replaced by an empty one, so its single vector row has no twin row.
  ASSERT_TRUE(fs::remove(p.bm25_path("2")));
  ASSERT_TRUE(ChunkBm25::create_path(p.bm25_path("2"), {}).ok());
  auto r = compact_vectors_opts(p.data(), p.model(), true);
  ASSERT_FALSE(r.ok());
  // The error names the bm25 twin, and each plane still holds exactly its two old segments.
  EXPECT_NE(r.error().message().find("bm25 twin"), std::string::npos) << r.error().message();
  EXPECT_EQ(index::segment_paths(p.vec(), "m").size(), 2u);
  EXPECT_EQ(bm25::segment_paths(p.bm25(), "m").size(), 2u);
}

TEST(Compaction, AWriteFailureLeavesNoNewVectorSegment) {
  // A model id so long that the names the new pair needs (its publication record, the longest)
  // exceed the file-name limit of 255 bytes: nothing of the new pair stays.
  Planes p(std::string(221, 'm'));
  // With force on one pair, the run reaches the writing of the new pair and fails there.
  p.pair("1", {{"a", "1.rs", 1}});
  auto r = compact_vectors_opts(p.data(), p.model(), true);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find(".publish"), std::string::npos) << r.error().to_string();
  // Each plane still lists only its old file, and the old row remains live.
  EXPECT_EQ(index::segment_paths(p.vec(), p.model()), (std::vector<std::string>{p.vec_path("1")}));
  EXPECT_EQ(bm25::segment_paths(p.bm25(), p.model()), (std::vector<std::string>{p.bm25_path("1")}));
  EXPECT_EQ(p.live().size(), 1u);
}

// Int8 rows travel into the merged segment as stored. Recomputed from the dequantised values, a
// component that rounds to code 0 would get the sign bit of 0.0 whatever its sign was, and the
// prefilter would rank the rows otherwise after a compaction than before it.
TEST(Compaction, RowsTravelBitForBit) {
  Planes p;
  for (std::string name : {"1", "2"}) {
    std::vector<std::pair<VecRowMeta, std::vector<float>>> rows;
    std::vector<std::pair<std::string, std::string>> texts;
    for (uint32_t i = 0; i < 3; ++i) {
      VecRowMeta m;
      m.repo = "r";
      m.path = name + "/" + std::to_string(i) + ".rs";
      // Component 0 (100 to 102) is the largest in every row, while -0.01, 0.001 and 0.3·i − 0.25
      // (−0.25, 0.05, 0.35) are all small beside it.
      rows.push_back({m, {100.0f + float(i), -0.01f, 0.3f * float(i) - 0.25f, 0.001f}});
      texts.emplace_back("fn f", "body");
    }
    ASSERT_TRUE(VecIndex::create_segment(p.vec_path(name), 4, rows).ok());
    ASSERT_TRUE(ChunkBm25::create_path(p.bm25_path(name), texts).ok());
  }
  // Maps each row's path to its stored int8 row across all segments, so rows can be matched by
  // path after the merge reorders them.
  auto stored_of = [&](const VecSet& set) {
    std::map<std::string, StoredRow> out;
    for (size_t i = 0; i < set.segment_count(); ++i) {
      for (uint32_t r = 0; r < set.segment_rows(i); ++r) {
        out[set.segment(i)->metas()[r].path] = *set.segment(i)->stored_row(r);
      }
    }
    return out;
  };
  std::map<std::string, StoredRow> before = stored_of(*p.vec_set());
  ASSERT_EQ(before.size(), 6u);
  EXPECT_EQ(before["1/0.rs"].signs, std::vector<uint8_t>{0x09});  // -0.01 and -0.25 give code 0
  // Forcing merges both three-row segments into one.
  ASSERT_TRUE(*compact_vectors_opts(p.data(), p.model(), true));
  auto after = p.vec_set();
  ASSERT_EQ(after->segment_count(), 1u);
  auto got = stored_of(*after);
  for (const auto& [path, row] : before) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(got.contains(path));
    EXPECT_EQ(got[path].codes, row.codes);
    EXPECT_EQ(got[path].signs, row.signs);
    // Comparing the scale's bit pattern catches a scale recomputed to even a nearby float.
    EXPECT_EQ(std::bit_cast<uint32_t>(got[path].scale), std::bit_cast<uint32_t>(row.scale));
  }
}

}  // namespace
}  // namespace korvane::embed::pipeline
