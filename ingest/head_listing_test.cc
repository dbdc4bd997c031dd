#include "ingest/head_listing.h"

#include <filesystem>

#include "gtest/gtest.h"
#include "index/pending_deletions.h"
#include "ingest/repo_state.h"
#include "ingest/skip_rules.h"
#include "ingest/test_util.h"

namespace korvane::ingest {
namespace {

using testing::read_whole;
using testing::sh;
using testing::TempDir;
using testing::write_file;

TEST(SkipRules, DirectoryNames) {
  for (std::string_view n : {"node_modules", "Pods", ".venv", ".idea", ".git", "build", "target",
                             "__pycache__", "bower_components", "site-packages", "DerivedData"})
    EXPECT_TRUE(skip_dir_name(n)) << n;
  for (std::string_view n : {".github", ".well-known", ".vscode", "pods", "builds", "", "src"})
    EXPECT_FALSE(skip_dir_name(n)) << n;
  EXPECT_TRUE(under_skipped_dir("src/build/x.rs", Listing::kPlain));
  EXPECT_FALSE(under_skipped_dir("build", Listing::kPlain));
  EXPECT_FALSE(under_skipped_dir("src/target", Listing::kPlain));
  EXPECT_FALSE(under_skipped_dir(".github/workflows/ci.yml", Listing::kPlain));
  // Git listings walk `bin`, and only `bin`, where a plain folder does not.
  EXPECT_TRUE(under_skipped_dir("src/bin/tool.rs", Listing::kPlain));
  EXPECT_FALSE(under_skipped_dir("src/bin/tool.rs", Listing::kGit));
  EXPECT_FALSE(under_skipped_dir("bin/run.js", Listing::kGit));
  EXPECT_TRUE(under_skipped_dir("bin/build/x.rs", Listing::kGit));
  EXPECT_TRUE(under_skipped_dir("node_modules/bin/x.js", Listing::kGit));
  EXPECT_FALSE(skip_listed_dir_name("bin", Listing::kGit));
  EXPECT_TRUE(skip_listed_dir_name("bin", Listing::kPlain));
  EXPECT_TRUE(skip_listed_dir_name("obj", Listing::kGit));
  EXPECT_TRUE(skip_listed_dir_name("Bin", Listing::kGit) == skip_dir_name("Bin"));
}

// A repository with nested folders, skipped folders, a symbolic link, a submodule entry, an
// executable and a non-UTF-8 file name, committed twice.
class HeadListing : public ::testing::Test {
 protected:
  // Built once for the suite: the tests only read it.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    repo_ = *dir_ / "repo";
    std::filesystem::create_directories(repo_);
    write_file(repo_ + "/README.md", "# readme\n");
    write_file(repo_ + "/src/main.rs", "fn main() {}\n");
    write_file(repo_ + "/src/lib/util.py", "def f():\n    pass\n");
    write_file(repo_ + "/docs/B.txt", "B\n");
    write_file(repo_ + "/docs/a.txt", "a\n");
    write_file(repo_ + "/build/gen.c", "int x;\n");
    write_file(repo_ + "/src/node_modules/dep.js", "x\n");
    write_file(repo_ + "/.hidden/x.txt", "x\n");
    write_file(repo_ + "/.github/ci.yml", "on: push\n");
    write_file(repo_ + "/tool.sh", "#!/bin/sh\n");
    write_file(repo_ + "/caf\xe9.txt", "latin-1 name\n");
    sh(repo_,
       "git init -q -b main . && chmod +x tool.sh && ln -s src/main.rs link.rs && "
       "git add -A && git commit -q -m one && "
       "git update-index --add --cacheinfo 160000,$(git rev-parse HEAD),vendored && "
       "echo 'fn helper() {}' >> src/main.rs && git add -A && git commit -q -m two && "
       "git rev-parse HEAD > ../head.txt && git rev-parse HEAD~1 > ../parent.txt && "
       "git clone -q --bare . ../repo.git");
    head_hex_ = read_whole(*dir_ / "head.txt").substr(0, 40);
  }
  static void TearDownTestSuite() { delete dir_; }

  static inline TempDir* dir_ = nullptr;
  static inline std::string repo_;
  static inline std::string head_hex_;
};

TEST_F(HeadListing, ListsRegularFilesSortedAndReadsThem) {
  for (std::string path : {repo_, *dir_ / "repo.git"}) {
    SCOPED_TRACE(path);
    auto repo = GitRepo::open(path);
    ASSERT_TRUE(repo.ok()) << repo.error().to_string();
    auto h = head(*repo);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->commit, head_hex_);
    auto files = tree_files(*repo, h->tree);
    ASSERT_TRUE(files.ok());
    std::vector<std::string> paths;
    for (const TreeFile& f : *files) paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{".github/ci.yml", "README.md", "caf\uFFFD.txt",
                                               "docs/B.txt", "docs/a.txt", "src/lib/util.py",
                                               "src/main.rs", "tool.sh"}));
    auto blobs = read_all(*repo, *files);
    ASSERT_TRUE(blobs.ok());
    ASSERT_EQ(blobs->size(), paths.size());
    EXPECT_EQ((*blobs)[6].path, "src/main.rs");
    EXPECT_EQ((*blobs)[6].content, "fn main() {}\nfn helper() {}\n");
    auto header = repo->read_header(files->front().id);
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(header->type, GitObjectType::kBlob);
    EXPECT_EQ(header->size, 9u);
  }
}

TEST_F(HeadListing, OpenRulesAndReadErrors) {
  auto sub = GitRepo::open(repo_ + "/src");
  EXPECT_FALSE(sub.ok());
  EXPECT_FALSE(GitRepo::open(*dir_ / "missing").ok());

  auto repo = GitRepo::open(repo_);
  ASSERT_TRUE(repo.ok());
  auto h = head(*repo);
  ASSERT_TRUE(h.ok());
  // A tree id where a blob is expected names the path and the object.
  auto blobs = read_all(*repo, {TreeFile{"src", h->tree}});
  ASSERT_FALSE(blobs.ok());
  EXPECT_EQ(blobs.error().message(), "reading blob src");
  EXPECT_NE(blobs.error().to_string().find("object " + h->tree.hex() + " is not a blob"),
            std::string::npos);
  auto missing = read_all(*repo, {TreeFile{"gone.rs", GitOid{}}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "reading blob gone.rs");

  // Ancestry: HEAD reaches its parent, the parent does not reach HEAD.
  auto head_id = GitOid::from_hex(head_hex_);
  ASSERT_TRUE(head_id);
  auto parent = GitOid::from_hex(read_whole(*dir_ / "parent.txt").substr(0, 40));
  ASSERT_TRUE(parent);
  EXPECT_TRUE(repo->reaches(*head_id, *parent, 100000));
  EXPECT_FALSE(repo->reaches(*head_id, *parent, 1));
  EXPECT_FALSE(repo->reaches(*parent, *head_id, 100000));
}

TEST(HeadListingEmpty, UnbornHeadHasNoCommit) {
  TempDir dir;
  sh(dir.path(), "git init -q -b main .");
  auto repo = GitRepo::open(dir.path());
  ASSERT_TRUE(repo.ok());
  auto h = head(*repo);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message(), "repo has no HEAD commit");
}

TEST_F(HeadListing, HeadMoved) {
  TempDir data;
  RepoState s;
  s.name = "r";
  s.path = repo_;
  s.indexed_at = iso_now();
  ASSERT_TRUE(save_state(data.path(), s).ok());
  EXPECT_TRUE(head_moved(data.path(), "r"));  // no last_commit
  s.last_commit = head_hex_;
  ASSERT_TRUE(save_state(data.path(), s).ok());
  EXPECT_FALSE(head_moved(data.path(), "r"));
  // A record of pending deletions of the repository: a run of it was interrupted after readers
  // saw its documents, which the state does not name. One of another repository is not its.
  std::filesystem::create_directories(data / "shards");
  index::PendingDeletion other{"other", "shard-01J0000000000000000000000A.vrsk", false, false, {}};
  ASSERT_TRUE(index::write_pending(data / "shards", other).ok());
  EXPECT_FALSE(head_moved(data.path(), "r"));
  index::PendingDeletion own = other;
  own.repo = "r";
  auto record = index::write_pending(data / "shards", own);
  ASSERT_TRUE(record.ok());
  EXPECT_TRUE(head_moved(data.path(), "r"));
  std::filesystem::remove(*record);
  EXPECT_FALSE(head_moved(data.path(), "r"));
  s.last_commit = std::string(40, '0');
  ASSERT_TRUE(save_state(data.path(), s).ok());
  EXPECT_TRUE(head_moved(data.path(), "r"));
  s.worktree = true;
  ASSERT_TRUE(save_state(data.path(), s).ok());
  EXPECT_FALSE(head_moved(data.path(), "r"));
  s.worktree = false;
  s.plain = true;
  ASSERT_TRUE(save_state(data.path(), s).ok());
  EXPECT_FALSE(head_moved(data.path(), "r"));
  s.plain = false;
  s.path = data / "nowhere";
  ASSERT_TRUE(save_state(data.path(), s).ok());
  EXPECT_FALSE(head_moved(data.path(), "r"));
  EXPECT_FALSE(head_moved(data.path(), "unregistered"));
}

}  // namespace
}  // namespace korvane::ingest
