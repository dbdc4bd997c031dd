// The lexical search over folders indexed by the ingestion path (listing rules, extraction,
// symbols): the same lines as ripgrep on the files that were indexed, and real definitions
// feeding the definition boost.
#include <gtest/gtest.h>

#include <algorithm>

#include "ingest/cas.h"
#include "ingest/index_repo.h"
#include "ingest/plain_folder.h"
#include "ingest/test_util.h"
#include "ingest/worktree.h"
#include "query/engine.h"
#include "query/rg_test_util.h"
#include "query/test_index.h"

namespace korvane::query {
namespace {

using testing::LineSet;
using testing::TempDir;

const std::string kCorpus = std::string(KORVANE_SOURCE_DIR) + "/query/testdata/corpus";

class IngestedSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cas = ingest::cas::Cas::open(tmp_.path() + "/cas");
    ASSERT_TRUE(cas.ok()) << cas.error().to_string();
    for (const char* repo : {"alpha", "beta", "gamma"}) {
      auto report =
          ingest::index_dir_skipping(kCorpus + "/" + repo, repo, tmp_.path(), *cas, {}, false);
      ASSERT_TRUE(report.ok()) << report.error().to_string();
    }
    auto e = Engine::open(tmp_.path());
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    engine_ = std::move(e).value();
  }

  TempDir tmp_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(IngestedSearch, SameLinesAsRipgrepOnIndexedFiles) {
  if (!testing::have_rg()) GTEST_SKIP() << "rg not installed";
  std::string targets;
  for (const index::VisibleDoc& d : engine_->shards().cache().docs) {
    targets += testing::shell_quote(std::string(engine_->repo_name(d.shard, d.meta.repo_id)) + "/" +
                                    std::string(d.meta.path)) +
               " ";
  }
  ASSERT_FALSE(targets.empty());
  struct Case {
    std::string_view query;
    std::string rg_args;
  };
  const Case cases[] = {
      {"parse", "-i -F -e parse"},
      {"Error", "-F -e Error"},
      {"\"static inline\"", "-i -F -e 'static inline'"},
      {"fn", "-i -F -e fn"},
      {"/fn\\s+\\w+\\(/", "-e 'fn\\s+\\w+\\('"},
      {"/(?mi)todo/", "-e '(?mi)todo'"},
      {"/capacity|popcount|ErrClosed/", "-e 'capacity|popcount|ErrClosed'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto q = parse(c.query);
    ASSERT_TRUE(q.ok());
    SearchResult r = engine_->search_with_cap_lines(*q, 1'000'000, kDefaultMaxDocs, 1'000'000);
    LineSet got;
    for (const SearchHit& h : r.hits) got.emplace(h.repo + "/" + h.path, h.line);
    LineSet want = testing::rg_lines(kCorpus, c.rg_args, targets);
    EXPECT_FALSE(want.empty());
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(got, want);
  }
}

TEST_F(IngestedSearch, ExtractedDefinitionsBoost) {
  // util.c defines buffer_append, util.h only declares it.
  auto q = parse("buffer_append");
  ASSERT_TRUE(q.ok());
  SearchResult r = engine_->search_with_cap_lines(*q, 10, kDefaultMaxDocs, 1);
  ASSERT_GE(r.hits.size(), 2u);
  EXPECT_EQ(r.hits[0].repo, "gamma");
  EXPECT_EQ(r.hits[0].path, "lib/util.c");
  EXPECT_EQ(r.hits[0].lang, Lang::kCpp);
}

// In a git repository every file under a `bin` folder was committed on purpose: sources there
// (a Rust crate's src/bin/, a package's bin/ scripts) are indexed at HEAD and in the working
// tree, while a binary there is still dropped. A plain folder keeps skipping `bin`.
TEST(TrackedBinFolders, SourcesSearchableBinaryAndPlainFolderNot) {
  using ingest::testing::sh;
  using ingest::testing::write_file;
  TempDir tmp;
  const std::string repo = tmp.path() + "/repo", plain = tmp.path() + "/plain";
  const std::string data = tmp.path() + "/data";
  write_file(repo + "/src/bin/tool.rs", "fn main() { tool_entry_point(); }\n");
  write_file(repo + "/bin/run.js", "console.log('tool_entry_point');\n");
  write_file(repo + "/bin/tool", std::string("\x7F"
                                             "ELF\0\0\0tool_entry_point\0",
                                             22));
  write_file(repo + "/src/lib.rs", "pub fn lib() {}\n");
  sh(repo, "git init -q -b main . && chmod +x bin/tool && git add -A && git commit -q -m one");
  write_file(plain + "/bin/gen.rs", "fn tool_entry_point() {}\n");
  write_file(plain + "/main.rs", "fn main() {}\n");

  auto cas = ingest::cas::Cas::open(data + "/cas");
  ASSERT_TRUE(cas.ok()) << cas.error().to_string();
  auto head = ingest::index_repo(repo, "git", data, *cas);
  ASSERT_TRUE(head.ok()) << head.error().to_string();
  auto folder = ingest::index_dir_skipping(plain, "plain", data, *cas, {}, false);
  ASSERT_TRUE(folder.ok()) << folder.error().to_string();

  auto found = [&](std::string_view query) {
    auto e = Engine::open(data);
    EXPECT_TRUE(e.ok()) << e.error().to_string();
    std::set<std::string> out;
    if (!e.ok()) return out;
    auto q = parse(query);
    EXPECT_TRUE(q.ok());
    for (const SearchHit& h : (*e)->search_with_cap_lines(*q, 100, kDefaultMaxDocs, 1).hits)
      out.insert(h.repo + ":" + h.path);
    return out;
  };
  const std::set<std::string> sources = {"git:bin/run.js", "git:src/bin/tool.rs"};
  EXPECT_EQ(found("tool_entry_point"), sources);

  // The working tree: an edit under bin/ is picked up, the binary still stays out.
  write_file(repo + "/bin/run.js", "console.log('tool_entry_point', 'edited_in_tree');\n");
  auto tree = ingest::reindex_worktree_cached("git", data, *cas, nullptr);
  ASSERT_TRUE(tree.ok()) << tree.error().to_string();
  EXPECT_EQ(found("edited_in_tree"), std::set<std::string>{"git:bin/run.js"});
  EXPECT_EQ(found("tool_entry_point"), sources);
}

}  // namespace
}  // namespace korvane::query
