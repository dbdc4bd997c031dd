#include "app/hooks/listing_memo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/test_process.h"
#include "core/file_util.h"
#include "ingest/worktree.h"

extern char** environ;

namespace korvane::hooks {
namespace {

using app::testing::git;
using app::testing::write_file;

TEST(ListingMemo, BytesRoundTripAndDamageIsRefused) {
  ListingMemo memo{"/src/r", std::string("/home/u\0", 8), {}, {"a.rs", "src/b.py"}};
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
        "korvane hook listing 2\n" + bytes.substr(23)}) {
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
        root_, {{"a.rs", "fn a() {}\n"},
                {"src/b.py", "def b():\n    pass\n"},
                {".gitignore", "*.o\n"}}));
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
      {"a file renamed", [&] { std::rename((r + "/pkg/deep/z.go").c_str(), (r + "/pkg/z.go").c_str()); }},
      {".gitignore rewritten in place, same size", [&] { write_file(r + "/.gitignore", "*.go\n"); }},
      {"a nested .gitignore", [&] { write_file(r + "/build/.gitignore", "*.rs\n"); }},
      {"a nested .gitignore emptied", [&] { write_file(r + "/build/.gitignore", ""); }},
      {"an ignored file added to git's index",
       [&] { EXPECT_EQ(git(r, {"add", "-f", "pkg/z.go"}).status, 0); }},
      {"git's own exclude file", [&] { write_file(r + "/.git/info/exclude", "build/\n"); }},
      {"the checkout's configuration",
       [&] { EXPECT_EQ(git(r, {"config", "core.ignorecase", "true"}).status, 0); }},
      {"the user's global ignore file", [&] { write_file(home_.path() + "/git/ignore", "src/\n"); }},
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

// Where git would read something the stamp does not cover, git runs every time.
TEST_F(ListingMemoTest, WhatTheStampCannotCoverRunsGitEveryTime) {
  const struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"an ignore file named in the configuration",
       [&] { EXPECT_EQ(git(root_, {"config", "core.excludesFile", "/tmp/x"}).status, 0); }},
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
