#include "app/mcp/watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "app/mcp/job_thread.h"
#include "core/temp_dir.h"

namespace korvane::mcp {
namespace {

void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(WatchTest, PathRelevance) {
  TempDir root;
  write_file(root / "gen/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55");
  struct Case {
    std::string_view rel;
    bool relevant;       // in a git repository
    bool plain = false;  // in a plain folder, when it differs
  };
  const Case cases[] = {
      {"src/lib.rs", true, true},
      {"lib.rs", true, true},
      {"target/debug/x.rs", false},
      {"node_modules/m/i.js", false},
      {".git/index", false},
      {".env", false},
      {"src/.hidden.rs", false},
      {"LICENSE-blob.bin", false},
      {"gen/out.rs", false},
      {"src/a/b/c.py", true, true},
      {"docs/node_modules", false},
      // Git listings index sources under bin/, plain folders do not.
      {"bin/tool.js", true, false},
      {"src/bin/main.rs", true, false},
      {"bin/target/x.rs", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rel));
    EXPECT_EQ(path_relevant(root.path(), c.rel, ingest::Listing::kGit), c.relevant);
    EXPECT_EQ(path_relevant(root.path(), c.rel, ingest::Listing::kPlain), c.plain);
  }
  EXPECT_TRUE(dir_relevant(root.path(), "src/sub", ingest::Listing::kGit));
  EXPECT_FALSE(dir_relevant(root.path(), "target", ingest::Listing::kGit));
  EXPECT_FALSE(dir_relevant(root.path(), "gen/sub", ingest::Listing::kGit));
  EXPECT_TRUE(dir_relevant(root.path(), "src/bin", ingest::Listing::kGit));
  EXPECT_FALSE(dir_relevant(root.path(), "src/bin", ingest::Listing::kPlain));
}

// Polls take_dirty for up to two seconds (the drain makes the first look enough in practice).
bool becomes_dirty(RepoWatch& w) {
  for (int i = 0; i < 200; ++i) {
    if (w.take_dirty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A process out of threads gets an error to report, not its end.
TEST(WatchTest, AWatcherWhoseThreadCannotStartFails) {
  TempDir root;
  set_thread_starter_for_testing([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  auto failed = RepoWatch::start(root.path(), ingest::Listing::kGit);
  set_thread_starter_for_testing(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("cannot start the watcher's thread"), std::string::npos)
      << failed.error().message();
  EXPECT_TRUE(RepoWatch::start(root.path(), ingest::Listing::kGit).ok());
}

TEST(WatchTest, EventsMarkTheRepositoryDirty) {
  TempDir root;
  write_file(root / "src/a.rs", "fn a() {}\n");
  write_file(root / "node_modules/m/i.js", "x\n");
  auto started = RepoWatch::start(root.path(), ingest::Listing::kGit);
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  RepoWatch& w = **started;
  // A new watch is dirty: what changed before it started is unknown, so the first look
  // re-indexes.
  EXPECT_TRUE(w.take_dirty());
  EXPECT_FALSE(w.take_dirty());
  // A mark from outside (the index changed under the session) is seen once.
  w.mark_dirty();
  EXPECT_TRUE(w.take_dirty());
  EXPECT_FALSE(w.take_dirty());

  // An edit made just before the look is seen by it: the look drains queued events first.
  write_file(root / "src/a.rs", "fn b() {}\n");
  EXPECT_TRUE(w.take_dirty());
  EXPECT_FALSE(w.take_dirty());
  // Skipped folders, dot-files and files without a language leave it clean.
  write_file(root / "node_modules/m/i.js", "y\n");
  write_file(root / ".env", "K=V\n");
  write_file(root / "notes.bin", "z");
  EXPECT_FALSE(w.take_dirty());
  // A folder made with a file in it: watched, scanned, seen; later edits inside too.
  write_file(root / "new/deep/x.py", "x = 1\n");
  EXPECT_TRUE(becomes_dirty(w));
  write_file(root / "new/deep/x.py", "x = 2\n");
  EXPECT_TRUE(becomes_dirty(w));
  // A renamed folder counts although its name has no language.
  std::filesystem::rename(root / "new", root / "renamed");
  EXPECT_TRUE(becomes_dirty(w));
  write_file(root / "renamed/deep/y.py", "y = 1\n");
  EXPECT_TRUE(becomes_dirty(w));
  std::filesystem::remove_all(root / "renamed");
  EXPECT_TRUE(becomes_dirty(w));
}

// A git repository's bin/ holds indexed sources, so an edit there is seen; in a plain folder bin/
// is not indexed and not watched.
TEST(WatchTest, EditsUnderBinFollowTheListing) {
  struct Case {
    ingest::Listing listing;
    bool seen;
  };
  for (const Case& c : {Case{ingest::Listing::kGit, true}, Case{ingest::Listing::kPlain, false}}) {
    SCOPED_TRACE(c.seen ? "git" : "plain");
    TempDir root;
    write_file(root / "bin/tool.js", "run()\n");
    write_file(root / "src/bin/main.rs", "fn main() {}\n");
    auto started = RepoWatch::start(root.path(), c.listing);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    RepoWatch& w = **started;
    EXPECT_TRUE(w.take_dirty());  // the mark a new watch starts with
    EXPECT_FALSE(w.take_dirty());
    write_file(root / "bin/tool.js", "run(1)\n");
    EXPECT_EQ(w.take_dirty(), c.seen);
    write_file(root / "src/bin/main.rs", "fn main() { go() }\n");
    EXPECT_EQ(w.take_dirty(), c.seen);
    write_file(root / "src/bin/new/x.rs", "fn x() {}\n");
    EXPECT_EQ(becomes_dirty(w), c.seen);
  }
}

}  // namespace
}  // namespace korvane::mcp
