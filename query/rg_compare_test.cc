// The lexical search against ripgrep on the committed fixture corpus: with generous limits, the
// (path, line) pairs of the hits equal the lines ripgrep reports for the same pattern on the same
// files, unless the search says it cut something (then they are a subset).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "query/engine.h"
#include "query/rg_test_util.h"
#include "query/test_index.h"

namespace korvane::query {
namespace {

namespace fs = std::filesystem;
using testing::have_rg;
using testing::LineSet;
using testing::rg_lines;
using testing::TempDir;
using testing::TestDoc;

const std::string kCorpus = std::string(KORVANE_SOURCE_DIR) + "/query/testdata/corpus";

class RgCompare : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_rg()) GTEST_SKIP() << "rg not installed";
    // One shard per repository folder of the corpus, every file indexed.
    std::string dir = tmp_.sub("shards");
    uint64_t created = 1000;
    for (const auto& repo : fs::directory_iterator(kCorpus)) {
      if (!repo.is_directory()) continue;
      std::vector<TestDoc> docs;
      for (const auto& f : fs::recursive_directory_iterator(repo.path())) {
        if (!f.is_regular_file()) continue;
        std::ifstream in(f.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        docs.push_back({repo.path().filename().string(),
                        fs::relative(f.path(), repo.path()).string(), std::move(content)});
      }
      std::sort(docs.begin(), docs.end(),
                [](const TestDoc& a, const TestDoc& b) { return a.path < b.path; });
      testing::write_test_shard(dir, docs, created++);
    }
    auto e = Engine::open(tmp_.path());
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    engine_ = std::move(e).value();
  }

  TempDir tmp_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(RgCompare, SameLinesAsRipgrep) {
  struct Case {
    std::string_view query;   // in the query language
    std::string rg_args;      // the same search for rg
    bool restricted = false;  // candidates must come from the trigram postings, not a scan
  };
  const Case cases[] = {
      // Literals: lower case ignores case, any capital makes it exact.
      {"parse", "-i -F -e parse"},
      {"ParseError", "-F -e ParseError"},
      {"error", "-i -F -e error"},
      {"Error", "-F -e Error"},
      {"todo", "-i -F -e todo"},
      {"case:yes todo", "-F -e todo"},
      {"case:no TODO", "-i -F -e TODO"},
      {"\"fn main\"", "-i -F -e 'fn main'"},
      {"std::", "-i -F -e 'std::'"},
      {"8080", "-F -e 8080"},
      {"caf\xC3\xA9", "-F -e 'caf\xC3\xA9'"},
      {"na\xC3\xAFve", "-F -e 'na\xC3\xAFve'"},
      // One- and two-byte literals: the unrestricted scan.
      {"fn", "-i -F -e fn"},
      {"{", "-F -e '{'"},
      {"x", "-i -F -e x"},
      // Regular expressions, with and without required literals.
      {"/fn\\s+\\w+\\(/", "-e 'fn\\s+\\w+\\('"},
      {"/^use /", "-e '^use '"},
      {"/\\}$/", "-e '\\}$'"},
      {"/(?mi)error/", "-e '(?mi)error'"},
      {"/(?m)(?i:server)\\./", "-e '(?m)(?i:server)\\.'"},
      {"/Error|Closed|capacity|popcount|timeout/", "-e 'Error|Closed|capacity|popcount|timeout'"},
      {"/[A-Z][a-z]+Error/", "-e '[A-Z][a-z]+Error'"},
      {"/\\d{3,}/", "-e '\\d{3,}'"},
      {"/\\bself\\b/", "-e '\\bself\\b'"},
      {"/err(or)?s?:/", "-e 'err(or)?s?:'"},
      {"/\\p{Han}+/", "-e '\\p{Han}+'"},
      {"/=\\s*$/", "-e '=\\s*$'"},
      {"/\\t/", "-e '\\t'"},
      {"/Buffer \\*b/", "-e 'Buffer \\*b'"},
      // Literals inside the pattern, after a repetition or a class: candidates come from the
      // literals every match contains, not from a scan.
      {"/\\w+_test\\.go/", "-e '\\w+_test\\.go'", true},
      {"/[A-Z][a-z]+Error\\b/", "-e '[A-Z][a-z]+Error\\b'", true},
      {"/[a-z_]+_handler\\(/", "-e '[a-z_]+_handler\\('", true},
      {"/(?i)todo/", "-e '(?i)todo'", true},
      {"/\\d+ entries/", "-e '\\d+ entries'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto q = parse(c.query);
    ASSERT_TRUE(q.ok()) << q.error().to_string();
    SearchStats stats;
    SearchResult r =
        engine_->search_with_cap_lines(*q, 1'000'000, kDefaultMaxDocs, 1'000'000, &stats);
    if (c.restricted) {
      EXPECT_FALSE(stats.scanned);
      EXPECT_FALSE(r.truncated);
    }
    LineSet got;
    for (const SearchHit& h : r.hits) got.emplace(h.repo + "/" + h.path, h.line);
    LineSet want = rg_lines(kCorpus, c.rg_args);
    EXPECT_FALSE(want.empty()) << "the case should match something";
    if (r.truncated) {
      EXPECT_TRUE(std::includes(want.begin(), want.end(), got.begin(), got.end()));
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace korvane::query
