#include "ingest/skip_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ingest/repo_state.h"
#include "ingest/test_support.h"

namespace korvane::ingest {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(SkipRulesTest, DirectoryNames) {
  struct Case {
    std::string_view name;
    bool skipped;
  } cases[] = {
      {"node_modules", true},  {"Pods", true},         {".venv", true},
      {".idea", true},         {".git", true},         {"target", true},
      {"__pycache__", true},   {"DerivedData", true},  {"bower_components", true},
      {"site-packages", true}, {"out", true},          {".cache", true},
      {".github", false},      {".well-known", false}, {".vscode", false},
      {"pods", false},         {"builds", false},      {"", false},
      {"src", false},          {"derivedData", false}, {"Build", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(skip_dir_name(c.name), c.skipped);
  }
}

TEST(SkipRulesTest, UnderSkippedDirTestsDirectoryComponentsOnly) {
  struct Case {
    std::string_view rel;
    bool want;
  } cases[] = {
      {"src/build/x.rs", true},  {"build", false},
      {"src/target", false},     {"a/.git/config", true},
      {".github/ci.yml", false}, {"node_modules/a/b.js", true},
      {"a//b.rs", false},        {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rel));
    EXPECT_EQ(under_skipped_dir(c.rel, Listing::kPlain), c.want);
    EXPECT_EQ(under_skipped_dir(c.rel, Listing::kGit), c.want);
  }
}

TEST(SkipRulesTest, NormalizeSkipEntry) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"Docs/Archive/", "docs/archive"}, {"/docs/archive", "docs/archive"},
      {"docs\\archive", "docs/archive"}, {"docs\\", "docs/"},  // only '/' is trimmed
      {"\xC3\x84rger", "\xC3\xA4rger"},  {"///", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(normalize_skip_entry(c.in), c.want);
  }
}

TEST(SkipRulesTest, WalkSkipsGeneratedCacheAndCheckoutDirectories) {
  TempDir dir;
  write_file(dir / "a/node_modules/x.js", "x");
  write_file(dir / "a/.cache/y", "y");
  write_file(dir / "a/.vscode/settings.json", "{}");
  write_file(dir / "b/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55");
  write_file(dir / "b/z.txt", "z");
  write_file(dir / "c/.git", "gitdir: elsewhere");
  write_file(dir / "c/w.txt", "w");
  write_file(dir / "B.txt", "1");
  write_file(dir / "a.txt", "2");
  write_file(dir / "A/z.txt", "3");
  // Links are never listed, whether to a file or a folder inside the root.
  ASSERT_EQ(::symlink("a.txt", (dir / "link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("A", (dir / "linkdir").c_str()), 0);

  auto files = walk_plain_tree_skipping(dir.path(), {});
  ASSERT_TRUE(files.ok()) << files.error().to_string();
  EXPECT_EQ(*files,
            (std::vector<std::string>{"A/z.txt", "B.txt", "a.txt", "a/.vscode/settings.json"}));
}

// The transcript importer's state file and marker beside the session Markdown it indexes.
TEST(SkipRulesTest, WalkLeavesOutBookkeepingFiles) {
  TempDir dir;
  write_file(dir / "-home-ann-code/.import-state.json", "{\"files\":{}}");
  write_file(dir / "-home-ann-code/.cards-v1", "");
  write_file(dir / "-home-ann-code/s1.md", "# s1\n");
  write_file(dir / "-home-ann-code/.other.json", "{}");
  auto files = walk_plain_tree_skipping(dir.path(), {});
  ASSERT_TRUE(files.ok()) << files.error().to_string();
  EXPECT_EQ(*files,
            (std::vector<std::string>{"-home-ann-code/.other.json", "-home-ann-code/s1.md"}));
}

TEST(SkipRulesTest, RootIsNeverTestedAgainstTheRules) {
  TempDir dir;
  write_file(dir / "build/CACHEDIR.TAG", "");
  write_file(dir / "build/.git", "gitdir: x");
  write_file(dir / "build/f.md", "f");
  auto files = walk_plain_tree_skipping(dir / "build", {});
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(*files, (std::vector<std::string>{".git", "CACHEDIR.TAG", "f.md"}));
}

TEST(SkipRulesTest, UserSkipsMatchWholeRelativePathsInAnyCase) {
  TempDir dir;
  write_file(dir / "docs/archive/1.md", "");
  write_file(dir / "Docs2/Archive/2.md", "");
  write_file(dir / "old/docs/archive/3.md", "");
  write_file(dir / "docs/keep.md", "");
  struct Case {
    std::string_view name;
    std::vector<std::string> skip;
    std::vector<std::string> want;
  } cases[] = {
      {"trailing slash, mixed case",
       {"Docs/Archive/", "DOCS2/archive"},
       {"docs/keep.md", "old/docs/archive/3.md"}},
      {"backslash separator",
       {"docs\\archive"},
       {"Docs2/Archive/2.md", "docs/keep.md", "old/docs/archive/3.md"}},
      {"trailing backslash matches nothing",
       {"docs\\"},
       {"Docs2/Archive/2.md", "docs/archive/1.md", "docs/keep.md", "old/docs/archive/3.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto files = walk_plain_tree_skipping(dir.path(), c.skip);
    ASSERT_TRUE(files.ok());
    EXPECT_EQ(*files, c.want);
  }
}

TEST(SkipRulesTest, UnreadableSubdirectoryFailsTheWalk) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir dir;
  write_file(dir / "ok/a.txt", "");
  write_file(dir / "locked/b.txt", "");
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  auto files = walk_plain_tree_skipping(dir.path(), {});
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().message(), "reading " + (dir / "locked"));
}

TEST(SkipRulesTest, CacheDirMemoAndCheckoutTests) {
  TempDir dir;
  write_file(dir / "a/b/CACHEDIR.TAG", "");
  write_file(dir / "a/b/c/f.txt", "");
  write_file(dir / "x/f.txt", "");
  CacheDirMemo memo;
  EXPECT_TRUE(under_cache_dir(dir.path(), "a/b/c/f.txt", memo));
  EXPECT_FALSE(under_cache_dir(dir.path(), "x/f.txt", memo));
  EXPECT_FALSE(under_cache_dir(dir.path(), "top.txt", memo));
  EXPECT_EQ(memo.at("a"), false);
  EXPECT_EQ(memo.at("a/b"), true);
  EXPECT_EQ(memo.count("a/b/c"), 0u);  // the answer for a/b ended the search
  // The memo is trusted: a later answer comes from it, not from the disk.
  memo["x"] = true;
  EXPECT_TRUE(under_cache_dir(dir.path(), "x/f.txt", memo));

  EXPECT_TRUE(is_cache_dir(dir / "a/b"));
  EXPECT_FALSE(is_cache_dir(dir / "a"));
  ASSERT_EQ(::symlink("missing", (dir / "x/.git").c_str()), 0);
  EXPECT_FALSE(is_git_checkout(dir / "x"));  // a dangling link is absent
  ::mkdir((dir / "a/.git").c_str(), 0700);
  EXPECT_TRUE(is_git_checkout(dir / "a"));
}

TEST(SkipRulesTest, PlainSkipsAddOtherRepositoriesInsideTheRoot) {
  TempDir data, tree, outside;
  write_file(tree / "libs/inner/x.rs", "");
  auto save = [&](std::string name, std::string path) {
    RepoState s;
    s.name = name;
    s.path = path;
    s.indexed_at = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(save_state(data.path(), s).ok());
  };
  save("self", tree / "libs/inner");  // the repository's own state adds nothing
  save("inner", tree / "libs/inner");
  save("elsewhere", outside.path());
  write_file(data / "repos/broken.json", "{");
  write_file(data / "repos/notes.txt", "{}");

  auto skips = plain_skips(data.path(), tree.path(), "self", {"Keep/Me"});
  EXPECT_EQ(skips, (std::vector<std::string>{"Keep/Me", "libs/inner"}));
  // Without a repos folder only the user's entries remain.
  EXPECT_EQ(plain_skips(tree.path(), tree.path(), "self", {"a"}), std::vector<std::string>{"a"});

  auto files = walk_plain_tree_skipping(tree.path(), skips);
  ASSERT_TRUE(files.ok());
  EXPECT_TRUE(files->empty());
}

TEST(SkipRulesTest, PathKey) {
  TempDir dir;
  write_file(dir / "Sub/f", "");
  EXPECT_EQ(path_key(dir / "Sub/../Sub"), path_key(dir / "Sub"));
  EXPECT_EQ(path_key("/No/Such\\Place"), "/no/such/place");
}

}  // namespace
}  // namespace korvane::ingest
