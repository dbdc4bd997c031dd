// Files and folders of a repository that are there but cannot be read: a folder that cannot be
// listed is left out of a first index with a warning, as an unreadable file is; a re-index keeps
// the indexed version of a file that is still there but can no longer be read (and of every file
// below a folder that can no longer be listed), with a warning naming it, instead of dropping it
// as deleted. Through `index`, `reindex` and `reindex --worktree`.
//
// The commands run as the user nobody when the test runs as root (root reads whatever the modes
// say), on a repository and data folder that user owns; the test skips where that cannot be
// arranged.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/test_process.h"
#include "gtest/gtest.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::write_file;

class Unreadable : public testing::CommandTest {
 protected:
  void SetUp() override {
    testing::CommandTest::SetUp();
    if (!testing::unprivileged_prefix()) GTEST_SKIP() << "running as root without setpriv";
    // The unprivileged user owns the repository and the data folder, and reaches them.
    ::chmod(tmp_.path().c_str(), 0755);
    repo_ = tmp_.sub("repo");
    ::mkdir(data_.c_str(), 0755);
  }
  void TearDown() override {
    // Readable again, so that the scratch folder can be removed.
    for (const std::string& p : locked_) ::chmod(p.c_str(), 0755);
  }

  // Hands every file below the scratch folder to the unprivileged user.
  void give_away() {
    const uid_t uid = testing::unprivileged_uid();
    for (const std::string& root : {repo_, data_}) {
      ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
      for (const auto& e : fs::recursive_directory_iterator(root))
        ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
    }
  }
  // Makes `rel` (a file or folder of the repository) unreadable to its owner.
  void lock(const std::string& rel) {
    const std::string p = repo_ + "/" + rel;
    ASSERT_EQ(::chmod(p.c_str(), 0), 0);
    locked_.push_back(p);
  }
  void unlock(const std::string& rel) {
    ASSERT_EQ(
        ::chmod((repo_ + "/" + rel).c_str(), fs::is_directory(repo_ + "/" + rel) ? 0755 : 0644), 0);
  }
  ProcessResult run(std::vector<std::string> args) { return exe_unprivileged(std::move(args)); }
  // Whether a search for `word` finds `path`.
  bool found(const std::string& word, const std::string& path) {
    ProcessResult r = run({"search", word});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.find(path) != std::string::npos;
  }

  std::string repo_;
  std::vector<std::string> locked_;
};

TEST_F(Unreadable, PlainFolderKeepsWhatItCannotRead) {
  write_file(repo_ + "/open.py", "def opened():\n    return 1\n");
  write_file(repo_ + "/table/deep.py", "def tabled():\n    return 2\n");
  write_file(repo_ + "/secret.py", "def hidden():\n    return 3\n");
  give_away();

  // index: the unreadable folder is left out with a warning, not an exit 1.
  lock("table");
  ProcessResult first = run({"index", repo_, "--name", "p"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("skip: unreadable folder"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find(repo_ + "/table"), std::string::npos) << first.err;
  EXPECT_TRUE(found("opened", "open.py"));
  EXPECT_FALSE(found("tabled", "deep.py"));

  unlock("table");
  ProcessResult second = run({"reindex", "--repo", "p"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(found("tabled", "deep.py"));

  // reindex: a folder and a file that are there but unreadable keep their indexed versions.
  lock("table");
  lock("secret.py");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"reindex", "--repo", "p"},
        std::vector<std::string>{"reindex", "--repo", "p", "--worktree"}}) {
    SCOPED_TRACE(args.back());
    ProcessResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("0 deleted"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("keeping the indexed version of an unreadable file"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(repo_ + "/secret.py"), std::string::npos) << r.err;
    EXPECT_TRUE(found("tabled", "deep.py"));
    EXPECT_TRUE(found("hidden", "secret.py"));
  }

  // Gone is still gone.
  unlock("table");
  fs::remove_all(repo_ + "/table");
  ProcessResult gone = run({"reindex", "--repo", "p"});
  ASSERT_EQ(gone.status, 0) << gone.err;
  EXPECT_NE(gone.out.find("1 deleted"), std::string::npos) << gone.out;
  EXPECT_FALSE(found("tabled", "deep.py"));
}

TEST_F(Unreadable, WorkingTreeKeepsWhatItCannotRead) {
  ASSERT_TRUE(testing::make_git_repo(repo_, {{"open.py", "def opened():\n    return 1\n"},
                                             {"table/a.py", "def table_a():\n    return 2\n"},
                                             {"table/b.py", "def table_b():\n    return 3\n"},
                                             {"secret.py", "def hidden():\n    return 4\n"}}));
  give_away();
  ProcessResult first = run({"index", repo_, "--name", "g"});
  ASSERT_EQ(first.status, 0) << first.err;

  // Both HEAD and the disk hold them; the disk's copies cannot be read.
  lock("table");
  lock("secret.py");
  ProcessResult wt = run({"reindex", "--repo", "g", "--worktree"});
  ASSERT_EQ(wt.status, 0) << wt.err;
  EXPECT_NE(wt.out.find("0 deleted"), std::string::npos) << wt.out;
  for (const char* path : {"/table/a.py", "/table/b.py", "/secret.py"})
    EXPECT_NE(wt.err.find(repo_ + path), std::string::npos) << path << "\n" << wt.err;
  EXPECT_TRUE(found("table_a", "table/a.py"));
  EXPECT_TRUE(found("table_b", "table/b.py"));
  EXPECT_TRUE(found("hidden", "secret.py"));

  // Back to HEAD: read from git's objects, which are readable.
  ProcessResult head = run({"reindex", "--repo", "g"});
  ASSERT_EQ(head.status, 0) << head.err;
  EXPECT_TRUE(found("table_a", "table/a.py"));
  EXPECT_TRUE(found("hidden", "secret.py"));
}

}  // namespace
}  // namespace korvane::app
