/*
 * Tests BM25 segment files and the set built over them. It checks the byte layout of an empty
 * segment and the round trip of term frequencies and row lengths. It checks that a builder writes
 * the same bytes however often it spills, how damaged files and side files fail to open, and how
 * Bm25Set scores, cuts, orders, tombstones and reuses segments on reopen.
 */
#include "embed/bm25_segment.h"

#include <cstdio>
#include <filesystem>
#include <random>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "embed/bm25_set.h"
#include "embed/checksum_footer.h"
#include "embed/tomb_side.h"
#include "gtest/gtest.h"

namespace korvane::embed {
namespace {

using bm25::TermFreq;

// An empty segment still has the full frame: a 32-byte header whose u64 at offset 24 gives the FST
// length, the FST, four u64 fields, and the checksum footer.
TEST(Bm25Segment, EmptySegmentLayout) {
  TempDir dir;
  std::string path = dir / "bm25/m.vrbm25";
  ASSERT_TRUE(ChunkBm25::create_from_tf(path, {}).ok());
  std::string bytes = *read_file(path);
  ASSERT_GE(bytes.size(), 32u);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
  EXPECT_EQ(bytes.substr(0, 8), "VRBM25 1");
  EXPECT_EQ(load_u32_le(b + 8), 0u);
  EXPECT_EQ(load_u32_le(b + 12), 0u);
  uint64_t fst_len = load_u64_le(b + 24);
  size_t p = 32 + fst_len;
  EXPECT_EQ(load_u64_le(b + p), 0u);      // postings_len
  EXPECT_EQ(load_u64_le(b + p + 8), 0u);  // rowlens_len
  EXPECT_EQ(load_u64_le(b + p + 16), 8u);
  EXPECT_EQ(load_u64_le(b + p + 24), 0u);
  // The size leaves room for nothing but header, FST, the four fields and the footer, so no other
  // section sits between them.
  EXPECT_EQ(bytes.size(), p + 32 + kChecksumFooterLen);
  EXPECT_EQ(bytes.substr(p + 32, 8), "KVCRC32C");
  auto seg = ChunkBm25::open_path(path);
  ASSERT_TRUE(seg.ok()) << seg.error().to_string();
  EXPECT_EQ(seg->n_rows(), 0u);
}

// Row 3 has a first-line count of 300, which is stored in the uint8 row length as 255, while the
// averages are taken from the true counts.
TEST(Bm25Segment, PostingsLengthsAndRoundTrip) {
  TempDir dir;
  std::string path = dir / "m.vrbm25";
  TermFreq long_first;
  long_first["x"] = 300;
  std::vector<RowTf> rows = {
      {TermFreq{{"parse", 2}, {"config", 1}}, TermFreq{{"parse", 1}}},
      {TermFreq{}, TermFreq{{"only", 1}}},
      {TermFreq{}, TermFreq{}},
      {TermFreq{{"y", 1}}, long_first},
  };
  ASSERT_TRUE(ChunkBm25::create_from_tf(path, rows).ok());
  std::string first = *read_file(path);
  auto seg = ChunkBm25::open_path(path);
  ASSERT_TRUE(seg.ok()) << seg.error().to_string();
  // Row 0: rest holds parse 2 and config 1, a length of 3; the first line holds parse 1, a length
  // of 1.
  EXPECT_EQ(seg->row_lens()[0], (std::pair<uint16_t, uint8_t>{3, 1}));
  EXPECT_EQ(seg->row_lens()[2], (std::pair<uint16_t, uint8_t>{0, 0}));
  EXPECT_EQ(seg->row_lens()[3], (std::pair<uint16_t, uint8_t>{1, 255}));
  EXPECT_EQ(seg->avg_first(), 75.0);  // (1 + 1 + 300) / 4, from the unsaturated totals
  // The rows come back exactly as given, empty rows and empty halves included, so the postings
  // lose nothing.
  EXPECT_EQ(seg->rows_tf(), rows);
  ASSERT_TRUE(ChunkBm25::create_from_tf(dir / "again.vrbm25", seg->rows_tf()).ok());
  // Rebuilding from the decoded frequencies gives byte-identical output, so the encoding depends
  // only on the rows and not on map or insertion order.
  EXPECT_EQ(*read_file(dir / "again.vrbm25"), first);

  // A side file tombstoning row 2 of the old segment lies beside the path when a new segment is
  // created over it; creating the new segment removes it.
  ASSERT_TRUE(index::write_tomb_side(path, {2}).ok());
  ASSERT_TRUE(ChunkBm25::create_path(path, {{"Parse config", "the rest"}}).ok());
  EXPECT_FALSE(std::filesystem::exists(index::tomb_side_path(path)));
  // "Parse" in the first line is folded to "parse", and the TermFreq map keeps its terms sorted.
  EXPECT_EQ(ChunkBm25::open_path(path)->rows_tf()[0].second,
            (TermFreq{{"config", 1}, {"parse", 1}}));
}

// A builder that spills its lists into runs (down to one per row) and merges them writes the
// bytes of the one that holds everything: rows spread over runs, terms in some runs only, rows
// ids far apart across a run's boundary, long lists, and a side file left under the name.
TEST(Bm25Segment, SpilledRunsMergeIntoTheSameBytes) {
  // A fixed seed makes the rows, and so the expected bytes, the same on every run.
  std::mt19937 rng(11);
  std::vector<RowTf> rows;
  for (int i = 0; i < 700; ++i) {
    RowTf row;
    const int n = int(rng() % 12);
    for (int t = 0; t < n; ++t) {
      const uint32_t r = rng() % 100;
      // Half the terms come from 20 common words, which give long lists present in most runs; the
      // other half come from 3000 rare words, which appear in a few runs only.
      std::string term = r < 50 ? "w" + std::to_string(rng() % 20)
                                : "rare" + std::to_string(rng() % 3000);
      (rng() % 4 == 0 ? row.second : row.first)[term] += 1 + rng() % 300;
    }
    // "everywhere" in every 97th row gives one term whose consecutive rows are 97 apart, so its
    // row deltas cross run boundaries.
    if (i % 97 == 0) row.first["everywhere"] = 1;
    rows.push_back(std::move(row));
  }
  // Trailing empty rows add row lengths but no postings, so the row count must come from the
  // lengths and not from the lists.
  for (size_t i = 0; i < 40; ++i) rows.push_back({});  // empty rows at the end
  TempDir dir;
  const std::string want_path = dir / "want.vrbm25";
  ASSERT_TRUE(ChunkBm25::create_from_tf(want_path, rows).ok());
  const std::string want = *read_file(want_path);
  // Thresholds from 1 byte, which spills almost every row, up to 1 GiB, which never spills, all
  // have to match the single-pass bytes.
  for (size_t spill : {size_t(1), size_t(300), size_t(4000), size_t(1) << 30}) {
    SCOPED_TRACE(spill);
    const std::string path = dir / ("bm25/got" + std::to_string(spill) + ".vrbm25");
    std::filesystem::create_directories(dir / "bm25");
    // An empty side file placed under the target name has to be gone after finish.
    std::FILE* side = std::fopen(index::tomb_side_path(path).c_str(), "w");
    ASSERT_NE(side, nullptr);
    std::fclose(side);
    Bm25Builder builder(dir / "bm25", spill);
    for (const RowTf& row : rows) builder.add(row.first, row.second);
    // Below 5000 bytes the lists outgrow the threshold more than once, so a real merge of several
    // runs is exercised.
    if (spill < 5000) {
      EXPECT_GT(builder.runs(), 1u);
    }
    ASSERT_TRUE(builder.finish(path).ok());
    EXPECT_TRUE(*read_file(path) == want);
    EXPECT_FALSE(std::filesystem::exists(index::tomb_side_path(path)));
    // Nothing is left beside the segment.
    size_t files = 0;
    // Counting the folder's entries shows that no spill file, temporary file or side file is left
    // behind.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "bm25")) ++files;
    EXPECT_EQ(files, 1u);
    // The segment is removed so the next threshold's count starts from an empty folder.
    std::filesystem::remove(path);
  }
}

TEST(Bm25Segment, OpenErrorsAndDamage) {
  TempDir dir;
  std::string src = dir / "src.vrbm25";
  ASSERT_TRUE(ChunkBm25::create_path(src, {{"fn parse_config", "let x = read(path)"},
                                           {"struct Config", "name path value"},
                                           {"", "parse parse parse"}})
                  .ok());
  std::string good = *read_file(src);
  std::string path = dir / "d.vrbm25";
  // Writes raw bytes over the test path, so each case opens exactly the given image.
  auto put = [&](const std::string& b) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
  };
  // Returns an empty string when the open succeeds, else the error text.
  auto open_err = [&](const std::string& b) {
    put(b);
    auto r = ChunkBm25::open_path(path);
    return r.ok() ? std::string() : r.error().to_string();
  };
  const std::string corrupt = path + ": corrupt .vrbm25 file";
  EXPECT_EQ(open_err(""), corrupt);
  EXPECT_EQ(open_err("VRBM25 2"), "bad .vrbm25 magic");
  // The appended bytes push the tag out of the last footer-sized slot, so the file reads as
  // footerless and its sections end before the file does.
  EXPECT_EQ(open_err(good + "extra"), corrupt + " (bytes after the last section)");
  // Without its footer the segment reads as one written before footers.
  EXPECT_EQ(open_err(good.substr(0, good.size() - kChecksumFooterLen)), "");
  std::string stored = good;
  // Store tombstone list [3] in place of the empty one: row 3 of 3 rows.
  stored.resize(stored.size() - kChecksumFooterLen - 16);
  put_u64_le(stored, 12);
  put_u64_le(stored, 1);
  put_u32_le(stored, 3);
  EXPECT_EQ(open_err(stored), "tombstone row out of range");
  // The same id in the side file is ignored: it names no row.
  put(good);
  ASSERT_TRUE(index::write_tomb_side(path, {1, 3}).ok());
  // Side-file ids are filtered to the segment's rows: {1, 3} becomes {1}.
  EXPECT_EQ(ChunkBm25::open_path(path)->tombstones(), std::set<uint32_t>{1});
  std::filesystem::remove(index::tomb_side_path(path));
  // Every truncation fails except the cut that removes exactly the footer, which is skipped
  // because it is the valid footerless form shown above.
  for (size_t cut = 0; cut + 1 < good.size(); ++cut) {
    if (cut == good.size() - kChecksumFooterLen) continue;
    EXPECT_EQ(open_err(good.substr(0, cut)).empty(), false) << cut;
  }
  // One changed byte anywhere fails the open, naming the file.
  std::mt19937 rng(5);
  for (size_t at = 0; at < good.size(); ++at) {
    std::string b = good;
    // XOR with a value from 1 to 255 always changes the byte.
    b[at] ^= char(1 + rng() % 255);
    std::string err = open_err(b);
    EXPECT_NE(err.find(path), std::string::npos) << at << ": " << err;
  }
  // A damaged side file fails it too.
  put(good);
  // 13 zero bytes form a side file with bytes past its last section; the error names the side
  // file, not the segment.
  ASSERT_TRUE(atomic_write(index::tomb_side_path(path), std::string(13, '\0')).ok());
  EXPECT_EQ(open_err(good),
            index::tomb_side_path(path) + ": corrupt tombstone side file (bytes after the last section)");
}

// Five rows in two segments; "alpha" in two rows, "beta" in three.
class Bm25SetTest : public testing::Test {
 protected:
  // Segment "m" holds global rows 0 to 2 and "m.d1" holds rows 3 and 4.
  void SetUp() override {
    ASSERT_TRUE(
        ChunkBm25::create_path(dir_ / "m.vrbm25",
                               {{"alpha", "beta one"}, {"", "alpha beta two"}, {"", "beta three"}})
            .ok());
    ASSERT_TRUE(ChunkBm25::create_path(dir_ / "m.d1.vrbm25", {{"", "gamma"}, {"", "delta"}}).ok());
  }
  // Passing a previous set lets reopen reuse its unchanged segments.
  Bm25Set open(const Bm25Set* prev = nullptr) {
    auto s = Bm25Set::reopen(prev, dir_.path(), "m");
    EXPECT_TRUE(s.ok() && s->has_value());
    return std::move(**s);
  }
  TempDir dir_;
};

TEST_F(Bm25SetTest, ScoresCutsAndOrders) {
  Bm25Set s = open();
  EXPECT_TRUE(s.search("alpha", 0).empty());
  // Only stop words give no query terms, so nothing is scored.
  EXPECT_TRUE(s.search("the and of", 5).empty());
  // The cut is floor(0.4 × 5) = 2: "alpha", in 2 rows, is scored; "beta", in 3, is skipped.
  EXPECT_TRUE(s.search("beta", 5).empty());  // 3 of 5 rows: above the 40 % cut
  // The repeated term is deduplicated, so this scores "alpha" once.
  auto hits = s.search("alpha alpha", 5);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].first, 0u);  // first line counts three times
  EXPECT_EQ(hits[1].first, 1u);
  auto later = s.search("gamma delta", 5);
  ASSERT_EQ(later.size(), 2u);
  // "gamma" and "delta" each match one single-term row with the same df and length, so the scores
  // tie and row 3 comes before row 4.
  EXPECT_EQ(later[0].first, 3u);  // equal scores: the lower global id first, after the start
  // The filter receives global ids and keeps only row 1 of the two "alpha" rows.
  auto only = s.search_where("alpha", 5, [](uint32_t g) { return g == 1; });
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].first, 1u);
}

TEST_F(Bm25SetTest, TombstonesReopenAndRowsTf) {
  Bm25Set s = open();
  // Id 9 falls in segment 1 as local row 6, past its 2 rows, so it is dropped and that segment
  // gets no new tombstones.
  ASSERT_TRUE(s.tombstone_on_disk({0, 9}).ok());
  EXPECT_EQ(*index::read_tomb_side(dir_ / "m.d1.vrbm25"), std::vector<uint32_t>{});
  Bm25Set t = open(&s);
  // The segment file itself is unchanged, so the reopened set shares the same ChunkBm25 object
  // while its tombstones are read anew from the side file.
  EXPECT_EQ(t.segment(0).get(), s.segment(0).get());
  EXPECT_EQ(t.segment_tombs(0), std::set<uint32_t>{0});
  auto hits = t.search("alpha", 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, 1u);
  auto rows = t.rows_tf_of(0);
  ASSERT_EQ(rows.size(), 3u);
  // The tombstoned row comes back as an empty pair, although its postings remain in the file.
  EXPECT_TRUE(rows[0].first.empty() && rows[0].second.empty());
  EXPECT_EQ(rows[1].first.count("alpha"), 1u);
}

}  // namespace
}  // namespace korvane::embed
