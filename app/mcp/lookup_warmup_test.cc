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
#include "query/symbol_lookup.h"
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

// The parse samples follow the index: one per language with outline tables, the largest within
// the bound, else the smallest above it, and a re-index that replaces or removes a sample's file
// moves the choice to what is visible now.
TEST(LookupWarmup, ParseSamplesFollowTheIndex) {
  TempDir data, work;
  write(work, "a.rs", "fn a() {}\n// " + std::string(20, 'a') + "\n");
  write(work, "b.rs", "fn b() {}\n// " + std::string(100, 'b') + "\n");
  write(work, "c.rs", "fn c() {}\n");
  write(work, "big.py", "def f():\n    pass\n#" + std::string(kWarmParseBytes, 'x') + "\n");
  write(work, "huge.py", "def g():\n    pass\n#" + std::string(kWarmParseBytes * 2, 'x') + "\n");
  write(work, "notes.md", "# Notes\n");
  auto cas = ingest::cas::Cas::open(data / "cas");
  ASSERT_TRUE(cas.ok());
  ASSERT_TRUE(ingest::index_repo_or_folder(work.path(), "w", data.path(), *cas).ok());
  auto sampled = [&] {
    std::vector<std::string> out;
    Result<index::ShardSet> set = index::ShardSet::open_dir(data / "shards");
    EXPECT_TRUE(set.ok());
    if (!set.ok()) return out;
    for (const index::VisibleDoc& d : parse_samples(*set, indexed_languages(*set))) {
      out.emplace_back(d.meta.path);
    }
    return out;
  };
  // Rust has the most documents. Markdown has no outline tables; of the Python files, both above
  // the bound, the smaller is taken.
  EXPECT_EQ(sampled(), (std::vector<std::string>{"b.rs", "big.py"}));
  std::filesystem::remove(work / "b.rs");
  write(work, "small.py", "def h():\n    pass\n");
  write(work, "more.py", "x = 1\n");
  ASSERT_TRUE(ingest::reindex_worktree_cached("w", data.path(), *cas, nullptr).ok());
  EXPECT_EQ(sampled(), (std::vector<std::string>{"small.py", "a.rs"}));
}

// A server whose parsers were warmed answers every lookup as one whose parsers were not, before
// and after the index changes underneath (a re-index of the warmed file, a merge of the shards),
// and a warm-up on a set whose documents were since replaced still only reads that set.
TEST(LookupWarmup, WarmedParsersAnswerAsColdOnes) {
  TempDir data, work;
  const std::string cc = "namespace n {\nstruct V {\n  void push(int x);\n};\n}\n";
  const std::string go = "package p\n\nfunc Run() int {\n\treturn 1\n}\n";
  write(work, "v.cc", cc);
  write(work, "p.go", go);
  auto cas = ingest::cas::Cas::open(data / "cas");
  ASSERT_TRUE(cas.ok());
  ASSERT_TRUE(ingest::index_repo_or_folder(work.path(), "w", data.path(), *cas).ok());
  auto outlines = [&] {
    std::vector<std::vector<symbols::OutlineItem>> out;
    auto engine = query::Engine::open(data.path());
    EXPECT_TRUE(engine.ok());
    if (!engine.ok()) return out;
    for (const char* path : {"v.cc", "p.go"}) {
      query::OutlineList got = query::outline_cached(**engine, "w", path);
      out.push_back(got ? *got : std::vector<symbols::OutlineItem>{});
    }
    return out;
  };
  const auto cold = outlines();
  ASSERT_EQ(cold.size(), 2u);
  EXPECT_EQ(cold[0], symbols::outline(Lang::kCpp, cc));
  EXPECT_EQ(cold[1], symbols::outline(Lang::kGo, go));

  Result<index::ShardSet> before = index::ShardSet::open_dir(data / "shards");
  ASSERT_TRUE(before.ok());
  const std::vector<index::VisibleDoc> samples = parse_samples(*before, indexed_languages(*before));
  EXPECT_EQ(samples.size(), 2u);
  warm_parsers(*before, samples);
  EXPECT_EQ(outlines(), cold);

  // The warmed file changes and the shards merge while the old set is still held and warmed.
  const std::string cc2 = "struct W {\n  int size() const;\n};\nint free_fn();\n";
  write(work, "v.cc", cc2);
  ASSERT_TRUE(ingest::reindex_worktree_cached("w", data.path(), *cas, nullptr).ok());
  {
    Result<index::ShardSet> set = index::ShardSet::open_dir(data / "shards");
    ASSERT_TRUE(set.ok());
    ASSERT_TRUE(set->merge(data / "shards", 1).ok());
  }
  warm_parsers(*before, samples);
  const auto after = outlines();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], symbols::outline(Lang::kCpp, cc2));
  EXPECT_EQ(after[1], cold[1]);
  const std::atomic<bool> stopped{true};
  warm_parsers(*before, samples, &stopped);
  EXPECT_EQ(outlines(), after);
}

// The lookups of warm_lookup leave every answer as it was: on the warmed engine, and on the
// engine that takes over its caches after the file holding the name is re-indexed with other
// text and the shards merge. The name comes from the parses: the longest definition.
TEST(LookupWarmup, WarmedLookupsAnswerAsColdOnes) {
  TempDir data, work;
  write(work, "v.cc",
        "struct Vec {\n  void grow_storage_to(int n);\n};\n"
        "void Vec::grow_storage_to(int n) { grow_storage_to_fit(n); }\n");
  write(work, "w.cc",
        "int grow_storage_to_fit(int n);\nint use() { return grow_storage_to_fit(1); }\n");
  auto cas = ingest::cas::Cas::open(data / "cas");
  ASSERT_TRUE(cas.ok());
  ASSERT_TRUE(ingest::index_repo_or_folder(work.path(), "w", data.path(), *cas).ok());
  const std::vector<std::string> names = {"grow_storage_to", "grow_storage_t",
                                          "grow_storage_to_fit", "Vec", "use"};
  using Row = std::tuple<std::string, std::string, uint32_t, std::string, float>;
  auto answers = [&](const query::Engine& engine) {
    std::vector<std::vector<Row>> out;
    for (const std::string& name : names) {
      std::vector<Row> rows;
      for (const SearchHit& h : query::find_symbol(engine, name, 400)) {
        rows.emplace_back(h.repo, h.path, h.line, h.snippet, h.score);
      }
      out.push_back(std::move(rows));
    }
    return out;
  };
  auto cold = [&] {
    auto engine = query::Engine::open(data.path());
    EXPECT_TRUE(engine.ok());
    return engine.ok() ? answers(**engine) : std::vector<std::vector<Row>>{};
  };

  auto warmed = query::Engine::open(data.path());
  ASSERT_TRUE(warmed.ok());
  const index::ShardSet& shards = (*warmed)->shards();
  const std::string name = warm_parsers(shards, parse_samples(shards, indexed_languages(shards)));
  EXPECT_EQ(name, "grow_storage_to");
  warm_lookup(**warmed, name);
  const auto before = cold();
  ASSERT_EQ(before.size(), names.size());
  EXPECT_FALSE(before[0].empty());
  EXPECT_FALSE(before[1].empty());  // the prefix is found through the text search
  EXPECT_EQ(answers(**warmed), before);

  write(work, "v.cc", "struct Vec {\n  void grow_storage_to(long n);\n  int extra;\n};\n");
  ASSERT_TRUE(ingest::reindex_worktree_cached("w", data.path(), *cas, nullptr).ok());
  {
    Result<index::ShardSet> set = index::ShardSet::open_dir(data / "shards");
    ASSERT_TRUE(set.ok());
    ASSERT_TRUE(set->merge(data / "shards", 1).ok());
  }
  auto next = query::Engine::open(data.path());
  ASSERT_TRUE(next.ok());
  (*next)->inherit_caches(**warmed);
  warm_lookup(**warmed, name);  // the old engine still answers from the set it opened
  warm_lookup(**next, name);
  const auto after = cold();
  EXPECT_NE(after, before);
  EXPECT_EQ(answers(**next), after);
  // Too short a name is not looked up; nothing to compare but that it returns.
  warm_lookup(**next, "Vec");
  EXPECT_EQ(answers(**next), after);
}

}  // namespace
}  // namespace korvane::mcp
