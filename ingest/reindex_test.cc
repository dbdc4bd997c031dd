#include "ingest/reindex.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "ingest/content_delta.h"
#include "ingest/index_repo.h"
#include "ingest/lock_testing.h"
#include "ingest/plain_folder.h"
#include "ingest/test_support.h"
#include "ingest/worktree.h"

namespace korvane::ingest {
namespace {

using testing::git;
using testing::live_copies;
using testing::shard_count;
using testing::TempDir;
using testing::visible_contents;
using testing::write_file;
using Docs = std::map<std::string, std::string>;

class ReindexTest : public testing::IndexedRepoTest {
 protected:
  void SetUp() override {
    index_first(
        {{"keep.rs", "fn keep() {}\n"}, {"edit.py", "x = 1\n"}, {"drop.go", "package drop\n"}});
  }
  void TearDown() override { set_repo_lock_wait_for_testing(std::nullopt); }

  std::string head() {
    std::string h = git(repo_.path(), {"rev-parse", "HEAD"});
    return h.substr(0, 40);
  }
  Result<IndexReport> reindex() { return reindex_repo("r", data_.path(), *cas_); }
};

TEST_F(ReindexTest, UnchangedHeadWritesNothing) {
  auto before = load_state(data_.path(), "r");
  before->indexed_at = "2000-01-01T00:00:00Z";
  ASSERT_TRUE(save_state(data_.path(), *before).ok());
  auto r = reindex();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->added, 0u);
  EXPECT_EQ(r->deleted, 0u);
  EXPECT_EQ(r->unchanged, 3u);
  EXPECT_TRUE(r->paths.empty());
  EXPECT_EQ(r->commit, head());
  EXPECT_EQ(shard_count(data_.path()), 1u);
  auto after = load_state(data_.path(), "r");
  EXPECT_NE(after->indexed_at, before->indexed_at);
  EXPECT_EQ(after->last_commit, head());
}

TEST_F(ReindexTest, FastForwardExtractsOnlyChangedBlobs) {
  write_file(repo_ / "edit.py", "x = 2\n");
  std::remove((repo_ / "drop.go").c_str());
  write_file(repo_ / "new.ts", "export const n = 1;\n");
  commit("second");
  auto r = reindex();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->added, 2u);
  EXPECT_EQ(r->deleted, 2u);
  EXPECT_EQ(r->unchanged, 1u);
  EXPECT_EQ(r->paths, (std::vector<std::string>{"drop.go", "edit.py", "new.ts"}));
  EXPECT_EQ(shard_count(data_.path()), 2u);
  expect_docs(
      {{"keep.rs", "fn keep() {}\n"}, {"edit.py", "x = 2\n"}, {"new.ts", "export const n = 1;\n"}});
  // A file grown past the content cap loses its document and gets none.
  write_file(repo_ / "keep.rs", std::string(4194305, 'k'));
  commit("third");
  r = reindex();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->added, 0u);
  EXPECT_EQ(r->deleted, 1u);
  expect_docs({{"edit.py", "x = 2\n"}, {"new.ts", "export const n = 1;\n"}});
}

TEST_F(ReindexTest, RewrittenHistoryGivesAFullReindex) {
  write_file(repo_ / "edit.py", "x = 2\n");
  commit("second");
  ASSERT_TRUE(reindex().ok());
  // The indexed commit is rewritten (as a rebase would): it is no ancestor of the new HEAD.
  std::remove((repo_ / "drop.go").c_str());
  write_file(repo_ / "edit.py", "x = 3\n");
  git(repo_.path(), {"add", "-A"});
  git(repo_.path(), {"commit", "-q", "--amend", "-m", "second, rewritten"});
  auto r = reindex();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->deleted, 3u);
  EXPECT_EQ(r->unchanged, 0u);
  EXPECT_EQ(r->added, 2u);
  EXPECT_EQ(r->paths, (std::vector<std::string>{"drop.go", "edit.py", "keep.rs"}));
  expect_docs({{"keep.rs", "fn keep() {}\n"}, {"edit.py", "x = 3\n"}});
  EXPECT_EQ(load_state(data_.path(), "r")->last_commit, head());

  // A saved commit that is not even an object of the repository: full re-index again.
  auto state = load_state(data_.path(), "r");
  state->last_commit = std::string(40, 'f');
  ASSERT_TRUE(save_state(data_.path(), *state).ok());
  r = reindex();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->deleted, 2u);
  expect_docs({{"keep.rs", "fn keep() {}\n"}, {"edit.py", "x = 3\n"}});
}

TEST_F(ReindexTest, WorkingTreeBackToHeadByContent) {
  git(repo_.path(), {"config", "core.autocrlf", "false"});
  write_file(repo_ / "crlf.md", "one\r\ntwo\r\n");
  commit("crlf");
  ASSERT_TRUE(reindex().ok());
  // Uncommitted edits, an untracked file, a deleted file, all taken from the working tree.
  write_file(repo_ / "edit.py", "x = 'draft'\n");
  write_file(repo_ / "scratch.rs", "fn scratch() {}\n");
  std::remove((repo_ / "drop.go").c_str());
  auto w = reindex_worktree_cached("r", data_.path(), *cas_, nullptr);
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  // crlf.md: HEAD holds CR LF, the working tree's read compares by the LF form: unchanged.
  expect_docs({{"keep.rs", "fn keep() {}\n"},
               {"edit.py", "x = 'draft'\n"},
               {"scratch.rs", "fn scratch() {}\n"},
               {"crlf.md", "one\r\ntwo\r\n"}});
  EXPECT_TRUE(load_state(data_.path(), "r")->worktree);

  auto r = reindex();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->commit, head());
  EXPECT_EQ(r->paths, (std::vector<std::string>{"drop.go", "edit.py", "scratch.rs"}));
  EXPECT_EQ(r->added, 2u);  // unchanged files are not rewritten
  EXPECT_EQ(r->deleted, 2u);
  expect_docs({{"keep.rs", "fn keep() {}\n"},
               {"edit.py", "x = 1\n"},
               {"drop.go", "package drop\n"},
               {"crlf.md", "one\r\ntwo\r\n"}});
  auto state = load_state(data_.path(), "r");
  EXPECT_FALSE(state->worktree);
  EXPECT_EQ(state->last_commit, head());
}

TEST_F(ReindexTest, OrphanCopiesDoNotResurfaceAfterAFastForward) {
  // A run wrote a newer copy of edit.py and failed before its tombstones and state.
  auto docs = extract_docs({{"edit.py", "x = 'orphaned'\n"}}, *cas_);
  ASSERT_TRUE(write_shard(data_ / "shards", "r", std::move(docs)).ok());
  ASSERT_EQ(live_copies(data_.path(), "r").at("edit.py"), 2);
  std::remove((repo_ / "edit.py").c_str());
  commit("drop edit.py");
  auto r = reindex();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  expect_docs({{"keep.rs", "fn keep() {}\n"}, {"drop.go", "package drop\n"}});
}

TEST_F(ReindexTest, ErrorsAndPlainFolders) {
  auto r = reindex_repo("nope", data_.path(), *cas_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind(
                "repo 'nope' is not registered (run korvane index PATH --name nope first): ", 0),
            0u);

  TempDir folder;
  write_file(folder / "n.md", "note\n");
  ASSERT_TRUE(index_dir_skipping(folder.path(), "plain", data_.path(), *cas_, {}, false).ok());
  write_file(folder / "n.md", "note, edited\n");
  r = reindex_repo("plain", data_.path(), *cas_);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->commit, "");
  EXPECT_EQ(visible_contents(data_.path(), "plain").at("n.md"), "note, edited\n");

  // A registered checkout that no longer opens is an error, never a plain folder.
  TempDir gone;
  write_file(gone / "x.rs", "fn x() {}\n");
  RepoState s;
  s.name = "gone";
  s.path = gone.path();
  s.indexed_at = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(save_state(data_.path(), s).ok());
  r = reindex_repo("gone", data_.path(), *cas_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "opening " + gone.path());
}

TEST_F(ReindexTest, BusyLockIsReportedAsSkipped) {
  write_file(repo_ / "edit.py", "x = 9\n");
  commit("second");
  auto held =
      testing::held_lock(RepoLock::acquire(data_.path(), "r", std::chrono::milliseconds(0)));
  ASSERT_TRUE(held.has_value());
  set_repo_lock_wait_for_testing(std::chrono::milliseconds(50));
  auto before = load_state(data_.path(), "r");
  auto r = reindex();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_repo_busy(r.error()));
  EXPECT_EQ(*load_state(data_.path(), "r"), *before);
  EXPECT_EQ(visible_contents(data_.path(), "r").at("edit.py"), "x = 1\n");
}

TEST_F(ReindexTest, TwoProcessesReindexingHeadAtOnce) {
  write_file(repo_ / "edit.py", "x = 5\n");
  write_file(repo_ / "more.rs", "fn more() {}\n");
  commit("second");
  pid_t kids[2];
  for (pid_t& kid : kids) {
    kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      auto c = cas::Cas::open(data_ / "cas");
      auto r = reindex_repo("r", data_.path(), *c);
      ::_exit(r.ok() ? 0 : 1);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  expect_docs({{"keep.rs", "fn keep() {}\n"},
               {"edit.py", "x = 5\n"},
               {"drop.go", "package drop\n"},
               {"more.rs", "fn more() {}\n"}});
  EXPECT_EQ(shard_count(data_.path()), 2u);  // the second run found nothing left to do
}

// The shard files of <data_dir>/shards, oldest first (their names carry their creation time).
std::vector<std::string> shard_files(const std::string& data_dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(data_dir + "/shards"))
    if (e.path().extension() == ".vrsk") out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A shard file that is gone (deleted by hand, lost with a disk) leaves the state saying the
// repository is indexed at its commit while no shard holds some or all of its documents. The
// next re-index writes those again, as a first index would, and says how many; an intact index
// has none to write.
TEST(ReindexLostShards, DocumentsNoShardHoldsAreIndexedAgain) {
  enum class Lose { kNone, kAll, kNewest, kOldest };
  struct Case {
    std::string_view name;
    bool second_run;    // a commit changing edit.py and adding new.ts, re-indexed (2 shards)
    Lose lose;          // the shard files deleted then
    bool commit_after;  // a commit changing drop.go after the loss
    uint64_t added, deleted, unchanged, restored;
  };
  const Case cases[] = {
      {"intact", false, Lose::kNone, false, 0, 0, 4, 0},
      {"the only shard gone", false, Lose::kAll, false, 4, 0, 0, 4},
      {"the newer of two shards gone", true, Lose::kNewest, false, 2, 0, 3, 2},
      {"the older of two shards gone", true, Lose::kOldest, false, 3, 0, 2, 3},
      {"every shard gone, HEAD moved on", true, Lose::kAll, true, 5, 0, 0, 4},
  };
  const std::string marked = std::string(kNameOnlyMarker) + ": stands in\nfile: entry.dat\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data, repo;
    auto cache = cas::Cas::open(data / "cas");
    ASSERT_TRUE(cache.ok());
    git(repo.path(), {"init", "-q"});
    Docs want = {{"keep.rs", "fn keep() {}\n"},
                 {"edit.py", "x = 1\n"},
                 {"drop.go", "package drop\n"},
                 {"entry.dat", marked}};
    for (const auto& [path, text] : want) write_file(repo / path, text);
    // Never documents: a binary file of a known language and an image.
    write_file(repo / "bin.c", std::string("int\0x;\n", 7));
    write_file(repo / "logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'p'));
    git(repo.path(), {"add", "-A"});
    git(repo.path(), {"commit", "-q", "-m", "first"});
    ASSERT_TRUE(index_repo(repo.path(), "r", data.path(), *cache).ok());
    if (c.second_run) {
      want["edit.py"] = "x = 2\n";
      want["new.ts"] = "export const n = 1;\n";
      for (const char* p : {"edit.py", "new.ts"}) write_file(repo / p, want[p]);
      git(repo.path(), {"add", "-A"});
      git(repo.path(), {"commit", "-q", "-m", "second"});
      ASSERT_TRUE(reindex_repo("r", data.path(), *cache).ok());
    }
    std::vector<std::string> shards = shard_files(data.path());
    ASSERT_EQ(shards.size(), c.second_run ? 2u : 1u);
    if (c.lose == Lose::kAll || c.lose == Lose::kNewest) std::remove(shards.back().c_str());
    if (c.lose == Lose::kAll || c.lose == Lose::kOldest) std::remove(shards.front().c_str());
    if (c.commit_after) {
      want["drop.go"] = "package drop // again\n";
      write_file(repo / "drop.go", want["drop.go"]);
      git(repo.path(), {"commit", "-q", "-am", "third"});
    }

    auto r = reindex_repo("r", data.path(), *cache);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->added, c.added);
    EXPECT_EQ(r->deleted, c.deleted);
    EXPECT_EQ(r->unchanged, c.unchanged);
    EXPECT_EQ(r->restored, c.restored);
    EXPECT_EQ(visible_contents(data.path(), "r"), want);
    for (const auto& [path, n] : live_copies(data.path(), "r")) EXPECT_EQ(n, 1) << path;
    // Mended: the next run finds everything in place.
    auto again = reindex_repo("r", data.path(), *cache);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->added, 0u);
    EXPECT_EQ(again->restored, 0u);
    EXPECT_EQ(again->unchanged, want.size());
  }
}

}  // namespace
}  // namespace korvane::ingest
