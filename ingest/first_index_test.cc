#include "ingest/first_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "ingest/repo_state.h"
#include "ingest/test_support.h"

namespace korvane::ingest {
namespace {

using testing::git;
using testing::live_copies;
using testing::TempDir;
using testing::visible_contents;
using testing::write_file;

class FirstIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = cas::Cas::open(data_ / "cas");
    ASSERT_TRUE(c.ok());
    cas_.emplace(std::move(c).value());
  }
  TempDir data_, dir_;
  std::optional<cas::Cas> cas_;
};

TEST_F(FirstIndexTest, FolderWithoutGitIsAPlainFolder) {
  write_file(dir_ / "notes.md", "# notes\n");
  write_file(dir_ / "a.docx", "d");
  auto r = index_repo_or_folder(dir_.path(), "notes", data_.path(), *cas_);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->commit, "");
  EXPECT_EQ(r->paths, (std::vector<std::string>{"a.docx", "notes.md"}));
  auto state = load_state(data_.path(), "notes");
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->plain);
  EXPECT_TRUE(state->skip.empty());
  EXPECT_FALSE(state->pdf_text);
  EXPECT_EQ(state->path, dir_.path());

  auto again = index_repo_or_folder(dir_.path(), "notes", data_.path(), *cas_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "repo 'notes' is already registered; use korvane reindex --repo notes");
}

// A first index killed between its shard and its state leaves a whole shard of the name; the
// next first index replaces those documents instead of doubling them, for git repositories and
// plain folders alike. Other repositories' documents are left alone.
TEST_F(FirstIndexTest, RerunAfterAnUnfinishedFirstIndexDoesNotDouble) {
  write_file(dir_ / "other/keep.md", "# keep\n");
  ASSERT_TRUE(index_repo_or_folder(dir_ / "other", "other", data_.path(), *cas_).ok());
  write_file(dir_ / "plain/a.md", "# a\n");
  write_file(dir_ / "plain/b.rs", "fn b() {}\n");
  write_file(dir_ / "git/c.rs", "fn c() {}\n");
  git(dir_ / "git", {"init", "-q"});
  git(dir_ / "git", {"add", "-A"});
  git(dir_ / "git", {"commit", "-q", "-m", "one"});
  for (std::string name : {"plain", "git"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(index_repo_or_folder(dir_ / name, name, data_.path(), *cas_).ok());
    std::map<std::string, int> once = live_copies(data_.path(), name);
    // The state never made it to disk.
    ASSERT_EQ(::unlink(state_path(data_.path(), name).c_str()), 0);
    auto again = index_repo_or_folder(dir_ / name, name, data_.path(), *cas_);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(live_copies(data_.path(), name), once);
    for (const auto& [path, n] : once) EXPECT_EQ(n, 1) << path;
  }
  EXPECT_EQ(live_copies(data_.path(), "other"), (std::map<std::string, int>{{"keep.md", 1}}));
}

// A first index whose state cannot be saved (a full disk, no inodes left) leaves no shard of an
// unregistered repository for searches to find: registered with its shard, or neither.
TEST_F(FirstIndexTest, StateThatCannotBeSavedWithdrawsTheShard) {
  struct Case {
    std::string_view name;
    bool repos_is_a_file;  // the state cannot be written
    bool registered;
  };
  for (const Case& c : {Case{"saved", false, true}, Case{"not saved", true, false}}) {
    SCOPED_TRACE(c.name);
    TempDir data;
    write_file(data / "shards/shard-01ARZ3NDEKTSV4RRFFQ69G5FAV.vrsk", "a published shard");
    if (c.repos_is_a_file) write_file(data / "repos", "not a folder");
    RepoState state;
    state.name = "r";
    state.path = dir_.path();
    state.indexed_at = iso_now();
    const std::string written = data / "shards/shard-01ARZ3NDEKTSV4RRFFQ69G5FAV.vrsk";
    ::testing::internal::CaptureStderr();
    Status st = register_first_index(data.path(), state, written);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(st.ok(), c.registered);
    EXPECT_EQ(load_state(data.path(), "r").ok(), c.registered);
    EXPECT_EQ(std::filesystem::exists(written), c.registered);
    if (!c.registered) {
      EXPECT_NE(st.error().to_string().find(data / "repos"), std::string::npos)
          << st.error().to_string();
      EXPECT_NE(err.find("withdrew the shard of a first index"), std::string::npos) << err;
    }
  }
}

// A state file of the name whose content is damaged: refused by default, naming the file; with
// kReplace the folder is indexed as for a new name, and none of the documents indexed before (from
// an older commit or an older folder) stays visible. A state that cannot be read at all is never
// replaced. Git repositories and plain folders alike; other repositories are left alone.
TEST_F(FirstIndexTest, DamagedStateIsRefusedOrReplaced) {
  write_file(dir_ / "other/keep.md", "# keep\n");
  ASSERT_TRUE(index_repo_or_folder(dir_ / "other", "other", data_.path(), *cas_).ok());
  write_file(dir_ / "plain/a.md", "# a\n");
  write_file(dir_ / "git/a.rs", "fn a() {}\n");
  git(dir_ / "git", {"init", "-q"});
  git(dir_ / "git", {"add", "-A"});
  git(dir_ / "git", {"commit", "-q", "-m", "one"});
  for (std::string name : {"plain", "git"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(index_repo_or_folder(dir_ / name, name, data_.path(), *cas_).ok());
    // The folder moves on: a.* is gone and b.* new.
    const std::string ext = name == "git" ? ".rs" : ".md";
    std::filesystem::remove(dir_ / (name + "/a" + ext));
    write_file(dir_ / (name + "/b" + ext), "fn b() {}\n");
    if (name == "git") {
      git(dir_ / "git", {"add", "-A"});
      git(dir_ / "git", {"commit", "-q", "-m", "two"});
    }
    const std::string file = state_path(data_.path(), name);
    const std::string good = testing::read_whole(file);
    const std::map<std::string, int> before = live_copies(data_.path(), name);

    // Not readable at all (a folder in its place): refused either way.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    std::filesystem::create_directories(file);
    for (DamagedState how : {DamagedState::kRefuse, DamagedState::kReplace}) {
      auto r = index_repo_or_folder(dir_ / name, name, data_.path(), *cas_, how);
      ASSERT_FALSE(r.ok());
      EXPECT_FALSE(is_damaged_state(r.error())) << r.error().to_string();
      EXPECT_TRUE(std::filesystem::is_directory(file));
    }
    std::filesystem::remove(file);

    // Cut short: refused by default, naming the file and the command that replaces it.
    write_file(file, good.substr(0, good.size() / 2));
    auto refused = index_repo_or_folder(dir_ / name, name, data_.path(), *cas_);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(is_damaged_state(refused.error()));
    const std::string text = refused.error().to_string();
    EXPECT_EQ(text.rfind("damaged state file " + file + ": ", 0), 0u) << text;
    EXPECT_NE(text.find("korvane index "), std::string::npos) << text;
    EXPECT_EQ(live_copies(data_.path(), name), before);

    ::testing::internal::CaptureStderr();
    auto replaced =
        index_repo_or_folder(dir_ / name, name, data_.path(), *cas_, DamagedState::kReplace);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(replaced.ok()) << replaced.error().to_string();
    EXPECT_NE(logged.find("removed a damaged state file"), std::string::npos) << logged;
    EXPECT_EQ(live_copies(data_.path(), name), (std::map<std::string, int>{{"b" + ext, 1}}));
    auto state = load_state(data_.path(), name);
    ASSERT_TRUE(state.ok()) << state.error().to_string();
    EXPECT_EQ(state->path, dir_ / name);
    EXPECT_EQ(state->plain, name == "plain");
  }
  EXPECT_EQ(live_copies(data_.path(), "other"), (std::map<std::string, int>{{"keep.md", 1}}));
}

TEST_F(FirstIndexTest, GitCheckoutsAndBareRepositoriesAtHead) {
  git(dir_.path(), {"init", "-q"});
  write_file(dir_ / "a.rs", "fn a() {}\n");
  git(dir_.path(), {"add", "-A"});
  git(dir_.path(), {"commit", "-q", "-m", "one"});
  write_file(dir_ / "draft.rs", "fn draft() {}\n");  // untracked: not at HEAD
  auto r = index_repo_or_folder(dir_.path(), "repo", data_.path(), *cas_);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->commit.size(), 40u);
  EXPECT_EQ(visible_contents(data_.path(), "repo"),
            (std::map<std::string, std::string>{{"a.rs", "fn a() {}\n"}}));

  TempDir bare;
  git(bare.path(), {"clone", "-q", "--bare", dir_.path(), bare / "b.git"});
  r = index_repo_or_folder(bare / "b.git", "bare", data_.path(), *cas_);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(load_state(data_.path(), "bare")->plain);
  EXPECT_EQ(visible_contents(data_.path(), "bare").size(), 1u);
}

TEST_F(FirstIndexTest, PathsThatAreNeitherFail) {
  write_file(dir_ / "file.rs", "fn f() {}\n");
  write_file(dir_ / "broken/.git", "not a gitlink");
  for (const std::string& p : {dir_ / "missing", dir_ / "file.rs", dir_ / "broken"}) {
    SCOPED_TRACE(p);
    auto r = index_repo_or_folder(p, "x", data_.path(), *cas_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "opening " + p);
  }
}

TEST_F(FirstIndexTest, TwoProcessesRegisteringOneNameAtOnce) {
  for (int i = 0; i < 40; ++i) write_file(dir_ / ("f" + std::to_string(i) + ".md"), "note\n");
  pid_t kids[2];
  for (pid_t& kid : kids) {
    kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      auto c = cas::Cas::open(data_ / "cas");
      auto r = index_repo_or_folder(dir_.path(), "notes", data_.path(), *c);
      ::_exit(r.ok() ? 0 : r.error().kind() == ErrorKind::kAlreadyExists ? 3 : 1);
    }
  }
  int codes[2];
  for (int k = 0; k < 2; ++k) {
    int status = 0;
    ASSERT_EQ(::waitpid(kids[k], &status, 0), kids[k]);
    ASSERT_TRUE(WIFEXITED(status));
    codes[k] = WEXITSTATUS(status);
  }
  // One registers the folder; the other finds it registered once it gets the lock.
  EXPECT_EQ(std::min(codes[0], codes[1]), 0);
  EXPECT_EQ(std::max(codes[0], codes[1]), 3);
  for (const auto& [path, n] : live_copies(data_.path(), "notes")) EXPECT_EQ(n, 1) << path;
  EXPECT_EQ(visible_contents(data_.path(), "notes").size(), 40u);
}

}  // namespace
}  // namespace korvane::ingest
