// The outline tables the lookup prewarm builds, and the languages it builds them for.
#include "app/mcp/lookup_warmup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "core/temp_dir.h"
#include "ingest/cas.h"
#include "ingest/first_index.h"
#include "ingest/worktree.h"
#include "query/engine.h"
#include "query/outlines.h"
#include "symbols/outline.h"

namespace korvane::mcp {
namespace {

void write(const TempDir& dir, const std::string& rel, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(dir / rel).parent_path());
  std::ofstream(dir / rel) << text;
}

std::vector<Lang> languages_of(const TempDir& data) {
  Result<index::ShardSet> set = index::ShardSet::open_dir(data / "shards");
  EXPECT_TRUE(set.ok());
  return set.ok() ? indexed_languages(*set) : std::vector<Lang>{};
}

// The languages follow the visible documents as the index changes underneath: a re-index that
// replaces a folder's files, a second repository, and the merge of all shards into one.
TEST(LookupWarmup, LanguagesFollowTheIndex) {
  TempDir data, work, other;
  for (int i = 0; i < 3; ++i) {
    write(work, "src/m" + std::to_string(i) + ".rs", "pub fn f" + std::to_string(i) + "() {}\n");
  }
  write(work, "tool.py", "def main():\n    pass\n");
  write(work, "README.md", "# Notes\n");
  auto cas = ingest::cas::Cas::open(data / "cas");
  ASSERT_TRUE(cas.ok());
  ASSERT_TRUE(ingest::index_repo_or_folder(work.path(), "work", data.path(), *cas).ok());
  EXPECT_EQ(languages_of(data), (std::vector<Lang>{Lang::kRust, Lang::kPython, Lang::kText}));

  std::filesystem::remove(work / "tool.py");
  for (int i = 0; i < 4; ++i) {
    write(work, "cmd/g" + std::to_string(i) + ".go", "package cmd\n\nfunc G() {}\n");
  }
  ASSERT_TRUE(ingest::reindex_worktree_cached("work", data.path(), *cas, nullptr).ok());
  write(other, "a.cc", "int main() { return 0; }\n");
  ASSERT_TRUE(ingest::index_repo_or_folder(other.path(), "other", data.path(), *cas).ok());
  const std::vector<Lang> before = {Lang::kGo, Lang::kRust, Lang::kCpp, Lang::kText};
  EXPECT_EQ(languages_of(data), before);

  {
    Result<index::ShardSet> set = index::ShardSet::open_dir(data / "shards");
    ASSERT_TRUE(set.ok());
    ASSERT_GT(set->size(), 1u);
    ASSERT_TRUE(set->merge(data / "shards", 1).ok());
  }
  Result<index::ShardSet> merged = index::ShardSet::open_dir(data / "shards");
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged->size(), 1u);
  EXPECT_EQ(indexed_languages(*merged), before);
}

// Warming the tables changes no outline: a server that warmed them answers as one that did not,
// also for a language that reaches the index after the warm-up ran.
TEST(LookupWarmup, OutlinesAreTheSameWarmedOrNot) {
  TempDir data, work;
  const std::string rust = "pub struct S;\nimpl S {\n    pub fn go(&self) {}\n}\n";
  const std::string java = "class A {\n  void run() {}\n}\n";
  write(work, "s.rs", rust);
  auto cas = ingest::cas::Cas::open(data / "cas");
  ASSERT_TRUE(cas.ok());
  ASSERT_TRUE(ingest::index_repo_or_folder(work.path(), "w", data.path(), *cas).ok());
  const std::atomic<bool> stopped{true};
  warm_outlines({Lang::kRust, Lang::kJava}, &stopped);  // stops before building any
  warm_outlines(languages_of(data));
  warm_outlines({Lang::kUnknown, Lang::kText});          // no tables: nothing to build
  write(work, "A.java", java);
  ASSERT_TRUE(ingest::reindex_worktree_cached("w", data.path(), *cas, nullptr).ok());
  auto engine = query::Engine::open(data.path());
  ASSERT_TRUE(engine.ok());
  for (const auto& [path, lang, text] :
       {std::tuple{"s.rs", Lang::kRust, rust}, std::tuple{"A.java", Lang::kJava, java}}) {
    SCOPED_TRACE(path);
    query::OutlineList got = query::outline_cached(**engine, "w", path);
    ASSERT_NE(got, nullptr);
    const std::vector<symbols::OutlineItem> want = symbols::outline(lang, text);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(*got, want);
  }
}

}  // namespace
}  // namespace korvane::mcp
