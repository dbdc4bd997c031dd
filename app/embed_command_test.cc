/*
 * End-to-end tests of the `embed` command on a real git repository. SetUp builds and indexes a
 * three-file repository, each test runs commands through the fixture's helpers, and the results
 * are checked in two ways. `live` reads the rows a vector model actually holds, and `expected`
 * re-chunks the indexed shards to get the rows every visible document should have; the two are
 * compared. `change_repo` edits, adds and deletes files, then commits and reindexes so the next
 * `embed` has work to do. `plane_files` and `orphan_side_files_absent` read the vec and bm25
 * folders directly, to catch rewrites and tombstone files left without their segment.
 */
#include "app/embed_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "app/test_process.h"
#include "embed/pipeline.h"
#include "embed/segment_paths.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::make_git_repo;
using testing::write_file;

using RowKey = std::tuple<std::string, std::string, std::array<uint8_t, 16>>;

// Commands on one git repository "alpha" whose planes the tests inspect.
class EmbedCommandE2E : public testing::CommandTest {
 protected:
  // Every test's `expected()` reads the shards this indexing writes, so a failed ASSERT here stops
  // the test before its body runs.
  void SetUp() override {
    CommandTest::SetUp();
    // Each file has a role in `change_repo`: keep.py is never touched, edit.py is rewritten every
    // round, and gone.py is deleted in round 0.
    ASSERT_TRUE(make_git_repo(repo(), {{"keep.py", "def keep():\n    return 1\n"},
                                       {"edit.py", "def edit():\n    return 2\n"},
                                       {"gone.py", "def gone():\n    return 3\n"}}));
    ASSERT_EQ(korvane({"index", repo()}).status, 0);
  }
  std::string repo() { return tmp_ / "alpha"; }

  // Live rows of the model as (repository, path, hash), with repetitions.
  std::multiset<RowKey> live(const std::string& model) {
    std::multiset<RowKey> out;
    auto sets = embed::pipeline::open_sets(data_, model);
    EXPECT_TRUE(sets.ok()) << sets.error().to_string();
    // An open that succeeds but holds no sets gives an empty multiset, not a failure, so the
    // comparison with `expected()` shows the missing rows.
    if (!sets.ok() || !*sets) return out;
    // A multiset keeps repetitions, so a chunk that is live twice makes the result unequal to
    // `expected()` instead of being hidden.
    for (uint32_t r : (*sets)->vec->live_rows()) {
      const embed::VecRowMeta* m = (*sets)->vec->row_meta(r);
      out.emplace(m->repo, m->path, m->hash);
    }
    return out;
  }
  // The rows every visible document should have now.
  std::multiset<RowKey> expected() {
    std::multiset<RowKey> out;
    auto set = index::ShardSet::open_dir(data_ + "/shards");
    EXPECT_TRUE(set.ok());
    // `live()` equals this only when these chunking arguments give the same chunks the embed
    // command produced.
    auto works = embed::pipeline::chunk_repo(*set, "alpha", 1200, std::nullopt);
    EXPECT_TRUE(works.ok());
    for (const auto& w : *works) out.emplace(w.meta.repo, w.meta.path, w.meta.hash);
    return out;
  }
  // Maps each file of both planes to its modification time; equal maps before and after a run mean
  // no file was created, removed or rewritten. The error_code makes a missing plane folder add
  // nothing instead of throwing.
  std::map<std::string, fs::file_time_type> plane_files() {
    std::map<std::string, fs::file_time_type> out;
    for (const char* plane : {"vec", "bm25"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(data_ + "/" + plane, ec)) {
        out[e.path().string()] = e.last_write_time();
      }
    }
    return out;
  }
  void orphan_side_files_absent() {
    for (const char* plane : {"vec", "bm25"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(data_ + "/" + plane, ec)) {
        std::string p = e.path().string();
        if (p.ends_with(".tomb")) {
          // Strips the five-character ".tomb" suffix, so "vec/x.tomb" must have "vec/x" beside it.
          EXPECT_TRUE(fs::exists(p.substr(0, p.size() - 5))) << "orphan " << p;
        }
      }
    }
  }
  // Round 1 sets edit.py to return 101 and adds new1.py. Only round 0 deletes gone.py, because the
  // file no longer exists afterwards.
  void change_repo(int round) {
    write_file(repo() + "/edit.py",
               "def edit():\n    return " + std::to_string(100 + round) + "\n");
    write_file(repo() + "/new" + std::to_string(round) + ".py", "def n():\n    pass\n");
    if (round == 0) fs::remove(repo() + "/gone.py");
    ASSERT_EQ(git(repo(), {"add", "-A"}).status, 0);
    ASSERT_EQ(git(repo(), {"commit", "-q", "-m", "change"}).status, 0);
    // The reindex is required, because embed works from the shards and not from the working tree.
    ASSERT_EQ(korvane({"reindex", "--repo", "alpha"}).status, 0);
  }
};

TEST_F(EmbedCommandE2E, RealRepositoryOnlyChangedFilesChangeRows) {
  auto first = exe({"embed"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(first.out.starts_with(
      "repo                      chunks cas_hits cas_misses embedded     ms\n"))
      << first.out;
  EXPECT_NE(first.out.find("index build (vec + bm25, once for all repos above): "),
            std::string::npos);
  EXPECT_EQ(live("rindex-v2"), expected());
  // Snapshot taken after the full run; the keys that differ after one change round tell which
  // files were re-embedded.
  std::multiset<RowKey> before = live("rindex-v2");

  change_repo(0);
  auto second = korvane({"embed", "--repo", "alpha"});
  ASSERT_EQ(second.status, 0) << second.err;
  std::multiset<RowKey> after = live("rindex-v2");
  EXPECT_EQ(after, expected());
  // keep.py kept its row; edit.py, gone.py and the new file changed.
  std::set<std::string> changed;
  // Symmetric difference by path: a path counts as changed when one of its (repo, path, hash) keys
  // appears on only one side.
  for (const RowKey& k : before) {
    if (!after.contains(k)) changed.insert(std::get<1>(k));
  }
  for (const RowKey& k : after) {
    if (!before.contains(k)) changed.insert(std::get<1>(k));
  }
  // keep.py is absent because its key is unchanged, which shows that unchanged files kept their
  // rows.
  EXPECT_EQ(changed, (std::set<std::string>{"edit.py", "gone.py", "new0.py"}));
  auto set = index::ShardSet::open_dir(data_ + "/shards");
  auto missing = embed::pipeline::unembedded_docs(*set, data_, "rindex-v2");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  auto coverage = korvane({"embcas-stats", "--coverage"});
  ASSERT_EQ(coverage.status, 0) << coverage.err;
  // After round 0 there are three indexed files (keep.py, edit.py and new0.py), because gone.py
  // was removed.
  EXPECT_TRUE(coverage.out.ends_with("total: 0 of 3 indexed files have no vector row\n"))
      << coverage.out;

  // A rerun writes nothing.
  auto files = plane_files();
  auto third = korvane({"embed", "--repo", "alpha"});
  ASSERT_EQ(third.status, 0) << third.err;
  // Same paths with the same write times: the third run published no segment and touched no
  // existing file.
  EXPECT_EQ(plane_files(), files);
  orphan_side_files_absent();
}

TEST_F(EmbedCommandE2E, RebuildModelStartsOverAndUnknownEmbeddersFail) {
  ASSERT_EQ(korvane({"embed", "--embedder", "hash"}).status, 0);
  // A stray file in the hash model's embcas folder must disappear after the rebuild, which shows
  // the rebuild clears that model's folder.
  write_file(data_ + "/embcas/hash-v1/pack.bin", "x");
  auto rebuilt = korvane({"embed", "--embedder", "hash", "--rebuild-model"});
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_FALSE(fs::exists(data_ + "/embcas/hash-v1/pack.bin"));
  // One vector segment remains, not the old one plus a new one.
  EXPECT_EQ(embed::index::segment_paths(data_ + "/vec", "hash-v1").size(), 1u);
  EXPECT_EQ(live("hash-v1"), expected());

  // Names are compared as given, so upper case is an unknown name with exit status 1.
  auto bad = korvane({"embed", "--embedder", "HASH"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: unknown --embedder 'HASH' (expected 'hash' or 'rindex')\n");
}

TEST_F(EmbedCommandE2E, Bm25PlaneThatIsAFileFailsWithoutAVectorSegment) {
  // A plain file where the bm25 folder belongs makes the run fail.
  write_file(data_ + "/bm25", "not a folder");
  auto failed = exe({"embed", "--repo", "alpha", "--embedder", "hash"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.starts_with("error: ")) << failed.err;
  // No hash-v1 vector segment exists after the failure, so a vector segment is not left behind
  // when the bm25 plane cannot be written.
  EXPECT_TRUE(embed::index::segment_paths(data_ + "/vec", "hash-v1").empty());
  fs::remove(data_ + "/bm25");
  // With the obstruction gone, the same command succeeds and produces the complete row set.
  auto ok = korvane({"embed", "--repo", "alpha", "--embedder", "hash"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(live("hash-v1"), expected());
}

// Two `embed --repo` and a `compact --vectors` started together, round after round: the planes
// stay in step, every visible file has exactly its current chunks live once, no side file is
// left without its segment.
TEST_F(EmbedCommandE2E, ConcurrentWritersLoseNoRowAndNoTombstone) {
  // A full embed first, so each round starts from complete planes.
  ASSERT_EQ(korvane({"embed"}).status, 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    change_repo(round);
    std::vector<testing::ProcessResult> results(3);
    std::vector<std::thread> runs;
    // Each thread writes only its own slot of `results`, and all threads are joined before the
    // slots are read.
    runs.emplace_back([&] { results[0] = exe({"embed", "--repo", "alpha"}); });
    runs.emplace_back([&] { results[1] = exe({"embed", "--repo", "alpha"}); });
    runs.emplace_back([&] { results[2] = exe({"compact", "--vectors"}); });
    for (auto& t : runs) t.join();
    for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(live("rindex-v2"), expected());
    orphan_side_files_absent();
  }
}

}  // namespace
}  // namespace korvane::app
