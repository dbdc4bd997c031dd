// The command line end to end: which stream carries what, and the exit status. The table runs
// in-process through run_cli (what main runs after start-up); a few cases run the executable
// itself to cover start-up.
#include <gtest/gtest.h>

#include "app/cli.h"
#include "app/test_process.h"

namespace korvane::app {
namespace {

using testing::korvane_bin;
using testing::run_in_process;
using testing::run_process;

// Which stream should hold a case's text. The check also requires the other stream to be exactly
// empty.
enum class Stream { kOut, kErr };

// One row of a table. It gives the arguments after the program path, the expected exit status, and
// a piece of text that must appear somewhere in the chosen stream.
struct Case {
  std::string name;
  std::vector<std::string> args;
  int status;
  Stream stream;  // where the text is; the other stream stays empty
  std::string text;
};

// The text only has to be a substring of the chosen stream, so a case can pin a single message
// inside longer help output. The other stream, however, must be empty, which also rules out stray
// warnings or log lines on it.
void check(const Case& c, const testing::ProcessResult& r) {
  EXPECT_EQ(r.status, c.status) << r.err;
  const std::string& where = c.stream == Stream::kOut ? r.out : r.err;
  const std::string& other = c.stream == Stream::kOut ? r.err : r.out;
  EXPECT_NE(where.find(c.text), std::string::npos) << where;
  EXPECT_EQ(other, "");
}

// Statuses in this table follow run_cli: 0 when the parser answers with help or version on
// standard output, 2 when it rejects the command line on standard error, and 1 when a command runs
// and fails.
TEST(MainTest, StatusStreamAndText) {
  // This directory does not exist. Cases that use it check that the command fails before touching
  // data, or, as with cas-stats, that a missing directory reports zero entries and zero bytes with
  // status 0.
  const std::string nowhere = "/nonexistent/korvane-main-test";
  std::vector<Case> cases = {
      {"no arguments: help on standard error",
       {},
       2,
       Stream::kErr,
       "Usage: korvane [OPTIONS] <COMMAND>"},
      {"-V", {"-V"}, 0, Stream::kOut, "korvane 0.1.8\n"},
      {"--version", {"--version"}, 0, Stream::kOut, "korvane 0.1.8\n"},
      {"--help", {"--help"}, 0, Stream::kOut, "korvane: local code search engine\n"},
      {"help", {"help"}, 0, Stream::kOut, "\nCommands:\n"},
      {"help COMMAND",
       {"help", "index"},
       0,
       Stream::kOut,
       "Usage: korvane index [OPTIONS] <REPO_PATH>"},
      {"help help", {"help", "help"}, 0, Stream::kOut, "Usage: korvane help [COMMAND]...\n"},
      {"help of an unknown command",
       {"help", "nope"},
       2,
       Stream::kErr,
       "error: unrecognized subcommand 'nope'"},
      {"unknown command", {"nope"}, 2, Stream::kErr, "error: unrecognized subcommand 'nope'"},
      {"unknown option",
       {"stats", "--nope"},
       2,
       Stream::kErr,
       "error: unexpected argument '--nope' found"},
      {"version after a command",
       {"stats", "--version"},
       2,
       Stream::kErr,
       "error: unexpected argument '--version' found"},
      {"missing command", {"--data-dir", "/tmp/x"}, 2, Stream::kErr, "requires a subcommand"},
      {"missing value",
       {"search", "q", "--mode"},
       2,
       Stream::kErr,
       "error: a value is required for '--mode <MODE>' but none was supplied"},
      {"bad number", {"search", "q", "--limit", "x"}, 2, Stream::kErr, "invalid value 'x'"},
      {"number out of range", {"serve", "--port", "70000"}, 2, Stream::kErr, "70000 is not in"},
      {"repeated flag",
       {"search", "q", "--json", "--json"},
       2,
       Stream::kErr,
       "cannot be used multiple times"},
      {"repeated option",
       {"index", "p", "--name", "a", "--name=b"},
       2,
       Stream::kErr,
       "cannot be used multiple times"},
      {"both members of a group",
       {"reindex", "--all", "--repo", "r"},
       2,
       Stream::kErr,
       "cannot be used with"},
      {"neither member of a required group", {"reindex"}, 2, Stream::kErr, "<--repo <REPO>|--all>"},
      {"empty path", {"index", "", "--data-dir", "/tmp/x"}, 2, Stream::kErr, "invalid value ''"},
      {"empty data directory", {"--data-dir=", "stats"}, 2, Stream::kErr, "invalid value ''"},
      {"missing positional", {"span", "r:a.rs"}, 2, Stream::kErr, "<RANGE>"},
      {"missing required option", {"org-sync"}, 2, Stream::kErr, "--org <ORG>"},
      {"a command refusing to start",
       {"serve", "--bind", "0.0.0.0", "--data-dir", nowhere},
       1,
       Stream::kErr,
       "error: --bind 0.0.0.0 is not a loopback address: pass --auth-token (or "
       "$KORVANE_AUTH_TOKEN) or --acl-file before exposing the index beyond this host\n"},
      {"a command error",
       {"search", "x", "--mode", "semantic", "--embedder", "HASH", "--data-dir", nowhere},
       1,
       Stream::kErr,
       "error: unknown --embedder 'HASH' (expected 'hash' or 'rindex')\n"},
      {"cas-stats on a missing data directory",
       {"cas-stats", "--data-dir", nowhere},
       0,
       Stream::kOut,
       "cas entries: 0\ncas bytes:   0\n"},
  };
  // Every command parses and has its help.
  for (const CommandSpec& c : cli_command().commands) {
    // One case is added per entry in cli_command().commands, so each command added to the parser
    // gets its help checked here with no edit to this test.
    cases.push_back({std::string(c.name) + " --help",
                     {std::string(c.name), "--help"},
                     0,
                     Stream::kOut,
                     "Usage: korvane " + std::string(c.name) + " [OPTIONS]"});
  }
  // Runs through run_cli in this process, so start-up (the thread probe, the descriptor limit,
  // _Exit) is not covered here. The Executable test covers it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c, run_in_process(c.args));
  }
}

// The executable itself: start-up, the streams and the statuses of main.
TEST(MainTest, Executable) {
  // A few cases run through the built binary, so main's own stream and status handling is checked
  // as well as run_cli's.
  const Case cases[] = {
      {"no arguments", {}, 2, Stream::kErr, "Usage: korvane [OPTIONS] <COMMAND>"},
      {"-V", {"-V"}, 0, Stream::kOut, "korvane 0.1.8\n"},
      {"usage error", {"stats", "--nope"}, 2, Stream::kErr, "unexpected argument '--nope'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leak checking at exit costs a third of a second per process; these runs do no work.
    check(c, run_process(korvane_bin(), c.args, {{"ASAN_OPTIONS", "detect_leaks=0"}}));
  }
  // A failing command: one "error: " line, nothing on standard output, status 1.
  auto r = run_process(korvane_bin(),
                       {"serve", "--bind", "0.0.0.0", "--data-dir", "/nonexistent/korvane-test"},
                       {{"KORVANE_AUTH_TOKEN", std::nullopt}});
  // KORVANE_AUTH_TOKEN is removed from the child's environment, because a token from the test's
  // environment could let the non-loopback bind go ahead.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // This compares the whole of standard error, not a substring, so the refusal must be the only
  // line written.
  EXPECT_EQ(r.err,
            "error: --bind 0.0.0.0 is not a loopback address: pass --auth-token (or "
            "$KORVANE_AUTH_TOKEN) or --acl-file before exposing the index beyond this host\n");
}

// The data directory the executable settles on shows in the context of an index that does not
// open: HOME's .korvane when nothing else is set, a relative --data-dir made absolute.
TEST(MainTest, DataDirectoryResolution) {
  // Three candidate data directories sit under one temporary root, and each run's result shows
  // which of them was chosen.
  testing::TempDir tmp;
  // Each candidate gets a shard file whose only content is "x", so stats fails to open the index
  // there, and the error shows which directory the binary picked.
  for (const char* dir : {"/home/.korvane", "/work/rel", "/env/idx"}) {
    testing::write_file(tmp.path() + dir + "/shards/shard-01J00000000000000000000000.vrsk", "x");
  }
  struct Run {
    std::string name;
    std::vector<std::string> args;
    // A value of std::nullopt removes the variable from the child's environment. The "home" run
    // instead sets KORVANE_DATA_DIR to empty, and still gets HOME's .korvane.
    std::map<std::string, std::optional<std::string>> env;
    std::string want_dir;
  };
  // Traced: with HOME set to tmp/home and nothing else, the result is tmp/home/.korvane. "./rel"
  // from working directory tmp/work becomes tmp/work/rel. "~/idx" with HOME set to tmp/env becomes
  // tmp/env/idx.
  const Run runs[] = {
      {"home",
       {"stats"},
       {{"HOME", tmp / "home"}, {"KORVANE_DATA_DIR", ""}, {"USERPROFILE", std::nullopt}},
       tmp / "home/.korvane"},
      {"relative flag",
       {"stats", "--data-dir", "./rel"},
       {{"HOME", tmp / "home"}},
       tmp / "work/rel"},
      {"variable with a tilde",
       {"stats"},
       {{"HOME", tmp / "env"}, {"KORVANE_DATA_DIR", "~/idx"}},
       tmp / "env/idx"},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    auto env = r.env;
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    // tmp/work is the working directory, which is the base that "./rel" is resolved against.
    auto res = run_process(korvane_bin(), r.args, env, tmp / "work");
    EXPECT_EQ(res.status, 1);
    // rfind(prefix, 0) == 0 holds only when the error line begins with this prefix, so the path
    // printed right after "opening index at " must be the absolute directory that was expected.
    EXPECT_EQ(res.err.rfind("error: opening index at " + r.want_dir + ": ", 0), 0u) << res.err;
  }
}

}  // namespace
}  // namespace korvane::app
