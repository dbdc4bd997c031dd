// The lexical search over folders indexed by the ingestion path (listing rules, extraction,
// symbols): the same lines as ripgrep on the files that were indexed, and real definitions
// feeding the definition boost.
#include <gtest/gtest.h>

#include <algorithm>

#include "ingest/cas.h"
#include "ingest/plain_folder.h"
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
                                    d.meta.path) +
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

}  // namespace
}  // namespace korvane::query
