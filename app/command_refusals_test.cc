// Command lines that must fail rather than do harm or answer as if all were well: numbers no one
// can mean, repository names korvane keeps for itself, and failures that used to read as
// success. Each is refused with its status and its message on standard error, prints nothing on
// standard output, and leaves the data folder exactly as it was.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "app/test_process.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using testing::make_git_repo;
using testing::ProcessResult;
using testing::run_in_process;

// Every file and folder under a directory with its size and modification time.
using Snapshot = std::map<std::string, std::pair<uintmax_t, fs::file_time_type>>;

Snapshot snapshot(const std::string& dir) {
  Snapshot out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    std::error_code ignored;
    uintmax_t size = e.is_regular_file(ignored) ? e.file_size(ignored) : 0;
    out[e.path().string()] = {size, e.last_write_time(ignored)};
  }
  return out;
}

struct Case {
  std::string name;
  std::vector<std::string> args;  // --data-dir is added
  int status;
  std::string message;  // the start of standard error
};

// An index of one repository, "alpha", with a definition and a call.
class CommandRefusals : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(make_git_repo(tmp_ / "alpha", {{"config.py", "def parse_config():\n    pass\n"},
                                               {"main.py", "parse_config()\n"}}));
    ProcessResult indexed = korvane({"index", tmp_ / "alpha"});
    ASSERT_EQ(indexed.status, 0) << indexed.err;
  }

  // Runs each case against `data` and checks its status, message, silence and that nothing
  // under `data` changed.
  void check_refused(const std::vector<Case>& cases, const std::string& data) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Snapshot before = snapshot(data);
      std::vector<std::string> args = c.args;
      args.push_back("--data-dir");
      args.push_back(data);
      ProcessResult r = run_in_process(args);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(snapshot(data), before);
    }
  }
};

// A number outside what its option can mean is a usage error, before any work.
TEST_F(CommandRefusals, NumbersNoOneCanMean) {
  // The usage line and the hint follow the error line.
  auto usage = [](std::string option, std::string why) {
    return "error: invalid value '" + why.substr(0, why.find(' ')) + "' for '" + option +
           "': " + why + "\n\nUsage: korvane ";
  };
  const std::string folder = tmp_ / "alpha";
  const std::vector<Case> cases = {
      {"a chunk cap of 0",
       {"embed", "--max-chars", "0"},
       2,
       usage("--max-chars <MAX_CHARS>", "0 is not in 200..100000")},
      {"a chunk cap below the least",
       {"embed", "--repo", "alpha", "--max-chars=199"},
       2,
       usage("--max-chars <MAX_CHARS>", "199 is not in 200..100000")},
      {"a chunk cap above the most",
       {"embed", "--max-chars", "100001"},
       2,
       usage("--max-chars <MAX_CHARS>", "100001 is not in 200..100000")},
      {"no hits wanted",
       {"search", "parse_config", "--limit", "0"},
       2,
       usage("--limit <LIMIT>", "0 is not in 1..100000")},
      {"too many hits wanted",
       {"search", "parse_config", "--mode", "hybrid", "--limit", "100001"},
       2,
       usage("--limit <LIMIT>", "100001 is not in 1..100000")},
      {"add no repository",
       {"add", folder, "--limit", "0"},
       2,
       usage("--limit <LIMIT>", "0 is less than 1")},
      {"sync no repository",
       {"sync", "--limit", "0"},
       2,
       usage("--limit <LIMIT>", "0 is less than 1")},
      {"mirror no repository",
       {"org-sync", "--org", "acme", "--limit", "0"},
       2,
       usage("--limit <LIMIT>", "0 is less than 1")},
      {"compact to no shard",
       {"compact", "--max-shards", "0"},
       2,
       usage("--max-shards <MAX_SHARDS>", "0 is less than 1")},
      {"usage of no day",
       {"usage", "--days", "0"},
       2,
       usage("--days <DAYS>", "0 is not in 1..36500")},
      {"usage of a thousand centuries",
       {"usage", "--days", "36501"},
       2,
       usage("--days <DAYS>", "36501 is not in 1..36500")},
      {"impact of no hop",
       {"impact", "--symbol", "parse_config", "--depth", "0"},
       2,
       usage("--depth <DEPTH>", "0 is not in 1..100")},
      {"impact of too many hops",
       {"impact", "--symbol", "parse_config", "--depth", "101"},
       2,
       usage("--depth <DEPTH>", "101 is not in 1..100")},
      {"impact of no call site",
       {"impact", "--symbol", "parse_config", "--max-sites", "0"},
       2,
       usage("--max-sites <MAX_SITES>", "0 is not in 1..1000000")},
      {"impact of no call site per name",
       {"impact", "--symbol", "parse_config", "--max-fanout", "0"},
       2,
       usage("--max-fanout <MAX_FANOUT>", "0 is not in 1..1000000")},
  };
  check_refused(cases, data_);
  EXPECT_FALSE(fs::exists(data_ + "/vec"));
}

// `sessions` and `runs` name korvane's own folders: never a repository of the user's.
TEST_F(CommandRefusals, ReservedRepositoryNames) {
  ASSERT_TRUE(make_git_repo(tmp_ / "sessions", {{"a.py", "x = 1\n"}}));
  const std::vector<Case> cases = {
      {"--name sessions",
       {"index", tmp_ / "alpha", "--name", "sessions"},
       1,
       "error: the repo name 'sessions' is kept for korvane's own session transcripts; pass "
       "another --name\n"},
      {"--name runs",
       {"index", tmp_ / "alpha", "--name=runs"},
       1,
       "error: the repo name 'runs' is kept for korvane's own command output; pass another "
       "--name\n"},
      {"a folder named sessions",
       {"index", tmp_ / "sessions"},
       1,
       "error: the repo name 'sessions' is kept for korvane's own session transcripts; pass "
       "another --name\n"},
  };
  check_refused(cases, data_);
  EXPECT_FALSE(fs::exists(data_ + "/repos/sessions.json"));
  EXPECT_FALSE(fs::exists(data_ + "/repos/runs.json"));
  // Another name for the same folder is taken.
  ProcessResult renamed = korvane({"index", tmp_ / "sessions", "--name", "notes"});
  EXPECT_EQ(renamed.status, 0) << renamed.err;
  // The data folder's own runs folder is indexed under its name.
  testing::write_file(data_ + "/runs/alpha/1.log", "build ok\n");
  ProcessResult own = korvane({"index", data_ + "/runs"});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_TRUE(fs::exists(data_ + "/repos/runs.json"));
}

// Failures that used to answer with status 0 and nothing (or the wrong thing) to show.
TEST_F(CommandRefusals, FailuresAreReportedAsFailures) {
  const std::string regex = "error: invalid regex /foo(/";
  fs::create_directories(tmp_ / "claude/projects/-w-app");
  const std::vector<Case> cases = {
      {"invalid regex, lexical", {"search", "/foo(/"}, 1, regex},
      {"invalid regex, semantic", {"search", "/foo(/", "--mode", "semantic"}, 1, regex},
      {"invalid regex, bm25", {"search", "/foo(/", "--mode", "bm25"}, 1, regex},
      {"invalid regex, hybrid", {"search", "/foo(/ parse_config", "--mode", "hybrid"}, 1, regex},
      {"invalid regex, combmnz",
       {"search", "parse_config /foo(/", "--mode", "hybrid", "--fusion", "combmnz"},
       1,
       regex},
      {"invalid regex, reranked", {"search", "/foo(/", "--mode", "hybrid", "--rerank"}, 1, regex},
      {"an unknown repository to embed",
       {"embed", "--repo", "no-such-repo"},
       1,
       "error: no such repo: no-such-repo (see `korvane sources` for the registered ones)\n"},
      {"an unknown repository to embed, with a model rebuild",
       {"embed", "--repo", "no-such-repo", "--rebuild-model"},
       1,
       "error: no such repo: no-such-repo"},
      {"a Claude folder that is not there",
       {"sessions", "--claude-dir", "/nonexistent/claude"},
       1,
       "error: no Claude config dir at /nonexistent/claude: nothing to import (pass the folder "
       "that holds Claude Code's projects/ with --claude-dir)\n"},
      {"a project folder that is not there",
       {"sessions", "--claude-dir", tmp_ / "claude", "--project", "-w-nope"},
       1,
       "error: no project folder " + (tmp_ / "claude/projects/-w-nope") +
           ": nothing to import (--project takes a folder name under " + (tmp_ / "claude") +
           "/projects)\n"},
      {"an empty symbol name",
       {"symbol", ""},
       1,
       "error: the symbol name is empty: pass the name to look up\n"},
      {"a blank callee name",
       {"calls", " "},
       1,
       "error: the function name is empty: pass the name to look up\n"},
  };
  check_refused(cases, data_);
  EXPECT_FALSE(fs::exists(data_ + "/sessions"));
}

// A data folder where nothing was indexed: the reading commands say so and name the way to
// index, and create nothing.
TEST_F(CommandRefusals, NothingIndexedYet) {
  const std::string nowhere = tmp_ / "no-index-here";
  const std::string nothing = "error: nothing is indexed in " + nowhere +
                              " yet: index a repository with `korvane index PATH` (or a folder "
                              "of them with `korvane add FOLDER`), or pass the --data-dir that "
                              "holds your index\n";
  const std::vector<Case> cases = {
      {"lexical search", {"search", "parse_config"}, 1, nothing},
      {"hybrid search", {"search", "parse_config", "--mode", "hybrid"}, 1, nothing},
      {"bm25 search", {"search", "parse_config", "--mode", "bm25"}, 1, nothing},
      {"symbol", {"symbol", "parse_config"}, 1, nothing},
      {"calls", {"calls", "parse_config"}, 1, nothing},
  };
  check_refused(cases, nowhere);
  EXPECT_FALSE(fs::exists(nowhere));
}

// KORVANE_FUSE_WEIGHTS that no one can mean fails a hybrid search instead of being ignored.
TEST_F(CommandRefusals, FusionWeightsThatCannotBeUsed) {
  struct Weights {
    std::string value;
    std::string why;
  };
  const Weights weights[] = {
      {"abc", "'abc' is not a number"},
      {"1,2", "2 weights given"},
      {"-1,1,1", "'-1' is negative"},
  };
  for (const Weights& w : weights) {
    SCOPED_TRACE(w.value);
    ASSERT_EQ(::setenv("KORVANE_FUSE_WEIGHTS", w.value.c_str(), 1), 0);
    check_refused({{"hybrid",
                    {"search", "parse_config", "--mode", "hybrid"},
                    1,
                    "error: KORVANE_FUSE_WEIGHTS='" + w.value + "': " + w.why +
                        "; expected three comma-separated weights >= 0 (lexical,bm25,semantic), "
                        "e.g. 0.5,1,0.3\n"}},
                  data_);
    // The other modes do not fuse: the variable is not theirs to judge.
    ProcessResult lexical = korvane({"search", "parse_config"});
    EXPECT_EQ(lexical.status, 0) << lexical.err;
  }
  ASSERT_EQ(::unsetenv("KORVANE_FUSE_WEIGHTS"), 0);
  ProcessResult fused = korvane({"search", "parse_config", "--mode", "hybrid"});
  EXPECT_EQ(fused.status, 0) << fused.err;
  EXPECT_NE(fused.out.find("alpha:config.py:1"), std::string::npos) << fused.out;
  EXPECT_NE(fused.out.find("  rrf "), std::string::npos) << fused.out;
  ProcessResult combmnz =
      korvane({"search", "parse_config", "--mode", "hybrid", "--fusion", "combmnz"});
  EXPECT_EQ(combmnz.status, 0) << combmnz.err;
  EXPECT_NE(combmnz.out.find("  combmnz "), std::string::npos) << combmnz.out;
  EXPECT_EQ(combmnz.out.find(" rrf "), std::string::npos) << combmnz.out;
}

}  // namespace
}  // namespace korvane::app
