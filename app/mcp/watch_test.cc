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
    bool relevant;
  };
  const Case cases[] = {
      {"src/lib.rs", true},         {"lib.rs", true},
      {"target/debug/x.rs", false}, {"node_modules/m/i.js", false},
      {".git/index", false},        {".env", false},
      {"src/.hidden.rs", false},    {"LICENSE-blob.bin", false},
      {"gen/out.rs", false},        {"src/a/b/c.py", true},
      {"docs/node_modules", false},
  };
  for (const Case& c : cases) EXPECT_EQ(path_relevant(root.path(), c.rel), c.relevant) << c.rel;
  EXPECT_TRUE(dir_relevant(root.path(), "src/sub"));
  EXPECT_FALSE(dir_relevant(root.path(), "target"));
  EXPECT_FALSE(dir_relevant(root.path(), "gen/sub"));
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
  auto failed = RepoWatch::start(root.path());
  set_thread_starter_for_testing(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("cannot start the watcher's thread"), std::string::npos)
      << failed.error().message();
  EXPECT_TRUE(RepoWatch::start(root.path()).ok());
}

TEST(WatchTest, EventsMarkTheRepositoryDirty) {
  TempDir root;
  write_file(root / "src/a.rs", "fn a() {}\n");
  write_file(root / "node_modules/m/i.js", "x\n");
  auto started = RepoWatch::start(root.path());
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  RepoWatch& w = **started;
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

}  // namespace
}  // namespace korvane::mcp
