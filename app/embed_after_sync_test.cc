/*
 * Tests embed_after_sync in this process against a temporary data folder, capturing what it
 * prints. Repositories are made with git, indexed through the korvane command, then passed to the
 * function as hand-made index reports. The cases cover four things: a data folder without shards,
 * a first build that embeds every repository, quiet or incremental later runs, and BM25 and vector
 * planes that fell out of step being rebuilt into one pair.
 */
#include "app/embed_after_sync.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/test_process.h"
#include "embed/segment_paths.h"

namespace korvane::app {
namespace {

using testing::make_git_repo;
using testing::write_file;

// Only repo, added and deleted are set; every other field keeps IndexReport's defaults.
ingest::IndexReport report(std::string repo, uint64_t added, uint64_t deleted) {
  ingest::IndexReport r;
  r.repo = std::move(repo);
  r.added = added;
  r.deleted = deleted;
  return r;
}

class EmbedAfterSyncTest : public testing::CommandTest {
 protected:
  // Runs embed_after_sync in this process, returning its status and what it printed.
  std::pair<Status, std::string> run(const std::vector<ingest::IndexReport>& reports) {
    ::testing::internal::CaptureStdout();
    Status s = embed_after_sync(data_, reports);
    // Flushed before the capture ends, so text still held in stdio's buffer reaches the returned
    // string.
    std::fflush(stdout);
    return {std::move(s), ::testing::internal::GetCapturedStdout()};
  }
  std::vector<std::string> vec_segments() {
    // The number of vector segments for the model "rindex-v2" tells a full build (one segment)
    // from an incremental run (one more).
    return embed::index::segment_paths(data_ + "/vec", "rindex-v2");
  }
};

TEST_F(EmbedAfterSyncTest, NoShardsStillSelectsTheEmbedder) {
  auto [ok, out] = run({report("a", 1, 0)});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(out, "");
  // With no shards the call creates nothing, not even the data folder.
  EXPECT_FALSE(std::filesystem::exists(data_));
  // A base URL with no model makes even an empty report list fail, so the embedder is selected
  // before shards are looked at.
  setenv("KORVANE_EMBED_BASE", "http://127.0.0.1:9", 1);
  unsetenv("KORVANE_EMBED_MODEL");
  auto [failed, none] = run({});
  unsetenv("KORVANE_EMBED_BASE");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "KORVANE_EMBED_MODEL is not set");
}

TEST_F(EmbedAfterSyncTest, FirstRunBuildsThePlaneThenOnlyChangesRun) {
  ASSERT_TRUE(
      make_git_repo(tmp_ / "web", {{"src/upload.py", "def retry_upload(n):\n    return n\n"}}));
  ASSERT_TRUE(make_git_repo(tmp_ / "api", {{"main.go", "package main\n\nfunc main() {}\n"}}));
  ASSERT_EQ(korvane({"index", tmp_ / "web"}).status, 0);
  ASSERT_EQ(korvane({"index", tmp_ / "api"}).status, 0);

  // No plane yet: every repository with documents is embedded, whatever the reports say.
  auto [first, table] = run({report("web", 0, 0)});
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_TRUE(table.starts_with("semantic plane:\nrepo ")) << table;
  EXPECT_NE(table.find("\napi "), std::string::npos);
  EXPECT_NE(table.find("\nweb "), std::string::npos);
  EXPECT_NE(table.find("index build (vec + bm25, once for all repos above): "), std::string::npos);
  // One segment: the first build writes a single pair covering both repositories.
  ASSERT_EQ(vec_segments().size(), 1u);

  // The plane exists and nothing changed: nothing runs, nothing is printed.
  auto [quiet, nothing] = run({report("web", 0, 0), report("api", 0, 0)});
  EXPECT_TRUE(quiet.ok());
  EXPECT_EQ(nothing, "");
  EXPECT_EQ(vec_segments().size(), 1u);

  // A changed repository: an incremental run over it alone.
  write_file(tmp_ / "web/src/cookies.py", "def parse_cookie(header):\n    return header\n");
  ASSERT_EQ(testing::git(tmp_ / "web", {"add", "-A"}).status, 0);
  ASSERT_EQ(testing::git(tmp_ / "web", {"commit", "-q", "-m", "more"}).status, 0);
  ASSERT_EQ(korvane({"reindex", "--repo", "web"}).status, 0);
  auto [inc, rows] = run({report("web", 1, 0)});
  ASSERT_TRUE(inc.ok()) << inc.error().to_string();
  EXPECT_NE(rows.find("\nweb "), std::string::npos) << rows;
  EXPECT_EQ(rows.find("\napi "), std::string::npos) << rows;
  // The incremental run adds a second segment and leaves the first in place.
  EXPECT_EQ(vec_segments().size(), 2u);
}

TEST_F(EmbedAfterSyncTest, PlanesOutOfStepAreRebuilt) {
  ASSERT_TRUE(make_git_repo(tmp_ / "web", {{"a.py", "def a():\n    return 1\n"}}));
  ASSERT_EQ(korvane({"index", tmp_ / "web"}).status, 0);
  ASSERT_TRUE(run({}).first.ok());
  // A BM25 segment without its vector twin: an incremental run would refuse every time.
  std::vector<std::string> bm25 = embed::bm25::segment_paths(data_ + "/bm25", "rindex-v2");
  ASSERT_EQ(bm25.size(), 1u);
  // The copy gets a name that no segment of the run has, so the BM25 plane holds one segment more
  // than the vector plane.
  std::string stray = data_ + "/bm25/rindex-v2.d999999999999999999999.vrbm25";
  std::filesystem::copy_file(bm25[0], stray);
  write_file(tmp_ / "web/b.py", "def b():\n    return 2\n");
  ASSERT_EQ(testing::git(tmp_ / "web", {"add", "-A"}).status, 0);
  ASSERT_EQ(testing::git(tmp_ / "web", {"commit", "-q", "-m", "b"}).status, 0);
  ASSERT_EQ(korvane({"reindex", "--repo", "web"}).status, 0);
  auto [rebuilt, out] = run({report("web", 1, 0)});
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().to_string();
  EXPECT_TRUE(out.starts_with("semantic plane:\n")) << out;
  // The rebuild removes the stray segment and leaves one vector segment again.
  EXPECT_FALSE(std::filesystem::exists(stray));
  EXPECT_EQ(vec_segments().size(), 1u);
  // In step again: the next change runs incrementally.
  auto [next, more] = run({report("web", 0, 1)});
  EXPECT_TRUE(next.ok()) << next.error().to_string();
}

}  // namespace
}  // namespace korvane::app
