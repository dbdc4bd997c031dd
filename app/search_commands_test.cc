/*
 * Tests the search and stats commands. One table calls run_search directly to show the order of
 * its argument checks. The end-to-end tests index temporary folders with the executable. They then
 * compare exit status, exact text, JSON hits and error messages, including the notes for cut scans
 * and for results past --limit.
 */
#include "app/search_commands.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "app/printers.h"
#include "app/test_process.h"
#include "types/json.h"

namespace korvane::app {
namespace {

using testing::korvane_bin;
using testing::make_git_repo;
using testing::run_process;
using testing::TempDir;
using testing::write_file;

// Argument checks come before the index is opened, in the order mode, rerank, fusion.
TEST(SearchCommandsTest, ArgumentErrorsInOrder) {
  struct Case {
    std::string name;
    SearchCmd cmd;
    std::string want;
  };
  // The unknown embedder name shows that a search got past the argument checks to the
  // embedder selection.
  auto cmd = [](std::string mode, bool rerank, std::string fusion) {
    SearchCmd c;
    c.query = "x";
    c.mode = std::move(mode);
    c.rerank = rerank;
    c.fusion = std::move(fusion);
    c.embedder = "nope";
    return c;
  };
  // "BM25" is not the exact bm25 name, so the mode parse fails first even though rerank and fusion
  // are also bad. With semantic, rerank fails before the unknown fusion is parsed, and "RRF" fails
  // because fusion names are matched as written. bm25 skips the rerank and fusion checks and
  // reaches the embedder; the last two rows pass every check, hybrid allowing both rerank and
  // combmnz.
  const Case cases[] = {
      {"rerank in lexical mode", cmd("lexical", true, "rrf"), "--rerank requires --mode hybrid"},
      {"mode before rerank", cmd("BM25", true, "nope"),
       "invalid mode 'BM25' (expected lexical|semantic|hybrid|bm25)"},
      {"rerank before fusion", cmd("semantic", true, "nope"), "--rerank requires --mode hybrid"},
      {"unknown fusion", cmd("lexical", false, "RRF"),
       "invalid fusion 'RRF' (expected rrf|combmnz)"},
      {"combmnz outside hybrid", cmd("semantic", false, "combmnz"),
       "--fusion requires --mode hybrid"},
      {"bm25 ignores rerank and fusion", cmd("bm25", true, "nope"),
       "unknown --embedder 'nope' (expected 'hash' or 'rindex')"},
      {"semantic with rrf passes the checks", cmd("semantic", false, "rrf"),
       "unknown --embedder 'nope' (expected 'hash' or 'rindex')"},
      {"hybrid with combmnz and rerank", cmd("hybrid", true, "combmnz"),
       "unknown --embedder 'nope' (expected 'hash' or 'rindex')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case fails before the index is opened, so the data folder never has to exist.
    Status s = run_search(c.cmd, "/nonexistent/korvane-data");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().to_string(), c.want);
  }
}

class SearchCommandsE2E : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(make_git_repo(tmp_ / "alpha", {{"src/main.rs", "fn main() {\n    greet();\n}\n"},
                                               {"README.md", "# alpha\nhello world\n"}}));
  }
};

TEST_F(SearchCommandsE2E, SearchAndStats) {
  // Before anything is indexed: the search says so, statistics are zero, and no data folder is
  // created.
  for (const char* json : {"", "--json"}) {
    std::vector<std::string> args = {"search", "greet"};
    if (*json) args.push_back(json);
    auto empty = korvane(args);
    EXPECT_EQ(empty.status, 1);
    // rfind from position 0 only matches at the start, making this a prefix test; the rest of the
    // message is not fixed.
    EXPECT_EQ(empty.err.rfind("error: nothing is indexed in " + data_ + " yet: ", 0), 0u)
        << empty.err;
    EXPECT_EQ(empty.out, "");
  }
  // stats on a data folder that does not exist prints all-zero statistics without creating it.
  auto zero = korvane({"stats", "--json"});
  EXPECT_EQ(zero.out, engine_stats_pretty(EngineStats{}) + "\n");
  EXPECT_FALSE(std::filesystem::exists(data_));

  ASSERT_EQ(exe({"index", tmp_ / "alpha"}).status, 0);

  auto text = exe({"search", "greet"}, /*check_leaks=*/true);
  EXPECT_EQ(text.status, 0) << text.err;
  // A text hit is repo:path:line:col, two spaces, the score with two decimals, two spaces, then
  // the snippet.
  EXPECT_TRUE(RE2::FullMatch(text.out, R"(alpha:src/main\.rs:2:4  \d+\.\d\d  greet\(\);\n)"))
      << text.out;

  auto json = exe({"search", "greet", "--json", "--limit", "5"});
  EXPECT_EQ(json.status, 0) << json.err;
  ASSERT_FALSE(json.out.empty());
  EXPECT_EQ(json.out.back(), '\n');
  auto parsed = parse_json(json.out);
  ASSERT_TRUE(parsed) << json.out;
  ASSERT_EQ((*parsed)["hits"].size(), 1u);
  const Json& hit = (*parsed)["hits"][0];
  EXPECT_EQ(hit["repo"], "alpha");
  EXPECT_EQ(hit["path"], "src/main.rs");
  // greet starts after four spaces on the second line, so the column is 4: columns count from 0.
  EXPECT_EQ(hit["line"], 2);
  EXPECT_EQ(hit["col"], 4);
  EXPECT_EQ(hit["lang"], "Rust");
  EXPECT_EQ(hit["snippet"], "greet();");
  EXPECT_EQ((*parsed)["truncated"], false);
  // Compact, keys sorted: the text is the dump of its own parse.
  EXPECT_EQ(json.out, dump_json(*parsed) + "\n");

  auto stats_json = exe({"stats", "--json"});
  EXPECT_EQ(stats_json.status, 0) << stats_json.err;
  auto s = parse_json(stats_json.out);
  ASSERT_TRUE(s) << stats_json.out;
  EngineStats want;
  want.repos = {"alpha"};
  want.doc_count = 2;
  // The byte counts that depend on storage are taken from the output itself, so the comparison
  // below pins the repository, document and shard counts and the layout.
  want.total_raw_bytes = (*s)["total_raw_bytes"];
  want.shard_count = 1;
  want.cas_entries = (*s)["cas_entries"];
  want.cas_bytes = (*s)["cas_bytes"];
  want.index_bytes = (*s)["index_bytes"];
  EXPECT_EQ(want.total_raw_bytes, 47u);  // 27 + 20 bytes of content
  EXPECT_GT(want.cas_entries, 0u);
  EXPECT_GT(want.index_bytes, 0u);
  EXPECT_EQ(stats_json.out, engine_stats_pretty(want) + "\n");
  auto stats_text = korvane({"stats"});
  EXPECT_EQ(stats_text.out, format_stats(want));

  // A pattern that does not parse and one whose compiled program is over RE2's size limit both
  // fail with exit status 1, while /(.*){1000}/ compiles and answers with alpha's lines.
  auto bad = korvane({"search", "/(/"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: invalid regex /(/ at byte 0: unclosed group\n");
  auto costly = korvane({"search", "/\\w{50}/"});
  EXPECT_EQ(costly.status, 1);
  EXPECT_EQ(costly.err,
            "error: invalid regex /\\w{50}/: Compiled regex exceeds size limit of 1048576 "
            "bytes.\n");
  auto answered = korvane({"search", "/(.*){1000}/"});
  EXPECT_EQ(answered.status, 0) << answered.err;
  EXPECT_NE(answered.out.find("alpha:"), std::string::npos) << answered.out;
}

TEST_F(SearchCommandsE2E, UnreadableIndexNamesTheDataDirectory) {
  // A file in shards/ that is not a shard makes opening the index fail; stats and search both name
  // the data folder and print nothing on standard output.
  write_file(data_ + "/shards/shard-01J00000000000000000000000.vrsk", "not a shard");
  for (const char* cmd : {"stats", "search"}) {
    SCOPED_TRACE(cmd);
    std::vector<std::string> args = {cmd};
    if (std::string(cmd) == "search") args.push_back("x");
    auto r = korvane(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: opening index at " + data_ + ": ", 0), 0u) << r.err;
  }
}

// What the search command answers for a regex that runs over line ends, an empty match after
// the last line feed, and a scan that the candidate cap cut short: in text, a cut answer says
// what was cut and what helps; in JSON it is "truncated".
TEST_F(SearchCommandsE2E, RegexLinesAndCutScans) {
  write_file(tmp_ / "lines/deco.py", "x = 1\n\n    @decorator\n");
  write_file(tmp_ / "lines/two.txt", "alpha\nbeta\n");
  ASSERT_EQ(korvane({"index", tmp_ / "lines", "--name", "lines"}).status, 0);
  // Of the 2001 files only f2000.txt holds q7z. /q\dz/ has no literal of 3 bytes, so the scan
  // stops after 2000 files without reaching it unless path:f2000 narrows it.
  for (int i = 0; i < 2001; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/f%04d.txt", i);
    write_file(tmp_ / name, i == 2000 ? "q7z\n" : "x\n");
  }
  ASSERT_EQ(korvane({"index", tmp_ / "many", "--name", "many"}).status, 0);
  const std::string scan_cut =
      "(results truncated; scan stopped after 2000 files (no literal of 3 bytes or more to narrow "
      "it); add a repo: or path: filter, or a literal of 3 bytes or more)\n";
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string text;                     // with the score of each row as "S"
    std::vector<std::string> json_lines;  // "path:line:col" of the JSON hits
    bool truncated;
  };
  // /^$/ finds nothing in two.txt, since the empty position after its final line feed is not a
  // line. "hits past the limit" matches more f000 files than --limit 2, so the text ends with a
  // note to raise it.
  const Case cases[] = {
      {"blank line before the match",
       {"/^\\s+@/ repo:lines"},
       "lines:deco.py:3:0  S  @decorator\n",
       {"deco.py:3:0"},
       false},
      {"no line after the final line feed", {"/^$/ repo:lines path:two"}, "", {}, false},
      {"nothing found in the files scanned", {"/q\\dz/ repo:many"}, scan_cut, {}, true},
      {"found once narrowed",
       {"/q\\dz/ repo:many path:f2000"},
       "many:f2000.txt:1:0  S  q7z\n",
       {"f2000.txt:1:0"},
       false},
      {"hits past the limit",
       {"/^x$/ path:f000", "--limit", "2"},
       "many:f0000.txt:1:0  S  x\nmany:f0001.txt:1:0  S  x\n(results truncated; raise --limit)\n",
       {"f0000.txt:1:0", "f0001.txt:1:0"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"search"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto text = korvane(args);
    ASSERT_EQ(text.status, 0) << text.err;
    std::string shown = text.out;
    // Scores vary, so each is replaced by S before the text is compared.
    RE2::GlobalReplace(&shown, R"(  \d+\.\d\d  )", "  S  ");
    EXPECT_EQ(shown, c.text);
    args.push_back("--json");
    auto json = korvane(args);
    ASSERT_EQ(json.status, 0) << json.err;
    auto parsed = parse_json(json.out);
    ASSERT_TRUE(parsed) << json.out;
    std::vector<std::string> lines;
    // Each JSON hit is reduced to path:line:col to compare with the table.
    for (const Json& h : (*parsed)["hits"]) {
      lines.push_back(h["path"].get<std::string>() + ":" + std::to_string(h["line"].get<int>()) +
                      ":" + std::to_string(h["col"].get<int>()));
    }
    EXPECT_EQ(lines, c.json_lines);
    EXPECT_EQ((*parsed)["truncated"], c.truncated);
  }
}

}  // namespace
}  // namespace korvane::app
