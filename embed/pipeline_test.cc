/*
 * Tests the embedding pipeline against a temporary data folder. Shard files are written with
 * rising creation stamps, so a later version of a path shadows an earlier one. The incremental,
 * path-based, document-based and full-rebuild entry points are then run through a counting
 * embedder. Each test checks the files left in the vec and bm25 planes and the live rows read back
 * through open_sets. Separate tests check when a re-embed is due and which files clearing a
 * model's segments removes.
 */
#include "embed/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "embed/pipeline_testing.h"
#include "embed/segment_paths.h"
#include "embed/segment_stats.h"
#include "embed/tomb_side.h"
#include "gtest/gtest.h"

namespace korvane::embed::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::CountingEmbedder;
using testing::Doc;

// Puts a plain file where a plane folder is expected, so that writing into that plane fails;
// returns whether the atomic write succeeded.
bool write_file_atomic_for_test(const std::string& path) {
  return atomic_write(path, "not a folder").ok();
}

// A data folder whose shards are written one version at a time.
class Planes : public ::testing::Test {
 protected:
  std::string shards() { return data_.sub("shards"); }
  void write(const std::vector<Doc>& docs) {
    // created_ is pre-incremented, so the fixture's first shard gets stamp 1001 and each later one
    // is newer and shadows it. An ASSERT inside this void helper only returns from the helper, not
    // from the test.
    ASSERT_NE(testing::write_docs(shards(), docs, ++created_), "");
  }
  korvane::index::ShardSet open() {
    // The folder is re-read on every call, so shards written since the previous open are seen.
    auto s = korvane::index::ShardSet::open_dir(shards());
    EXPECT_TRUE(s.ok());
    return std::move(*s);
  }
  std::vector<std::string> files(std::string_view plane) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overload keeps a missing plane folder from throwing. The loop then yields
    // nothing, and an empty listing is how tests check that nothing was written.
    for (const auto& e : fs::directory_iterator(data_ / plane, ec)) {
      out.push_back(e.path().filename());
    }
    // Sorted so that tests can compare listings and pick entries by position, such as the stamp
    // coming first in vec.
    std::sort(out.begin(), out.end());
    return out;
  }
  // (repository, path, first line) of every live row.
  std::multiset<std::tuple<std::string, std::string, uint32_t>> live() {
    std::multiset<std::tuple<std::string, std::string, uint32_t>> out;
    // An ok result that holds null means the model has no planes yet; live then returns an empty
    // set.
    auto sets = open_sets(data_.path(), e_.model_id());
    EXPECT_TRUE(sets.ok()) << sets.error().to_string();
    if (!sets.ok() || !*sets) return out;
    // Only live rows are read, so rows retired by earlier runs drop out; start is the chunk's
    // first line.
    for (uint32_t r : (*sets)->vec->live_rows()) {
      const VecRowMeta* m = (*sets)->vec->row_meta(r);
      out.emplace(m->repo, m->path, m->start);
    }
    return out;
  }
  Result<std::vector<EmbedReport>> incremental(std::vector<std::string> repos,
                                               std::optional<PathSet> paths = std::nullopt) {
    // A fresh shard set per call makes each run see every shard written so far.
    korvane::index::ShardSet set = open();
    return embed_incremental_with(set, data_.path(), repos, paths, nullptr, e_, 1200);
  }

  TempDir data_;
  CountingEmbedder e_;
  uint64_t created_ = 1000;
};

TEST_F(Planes, IncrementalRunsReplaceOnlyWhatChanged) {
  write({{"a", "keep.txt", "keep me\n"},
         {"a", "edit.txt", "old text\n"},
         {"a", "gone.txt", "bye\n"},
         {"b", "other.txt", "b text\n"}});
  // Only repository a is embedded, so b's document yields no rows: 3 chunks, all 3 embedded, 3
  // live rows.
  auto first = incremental({"a"});
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].chunks, 3u);
  EXPECT_EQ((*first)[0].embedded, 3u);
  EXPECT_EQ(live().size(), 3u);
  // The pair's vector segment and the record of what its rows were made from.
  EXPECT_EQ(files("vec").size(), 2u);
  // Each run flushes the embedder once.
  EXPECT_EQ(e_.flushes, 1);

  // Nothing changed: nothing written, the embedder still flushed.
  auto again = incremental({"a"});
  ASSERT_TRUE(again.ok());
  // All three chunks are counted again but every key is found in the cache, so no new segment pair
  // appears.
  EXPECT_EQ((*again)[0].chunks, 3u);
  EXPECT_EQ((*again)[0].cas_misses, 0u);
  EXPECT_EQ(files("vec").size(), 2u);
  EXPECT_EQ(e_.flushes, 2);

  // Edit one file, delete another, add one: only they change rows.
  write({{"a", "edit.txt", "new text\n"}, {"a", "new.txt", "fresh\n"}});
  {
    korvane::index::ShardSet set = open();
    // gone.txt is deleted in whichever shard holds it, by matching each visible document's shard
    // index.
    for (size_t i = 0; i < set.size(); ++i) {
      for (const korvane::index::VisibleDoc& d : set.visible_docs()) {
        if (d.shard == i && d.meta.path == "gone.txt") {
          ASSERT_TRUE(set.shard_mut(i).delete_docs(std::vector<uint32_t>{d.docid}).ok());
        }
      }
    }
  }
  auto third = incremental({"a"});
  ASSERT_TRUE(third.ok()) << third.error().to_string();
  EXPECT_EQ((*third)[0].chunks, 3u);
  // Three chunks (keep, edit, new) but only two embeddings: keep.txt's key is still cached.
  EXPECT_EQ((*third)[0].embedded, 2u);
  auto rows = live();
  std::set<std::string> paths;
  for (const auto& [repo, path, line] : rows) paths.insert(path);
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(paths, (std::set<std::string>{"keep.txt", "edit.txt", "new.txt"}));
  // The first pair with its side files, the second pair, and the record of the rows' sources.
  EXPECT_EQ(files("vec").size(), 4u);
  EXPECT_EQ(files("bm25").size(), 3u);
  // The old edit.txt and gone.txt rows are retired in place rather than rewritten. The first
  // segment's three rows plus the two appended ones stay on disk.
  EXPECT_EQ(index::segment_stats(data_.file("vec"), e_.model_id()), (index::SegmentStats{2, 5, 2}));
}

TEST_F(Planes, AnEditedFileTakesItsUnchangedChunksFromTheCache) {
  std::string text;
  // Twelve lines of roughly 27 characters each. Against a limit of 60 this gives many chunks, more
  // than the 3 asserted.
  for (int i = 0; i < 12; ++i) text += "line number " + std::to_string(i) + " of the file\n";
  write({{"a", "big.txt", text}});
  korvane::index::ShardSet set = open();
  auto first = embed_incremental_with(set, data_.path(), {"a"}, std::nullopt, nullptr, e_, 60);
  ASSERT_TRUE(first.ok());
  ASSERT_GT((*first)[0].chunks, 3u);
  // Appending a line leaves the earlier chunks' texts, and so their content keys, unchanged. Those
  // chunks are cache hits and the tail chunks are misses.
  write({{"a", "big.txt", text + "one more line\n"}});
  korvane::index::ShardSet edited = open();
  auto second = embed_incremental_with(edited, data_.path(), {"a"}, std::nullopt, nullptr, e_, 60);
  ASSERT_TRUE(second.ok());
  const EmbedReport& r = (*second)[0];
  EXPECT_GT(r.cas_hits, 0u);
  EXPECT_GT(r.cas_misses, 0u);
  // Every chunk counts as exactly one hit or one miss, and only the misses reach the embedder.
  EXPECT_EQ(r.cas_hits + r.cas_misses, r.chunks);  // the whole file is replaced
  EXPECT_EQ(r.embedded, r.cas_misses);
  EXPECT_EQ(live().size(), r.chunks);
}

// A run chunks a repository a batch of documents at a time; how many documents a batch holds does
// not show in the rows it writes, their order (by path, whatever order the documents come in),
// what it embeds or what it retires.
TEST(IncrementalBatches, RowsDoNotDependOnTheBatchSize) {
  using Row = std::tuple<uint32_t, std::string, std::string, uint32_t>;
  // Each call builds its own folder with the given batch size, runs two embeds, and returns the
  // live rows with their row numbers plus each report's (chunks, embedded). Comparing whole
  // results therefore checks row numbering too.
  auto run = [](size_t batch_docs) {
    TempDir data;
    CountingEmbedder e;
    StreamLimits limits;
    limits.batch_docs = batch_docs;
    const std::string shards = data.sub("shards");
    std::vector<std::pair<uint64_t, uint64_t>> counts;  // (chunks, embedded) of each run
    auto embed = [&] {
      auto set = korvane::index::ShardSet::open_dir(shards);
      EXPECT_TRUE(set.ok());
      auto r = embed_incremental_with(*set, data.path(), {"a", "b"}, std::nullopt, nullptr, e, 1200,
                                      limits);
      EXPECT_TRUE(r.ok()) << r.error().to_string();
      if (r.ok())
        for (const EmbedReport& rep : *r) counts.emplace_back(rep.chunks, rep.embedded);
    };
    EXPECT_NE(testing::write_docs(shards,
                                  {{"a", "z.txt", "last\n"},
                                   {"a", "m.txt", "middle\n"},
                                   {"a", "d.txt", "first\n"},
                                   {"a", "same.txt", "same\n"},
                                   {"b", "other.txt", "b text\n"}},
                                  1000),
              "");
    // The first run writes a's rows in path order (d, m, same, z), then b's other.
    embed();
    // Edits, a file that now has no chunk, and a new file in a shard older than the others, so
    // that the documents come in an order other than their paths'.
    EXPECT_NE(testing::write_docs(shards,
                                  {{"a", "z.txt", "last, edited\n"},
                                   {"a", "d.txt", "first, edited\n"},
                                   {"a", "m.txt", ""}},
                                  1001),
              "");
    // Stamp 999 makes c.txt's shard the oldest, so its document comes first although its path is
    // not the first in every shard.
    EXPECT_NE(testing::write_docs(shards, {{"a", "c.txt", "new\n"}}, 999), "");
    embed();
    std::vector<Row> rows;
    auto sets = open_sets(data.path(), e.model_id());
    EXPECT_TRUE(sets.ok() && *sets);
    if (sets.ok() && *sets) {
      for (uint32_t r : (*sets)->vec->live_rows()) {
        const VecRowMeta* m = (*sets)->vec->row_meta(r);
        rows.emplace_back(r, m->repo, m->path, m->start);
      }
    }
    return std::make_pair(rows, counts);
  };
  // Worked through: same (row 2) and other (row 4) stay live. c, d and z are appended as rows 5 to
  // 7. m has empty content, so it has no chunk and its row is retired. That gives five live rows
  // with c, d, z at indexes 2 to 4.
  const auto whole = run(1024);
  // same and other kept; the new rows in path order; m's retired.
  ASSERT_EQ(whole.first.size(), 5u);
  EXPECT_EQ(std::get<2>(whole.first[2]), "c.txt");
  EXPECT_EQ(std::get<2>(whole.first[3]), "d.txt");
  EXPECT_EQ(std::get<2>(whole.first[4]), "z.txt");
  // Batches of 1, 2 and 3 documents must reproduce the same rows, row numbers and counts as one
  // batch of 1024.
  for (size_t batch : {1, 2, 3}) EXPECT_EQ(run(batch), whole) << batch;
}

TEST_F(Planes, PathSetsAndEntryPoints) {
  write({{"a", "x.txt", "x one\n"},
         {"a", "y.txt", "y one\n"},
         {"b", "y.txt", "b y\n"},
         {"b", "z.txt", "b z\n"}});
  // Empty lists: no reports, nothing written, embed_docs does not even flush.
  korvane::index::ShardSet set = open();
  // An empty document list returns no reports and never touches the embedder.
  auto none = embed_docs(set, data_.path(), {}, e_, 1200);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(e_.flushes, 0);
  // embed_paths with no paths still returns a report, with zero chunks, and flushes once.
  auto nothing = embed_paths(set, data_.path(), "a", {}, e_, 1200);
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(nothing->chunks, 0u);
  EXPECT_EQ(e_.flushes, 1);
  EXPECT_TRUE(files("vec").empty());

  // Documents of b then a come back as a then b; the path x.txt of a selects y.txt of b too.
  auto docs = embed_docs(set, data_.path(), {{"b", "y.txt"}, {"a", "x.txt"}}, e_, 1200);
  ASSERT_TRUE(docs.ok()) << docs.error().to_string();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].repo, "a");
  EXPECT_EQ((*docs)[1].repo, "b");
  EXPECT_EQ(live(), (std::multiset<std::tuple<std::string, std::string, uint32_t>>{
                        {"a", "x.txt", 1}, {"a", "y.txt", 1}, {"b", "y.txt", 1}}));

  // The same path twice is embedded once; a path no longer visible loses its rows.
  auto twice = embed_paths(set, data_.path(), "b", {"z.txt", "z.txt"}, e_, 1200);
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->chunks, 1u);
  EXPECT_EQ(twice->embedded, 1u);
  write({{"a", "x.txt", "x one\n"}});
  {
    korvane::index::ShardSet s = open();
    for (const korvane::index::VisibleDoc& d : s.visible_docs()) {
      // Matching on the repository name as well leaves b's y.txt visible.
      if (d.meta.path == "y.txt" && s.shard(d.shard).repo_name(d.meta.repo_id) == "a") {
        ASSERT_TRUE(s.shard_mut(d.shard).delete_docs(std::vector<uint32_t>{d.docid}).ok());
      }
    }
  }
  korvane::index::ShardSet after = open();
  // a's y.txt is no longer visible, so the run finds no chunks for it and removes its rows.
  auto gone = embed_paths_with_sets(after, data_.path(), "a", {"y.txt"}, nullptr, e_, 1200);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->chunks, 0u);
  EXPECT_EQ(live(), (std::multiset<std::tuple<std::string, std::string, uint32_t>>{
                        {"a", "x.txt", 1}, {"b", "y.txt", 1}, {"b", "z.txt", 1}}));
  // Every visible document now has rows, so nothing is reported as unembedded.
  auto missing = unembedded_docs(after, data_.path(), e_.model_id());
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

TEST_F(Planes, CallerSetsAreCheckedAndStaleOnesReplaced) {
  write({{"a", "x.txt", "x one\n"}, {"b", "y.txt", "y one\n"}});
  ASSERT_TRUE(incremental({"a"}).ok());
  auto one = open_sets(data_.path(), e_.model_id());
  ASSERT_TRUE(one.ok() && *one);
  ASSERT_TRUE(incremental({"b"}).ok());
  auto two = open_sets(data_.path(), e_.model_id());
  ASSERT_TRUE(two.ok() && *two);

  korvane::index::ShardSet set = open();
  // vec from after a's run (1 row) and bm25 from after b's run (2 rows). The row counts disagree,
  // and the run refuses with both counts in the message.
  PlaneSets mixed{(*one)->vec, (*two)->bm25};
  auto refused = embed_paths_with_sets(set, data_.path(), "a", {"x.txt"}, &mixed, e_, 1200);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "vector and bm25 segments out of sync (1 vs 2 rows); retry");

  // Sets opened before b's rows were written: the run reads the planes afresh and neither
  // duplicates nor loses a row.
  write({{"b", "y.txt", "y two\n"}});
  korvane::index::ShardSet newer = open();
  auto stale = embed_paths_with_sets(newer, data_.path(), "b", {"y.txt"}, &**one, e_, 1200);
  ASSERT_TRUE(stale.ok()) << stale.error().to_string();
  EXPECT_EQ(live(), (std::multiset<std::tuple<std::string, std::string, uint32_t>>{
                        {"a", "x.txt", 1}, {"b", "y.txt", 1}}));
  // Re-embedding b's edited y.txt retires exactly its one old row in the vec plane.
  EXPECT_EQ(index::segment_stats(data_.file("vec"), e_.model_id()).deleted, 1u);
}

TEST_F(Planes, APairThatLostItsTwinIsNamedUntilAFullRun) {
  write({{"a", "x.txt", "x one\n"}});
  ASSERT_TRUE(incremental({"a"}).ok());
  // The model's bm25 segment paths; after one run there is exactly one pair.
  std::vector<std::string> lost = bm25::segment_paths(data_.file("bm25"), e_.model_id());
  ASSERT_EQ(lost.size(), 1u);
  fs::remove(lost[0]);
  // The pair was published (no record covers it): its rows are lost, which readers and the next
  // writer name with the run that mends it.
  auto sets = open_sets(data_.path(), e_.model_id());
  ASSERT_FALSE(sets.ok());
  EXPECT_NE(sets.error().to_string().find(lost[0] + ": BM25 segment missing"), std::string::npos)
      << sets.error().to_string();
  auto again = incremental({"a"});
  ASSERT_FALSE(again.ok());
  // The incremental run fails with the same message open_sets gives, naming the missing segment.
  EXPECT_EQ(again.error().to_string(), sets.error().to_string());
  korvane::index::ShardSet set = open();
  // A full run rebuilds every row from the shards, which restores x.txt's row.
  ASSERT_TRUE(embed_all_with(set, data_.path(), e_, 1200).ok());
  EXPECT_EQ(live(),
            (std::multiset<std::tuple<std::string, std::string, uint32_t>>{{"a", "x.txt", 1}}));
}

TEST_F(Planes, AFailingBm25TwinTakesItsVectorSegmentWithIt) {
  write({{"a", "x.txt", "x one\n"}});
  // With a file sitting where the bm25 folder should be, the bm25 segment cannot be written. The
  // vector segment made alongside it must not survive either.
  ASSERT_TRUE(write_file_atomic_for_test(data_.file("bm25")));
  auto failed = incremental({"a"});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(index::segment_paths(data_.file("vec"), e_.model_id()).empty());
  korvane::index::ShardSet set = open();
  EXPECT_FALSE(embed_all_with(set, data_.path(), e_, 1200).ok());
  EXPECT_TRUE(index::segment_paths(data_.file("vec"), e_.model_id()).empty());
  // Once the blocking file is gone, the same incremental run succeeds and writes the row.
  fs::remove(data_.file("bm25"));
  ASSERT_TRUE(incremental({"a"}).ok());
  EXPECT_EQ(live().size(), 1u);
}

TEST_F(Planes, RebuildReplacesEverySegmentByOnePair) {
  write({{"b", "y.txt", "b y\n"}});
  // The second shard is newer, but rebuild reports still come back ordered by repository, a then
  // b.
  write({{"a", "x.txt", "a x\n"}, {"a", "w.txt", "a w\n"}});
  ASSERT_TRUE(incremental({"a"}).ok());
  ASSERT_TRUE(incremental({"b"}).ok());
  // Tombstoning row 0 does not lose a row after the rebuild: all three rows come back live from
  // the shards.
  ASSERT_TRUE(
      index::write_tomb_side(index::segment_paths(data_.file("vec"), e_.model_id())[0], {0}).ok());
  // The embedder's count of texts seen becomes the content of test-v1.built.
  e_.seen = 1234;
  korvane::index::ShardSet set = open();
  auto reports = embed_all_with(set, data_.path(), e_, 1200);
  ASSERT_TRUE(reports.ok()) << reports.error().to_string();
  ASSERT_EQ(reports->size(), 2u);
  EXPECT_EQ((*reports)[0].repo, "a");
  EXPECT_EQ((*reports)[1].repo, "b");
  // Both reports carry one build time, since a single pair is built for all repositories.
  EXPECT_EQ((*reports)[0].index_build_ms, (*reports)[1].index_build_ms);
  EXPECT_EQ(*read_file(data_.file("vec/test-v1.built")), "1234");
  auto vec = files("vec"), bm = files("bm25");
  // The pair's vector segment, the stamp and the record of the rows' sources.
  ASSERT_EQ(vec.size(), 3u);
  ASSERT_EQ(bm.size(), 1u);
  EXPECT_EQ(vec[0], "test-v1.built");
  EXPECT_EQ(vec[2], "test-v1.sources");
  // The pair's names share their stem: the vec name minus its last 6 characters equals the bm25
  // name minus its last 7.
  EXPECT_EQ(vec[1].substr(0, vec[1].size() - 6), bm[0].substr(0, bm[0].size() - 7));
  EXPECT_EQ(live().size(), 3u);

  // Nothing visible: nothing written, the old pair stays.
  TempDir empty;
  auto none_set = korvane::index::ShardSet::open_dir(empty.path());
  // An empty shard set yields no reports and leaves the existing pair untouched.
  auto none = embed_all_with(*none_set, data_.path(), e_, 1200);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(files("vec"), vec);
  // Without a count no stamp is written.
  fs::remove(data_.file("vec/test-v1.built"));
  e_.seen.reset();
  ASSERT_TRUE(embed_all_with(set, data_.path(), e_, 1200).ok());
  EXPECT_FALSE(fs::exists(data_.file("vec/test-v1.built")));
}

// Each case writes a stamp holding a count, backdates it by age_s and asks whether a re-embed is
// due. Due needs a parseable non-zero stamp, an age past the threshold and a count at least 25%
// above the stamp: 1250 against 1000 is due, 1249 is not. 21599 s, one second short of six hours,
// is still too young. A future time counts as due. Blanks and a leading plus parse; a negative
// value, an empty value, a lone plus, letters, zero and values above the uint64 range do not.
TEST(Reembed, DueOnlyForOldStampsOfGrownModels) {
  struct Case {
    std::string_view name;
    std::string stamp;
    int64_t age_s;
    std::optional<uint64_t> seen;
    bool due;
  } cases[] = {
      {"grown by 25 %", "1000", 7 * 3600, 1250, true},
      {"grown by less", "1000", 7 * 3600, 1249, false},
      {"too young", "1000", 5 * 3600, 5000, false},
      {"just too young", "1000", 21599, 5000, false},
      {"dated in the future", "1000", -3600, 1250, true},
      {"blanks around", " 1000\n", 7 * 3600, 1250, true},
      {"plus sign", "+1000", 7 * 3600, 1250, true},
      {"minus", "-5", 7 * 3600, 1250, false},
      {"empty", "", 7 * 3600, 1250, false},
      {"lone plus", "+", 7 * 3600, 1250, false},
      {"trailing letters", "12ab", 7 * 3600, 1250, false},
      {"zero", "0", 7 * 3600, 1250, false},
      {"too large", "18446744073709551616", 7 * 3600, 1250, false},
      {"no count", "1000", 7 * 3600, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    std::string stamp = data.sub("vec") + "/m.built";
    ASSERT_TRUE(atomic_write(stamp, c.stamp).ok());
    struct timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    // Both access and modification times are shifted back by age_s; a negative age moves them into
    // the future.
    t[0].tv_sec -= c.age_s;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, stamp.c_str(), t, 0), 0);
    EXPECT_EQ(reembed_due(data.path(), "m", c.seen), c.due);
  }
  TempDir none;
  // With no stamp file at all, nothing is due, however large the count.
  EXPECT_FALSE(reembed_due(none.path(), "m", 1u << 30));
}

TEST_F(Planes, UnembeddedDocsListsVisibleFilesWithoutRows) {
  write({{"a", "x.txt", "x\n"}, {"a", "y.txt", "y\n"}, {"b", "z.txt", "z\n"}});
  korvane::index::ShardSet set = open();
  auto before = unembedded_docs(set, data_.path(), e_.model_id());
  ASSERT_TRUE(before.ok());
  EXPECT_TRUE(before->empty());  // no planes yet
  ASSERT_TRUE(embed_paths(set, data_.path(), "a", {"x.txt"}, e_, 1200).ok());
  auto after = unembedded_docs(set, data_.path(), e_.model_id());
  ASSERT_TRUE(after.ok());
  // Only a's x.txt has rows, so the rest are listed, ordered by repository and then path.
  EXPECT_EQ(*after,
            (std::vector<std::pair<std::string, std::string>>{{"a", "y.txt"}, {"b", "z.txt"}}));
}

TEST_F(Planes, ClearingRemovesEverySegmentOfTheModelOnly) {
  write({{"a", "x.txt", "x\n"}});
  ASSERT_TRUE(incremental({"a"}).ok());
  // A segment file of another model in the same folder must survive clearing this model's
  // segments.
  ASSERT_TRUE(atomic_write(data_.file("vec/other.d000000000100000000101.vrvec"), "x").ok());
  ASSERT_TRUE(clear_segments(data_.path(), e_.model_id()).ok());
  EXPECT_FALSE(plane_exists(data_.path(), e_.model_id()));
  EXPECT_EQ(files("vec"), std::vector<std::string>{"other.d000000000100000000101.vrvec"});
  EXPECT_TRUE(files("bm25").empty());
}

}  // namespace
}  // namespace korvane::embed::pipeline
