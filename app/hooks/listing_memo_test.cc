#include "app/hooks/listing_memo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <unordered_set>

#include "app/test_process.h"
#include "core/file_util.h"
#include "ingest/worktree.h"

extern char** environ;

namespace korvane::hooks {
namespace {

using app::testing::git;
using app::testing::write_file;

TEST(ListingMemo, BytesRoundTripAndDamageIsRefused) {
  ListingMemo memo{"/src/r", std::string("/home/u\0", 8), {}, {"a.rs", "src/b.py"}, {"", "src"}};
  PathStamp s;
  s.path = "/src/r/.git/index";
  s.present = true;
  s.mode = 0100644;
  s.mtime = {1700000000, 5};
  s.ctime = {1700000001, 999999999};
  s.size = 1234;
  s.ino = 77;
  memo.stamps = {s, PathStamp{"/etc/gitconfig"}};
  const std::string bytes = encode_listing(memo);
  EXPECT_EQ(decode_listing(bytes), memo);
  for (const std::string& bad :
       {std::string(), bytes.substr(0, 10), bytes.substr(0, bytes.size() - 1), bytes + "x",
        "korvane hook listing 1\n" + bytes.substr(23)}) {
    EXPECT_EQ(decode_listing(bad), std::nullopt);
  }
}

// Waits until the file clock has moved past the change time of every file written so far, as it
// has when an agent's edit and the next hook are apart by more than a clock tick.
void let_the_clock_tick() {
  const ingest::FileTime start = ingest::file_clock_now();
  for (int i = 0; i < 400 && !(start < ingest::file_clock_now()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// HOME and XDG_CONFIG_HOME pointed at an empty folder for the test, so that the user's own git
// configuration plays no part, and no GIT_CONFIG variable (other tests of this process set some,
// and with one set the memo is never used).
class ListingMemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> git_vars;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry = *e;
      if (entry.starts_with("GIT_CONFIG")) git_vars.emplace_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string& name : git_vars) {
      saved_.emplace_back(name, std::optional<std::string>(::getenv(name.c_str())));
      ::unsetenv(name.c_str());
    }
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* v = ::getenv(name);
      saved_.emplace_back(name, v == nullptr ? std::nullopt : std::optional<std::string>(v));
      ::setenv(name, home_.path().c_str(), 1);
    }
    root_ = work_.path() + "/r";
    ASSERT_TRUE(app::testing::make_git_repo(
        root_,
        {{"a.rs", "fn a() {}\n"}, {"src/b.py", "def b():\n    pass\n"}, {".gitignore", "*.o\n"}}));
    write_file(root_ + "/build/x.o", "object");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // The listing through the memo, checked against git's own.
  std::vector<std::string> listed(bool* from_memo) {
    Result<std::vector<std::string>> got = list_with_memo(data_.path(), "r", root_, from_memo);
    Result<std::vector<std::string>> want = ingest::git_ls_files(root_);
    EXPECT_TRUE(got.ok() && want.ok());
    if (got.ok() && want.ok()) {
      EXPECT_EQ(*got, *want);
    }
    return got.ok() ? *got : std::vector<std::string>{};
  }

  // A settled tree is listed from the memo once a listing has recorded it (a listing that began
  // in the clock tick of a change records nothing, so a few ticks are allowed for).
  void expect_memo_used() {
    bool from_memo = false;
    for (int i = 0; i < 5 && !from_memo; ++i) {
      let_the_clock_tick();
      listed(&from_memo);
    }
    EXPECT_TRUE(from_memo);
  }

  TempDir home_, work_, data_;
  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Each change that can change git's listing is seen on the next call, however soon it comes.
TEST_F(ListingMemoTest, EveryChangeGitWouldListIsSeen) {
  const std::string r = root_;
  const struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"an untracked file", [&] { write_file(r + "/new.rs", "fn n() {}\n"); }},
      {"a file in a folder of ignored files only", [&] { write_file(r + "/build/y.rs", "x"); }},
      {"a new folder with a file", [&] { write_file(r + "/pkg/deep/z.go", "package deep\n"); }},
      {"an untracked file removed", [&] { std::remove((r + "/new.rs").c_str()); }},
      {"a file renamed",
       [&] { std::rename((r + "/pkg/deep/z.go").c_str(), (r + "/pkg/z.go").c_str()); }},
      {".gitignore rewritten in place, same size",
       [&] { write_file(r + "/.gitignore", "*.go\n"); }},
      {"a nested .gitignore", [&] { write_file(r + "/build/.gitignore", "*.rs\n"); }},
      {"a nested .gitignore emptied", [&] { write_file(r + "/build/.gitignore", ""); }},
      {"an ignored file added to git's index",
       [&] {
         EXPECT_EQ(git(r, {"add", "-f", "pkg/z.go"}).status, 0);
       }},
      {"git's own exclude file", [&] { write_file(r + "/.git/info/exclude", "build/\n"); }},
      {"the checkout's configuration",
       [&] {
         EXPECT_EQ(git(r, {"config", "core.ignorecase", "true"}).status, 0);
       }},
      {"the user's global ignore file",
       [&] { write_file(home_.path() + "/git/ignore", "src/\n"); }},
      {"a file through a link to a folder",
       [&] { std::filesystem::create_directory_symlink(r + "/src", r + "/link"); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    expect_memo_used();
    step.change();
    bool from_memo = true;
    listed(&from_memo);
    EXPECT_FALSE(from_memo);
  }
  expect_memo_used();
}

// The folders a memo names as plain are those of the tree without a CACHEDIR.TAG entry, and
// reading the listing with them skips, keeps and reads exactly what reading without them does:
// through a cache folder made, a tag added to a plain folder, and a folder replaced by a link
// that leads out of the checkout.
TEST_F(ListingMemoTest, PlainFoldersSpareOnlyStatsThatWouldFindNothing) {
  const std::string outside = work_.path() + "/outside";
  write_file(outside + "/secret.rs", "fn secret() {}\n");
  write_file(root_ + "/lnk/f.rs", "fn f() {}\n");
  ASSERT_EQ(git(root_, {"add", "lnk/f.rs"}).status, 0);
  const struct Step {
    const char* what;
    std::function<void()> change;
    std::set<std::string> plain;  // what the memo then names
    std::set<std::string> read;   // the files read
  } steps[] = {
      {"the tree as made", [] {}, {"", "src", "build", "lnk"}, {"a.rs", "lnk/f.rs", "src/b.py"}},
      {"a cache folder with a file",
       [&] {
         write_file(root_ + "/src/cache/CACHEDIR.TAG",
                    "Signature: 8a477f597d28d172789f06886806bc55\n");
         write_file(root_ + "/src/cache/c.rs", "fn c() {}\n");
       },
       {"", "src", "build", "lnk"},
       {"a.rs", "lnk/f.rs", "src/b.py"}},
      {"a tag added to a plain folder",
       [&] {
         write_file(root_ + "/lnk/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55\n");
       },
       {"", "src", "build"},
       {"a.rs", "src/b.py"}},
      {"a folder replaced by a link out of the checkout",
       [&] {
         std::filesystem::remove_all(root_ + "/lnk");
         std::filesystem::create_directory_symlink(outside, root_ + "/lnk");
         write_file(outside + "/f.rs", "fn f() {}\n");
       },
       {"", "src", "build"},
       {"a.rs", "src/b.py"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    expect_memo_used();
    bool from_memo = false;
    std::unordered_set<std::string> plain;
    Result<std::vector<std::string>> paths =
        list_with_memo(data_.path(), "r", root_, &from_memo, &plain);
    ASSERT_TRUE(paths.ok());
    ASSERT_TRUE(from_memo);
    EXPECT_EQ(std::set<std::string>(plain.begin(), plain.end()), step.plain);
    ingest::WorktreeHints hints;
    hints.plain_folders = plain;
    ingest::WorktreeCache with_cache, without_cache;
    const std::vector<ingest::WtFile> with =
        ingest::read_worktree_listed(root_, *paths, &with_cache, &hints);
    const std::vector<ingest::WtFile> without =
        ingest::read_worktree_listed(root_, *paths, &without_cache);
    std::set<std::string> read;
    ASSERT_EQ(with.size(), without.size());
    for (size_t i = 0; i < with.size(); ++i) {
      EXPECT_EQ(with[i].path, without[i].path);
      EXPECT_EQ(with[i].blob, without[i].blob);
      EXPECT_EQ(with[i].content, without[i].content);
      read.insert(with[i].path);
    }
    EXPECT_EQ(read, step.read);
  }
}

// Where git would read something the stamp does not cover, git runs every time.
TEST_F(ListingMemoTest, WhatTheStampCannotCoverRunsGitEveryTime) {
  const struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"an ignore file named in the configuration",
       [&] {
         EXPECT_EQ(git(root_, {"config", "core.excludesFile", "/tmp/x"}).status, 0);
       }},
      {"an included configuration",
       [&] { write_file(home_.path() + "/.gitconfig", "[Include]\n\tpath = /tmp/y\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    for (int i = 0; i < 2; ++i) {
      let_the_clock_tick();
      bool from_memo = true;
      listed(&from_memo);
      EXPECT_FALSE(from_memo);
    }
  }
  // A memo of another checkout at the same name is not taken for this one.
  std::filesystem::remove(home_.path() + "/.gitconfig");
  ASSERT_EQ(git(root_, {"config", "--unset", "core.excludesFile"}).status, 0);
  expect_memo_used();
  const std::string other = work_.path() + "/other";
  ASSERT_TRUE(app::testing::make_git_repo(other, {{"only.rs", "fn o() {}\n"}}));
  let_the_clock_tick();
  bool from_memo = true;
  Result<std::vector<std::string>> got = list_with_memo(data_.path(), "r", other, &from_memo);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(from_memo);
  EXPECT_EQ(*got, std::vector<std::string>{"only.rs"});
}

}  // namespace
}  // namespace korvane::hooks
