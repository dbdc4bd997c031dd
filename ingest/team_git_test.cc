/*
 * Tests the git helpers against a temporary repository built in SetUp. Further cases put stub git
 * scripts first on PATH to send malformed cat-file output. The commit holds a text file, an empty
 * file, a nested file, a name with a blank, a file above the default max_blob, and a submodule
 * entry with a blank in its name. Each case table runs under SCOPED_TRACE so a failure names its
 * case.
 */
#include "ingest/team_git.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "gtest/gtest.h"
#include "ingest/team_error.h"
#include "ingest/test_support.h"

namespace korvane::ingest {
namespace {

using testing::TempDir;
using testing::write_file;

// Puts a directory first on PATH for the life of the object.
class PathPrefix {
 public:
  // An unset PATH is saved as empty and comes back as an empty PATH.
  explicit PathPrefix(const std::string& dir) : old_(::getenv("PATH") ? ::getenv("PATH") : "") {
    ::setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~PathPrefix() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

class TeamGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_.sub("repo");
    testing::git(repo_, {"init", "-q", "."});
    write_file(repo_ + "/a.txt", "alpha\n");
    write_file(repo_ + "/empty", "");
    write_file(repo_ + "/dir/b.txt", "beta\n");
    write_file(repo_ + "/x y.txt", "blank name\n");
    // 5 << 20 bytes is 5 MiB, above the default max_blob of 4 MiB, so a read of it must drop it.
    write_file(repo_ + "/big.bin", std::string(5 << 20, 'z'));
    testing::git(repo_, {"add", "-A"});
    // A gitlink entry (mode 160000) whose object is not in this repository, added to the index
    // only; reading its path must give nothing.
    testing::git(repo_, {"update-index", "--add", "--cacheinfo",
                         "160000,1234567890123456789012345678901234567890,my sub"});
    testing::git(repo_, {"commit", "-q", "-m", "one"});
    commit_ = trim(testing::git(repo_, {"rev-parse", "HEAD"}));
    tree_ = trim(testing::git(repo_, {"rev-parse", "HEAD^{tree}"}));
    blob_ = trim(testing::git(repo_, {"rev-parse", "HEAD:a.txt"}));
  }

  // Strips trailing line feeds and blanks from git output.
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  TempDir dir_;
  std::string repo_, commit_, tree_, blob_;
};

TEST_F(TeamGitTest, GitAndHasCommit) {
  auto out = git(repo_, std::nullopt, {"rev-parse", "HEAD"});
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(*out, commit_ + "\n");

  // Input reaches the child; the index variable points index commands at a scratch file.
  const std::string index = dir_.path() + "/scratch.index";
  // read-tree writes the named scratch file instead of the repository's own index.
  ASSERT_TRUE(git(repo_, index, {"read-tree", commit_}).ok());
  EXPECT_TRUE(std::filesystem::exists(index));
  auto hashed = git(repo_, std::nullopt, {"hash-object", "--stdin"}, std::string_view("alpha\n"));
  ASSERT_TRUE(hashed.ok());
  EXPECT_EQ(trim(*hashed), blob_);

  // A failing command: its arguments and git's complaint, trimmed.
  auto failed = git(dir_.sub("not-a-repo"), std::nullopt, {"write-tree"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("git write-tree failed: fatal: ", 0), 0u)
      << failed.error().message();
  // git's complaint is trimmed, so no line feed ends the message.
  EXPECT_NE(failed.error().message().back(), '\n');

  struct Case {
    std::string_view name;
    std::string id;
    bool want;
  };
  // Only the commit counts; its tree, a blob and an absent 40-digit id are all false.
  const Case cases[] = {
      {"commit", commit_, true},
      {"tree", tree_, false},
      {"blob", blob_, false},
      {"absent", std::string(40, '7'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_commit(repo_, c.id), c.want);
  }
  // A directory with no repository is false as well.
  EXPECT_FALSE(has_commit(dir_.path() + "/nowhere", commit_));
}

TEST_F(TeamGitTest, ReadTreeBlobs) {
  using Blobs = std::vector<TreeBlob>;
  struct Case {
    std::string_view name;
    std::vector<std::string> paths;
    Blobs want;
  };
  // "missing path with blanks" checks that a missing reply echoing a name with blanks is not
  // parsed as an object header.
  const Case cases[] = {
      {"no paths", {}, {}},
      {"blobs in order", {"dir/b.txt", "a.txt"}, {{"dir/b.txt", "beta\n"}, {"a.txt", "alpha\n"}}},
      {"a directory is read and dropped", {"dir", "a.txt"}, {{"a.txt", "alpha\n"}}},
      {"missing path with blanks", {"no such file", "x y.txt"}, {{"x y.txt", "blank name\n"}}},
      {"empty blob", {"empty"}, {{"empty", ""}}},
      {"submodule with a blank", {"my sub", "a.txt"}, {{"a.txt", "alpha\n"}}},
      {"a blob over the limit is dropped", {"big.bin", "empty"}, {{"empty", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_tree_blobs(repo_, tree_, c.paths);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, c.want);
    // The same objects named by id give the same answer.
    std::vector<std::string> ids;
    for (const std::string& p : c.paths) {
      auto id = git(repo_, std::nullopt, {"rev-parse", "-q", "--verify", tree_ + ":" + p});
      // A path with no object gets an absent id of forty sevens, so both lists stay the same
      // length and its reply is "missing" too.
      ids.push_back(id.ok() ? trim(*id) : std::string(40, '7'));
    }
    auto by_id = read_blobs(repo_, ids, c.paths);
    ASSERT_TRUE(by_id.ok()) << by_id.error().to_string();
    EXPECT_EQ(*by_id, c.want);
  }
  // One id for two paths, then an id holding a line feed: both are refused before any child runs.
  EXPECT_FALSE(read_blobs(repo_, {blob_}, {"a.txt", "b.txt"}).ok());
  EXPECT_FALSE(read_blobs(repo_, {blob_ + "\n" + blob_}, {"a.txt"}).ok());

  // Kept contents over the total: a rejection of the patch, not a server failure.
  auto over = read_tree_blobs(repo_, tree_, {"a.txt", "dir/b.txt"}, BlobLimits{1 << 20, 8});
  ASSERT_FALSE(over.ok());
  const OverlayError* oe = OverlayError::of(over.error());
  ASSERT_NE(oe, nullptr);
  EXPECT_EQ(*oe, OverlayError::invalid("patch expands to more than 8 bytes"));
}

TEST_F(TeamGitTest, ReadTreeBlobsRefusesBrokenReplies) {
  const std::string bin = dir_.sub("bin");
  struct Case {
    std::string_view name;
    std::string script;  // the stub git's body, after reading its request
    std::string_view error_part;
  };
  const std::string id(40, 'a');
  // "endless garbage" sends one good reply, then `yes` lines; the header "y" fails before output
  // ever ends. "stops inside a content" promises 10 bytes and sends 3.
  const Case cases[] = {
      {"stops inside a content", "printf '" + id + " blob 10\\nabc'", "ended"},
      {"stops before the second reply", "printf '" + id + " blob 1\\nx\\n'", "1 of 2 replies"},
      {"exits 1", "echo 'fatal: broken' >&2; exit 1", "git cat-file --batch failed: fatal: broken"},
      {"bad size", "printf '" + id + " blob ten\\n'", "cat-file size"},
      {"no line feed after a content", "printf '" + id + " blob 1\\nxy'", "no line feed"},
      {"endless garbage", "printf '" + id + " blob 1\\nx\\n'; yes", "unexpected reply 'y'"},
      {"more replies than requests",
       "printf '" + id + " blob 1\\nx\\n" + id + " blob 1\\ny\\nextra'", "after the last reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stub reads its whole request before printing, as the real git would.
    write_file(bin + "/git", "#!/bin/sh\ncat >/dev/null\n" + c.script + "\n");
    ::chmod((bin + "/git").c_str(), 0755);
    // PATH is restored at the end of each iteration when `path` goes out of scope.
    PathPrefix path(bin);
    auto got = read_tree_blobs(repo_, tree_, {"a.txt", "dir/b.txt"});
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().to_string().find(c.error_part), std::string::npos)
        << got.error().to_string();
  }
}

TEST_F(TeamGitTest, GitChildrenIgnoreACallersRepository) {
  // As under a git hook: GIT_DIR and GIT_INDEX_FILE name another repository.
  const std::string other = dir_.sub("other");
  testing::git(other, {"init", "-q", "."});
  ::setenv("GIT_DIR", (other + "/.git").c_str(), 1);
  ::setenv("GIT_INDEX_FILE", (other + "/.git/index").c_str(), 1);
  // Every call is made before any ASSERT, and the variables are unset before the checks, so an
  // early return cannot leave them set for later tests.
  auto head = git(repo_, std::nullopt, {"rev-parse", "HEAD"});
  bool found = has_commit(repo_, commit_);
  auto blobs = read_tree_blobs(repo_, tree_, {"a.txt"});
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_INDEX_FILE");
  ASSERT_TRUE(head.ok()) << head.error().to_string();
  // The answer comes from repo_, not from the repository the variables name.
  EXPECT_EQ(*head, commit_ + "\n");
  EXPECT_TRUE(found);
  ASSERT_TRUE(blobs.ok());
  EXPECT_EQ(blobs->size(), 1u);
}

}  // namespace
}  // namespace korvane::ingest
