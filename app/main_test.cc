// The built executable: exit statuses, which stream carries what, and the error line.
#include <gtest/gtest.h>

#include "app/test_process.h"

namespace korvane::app {
namespace {

using testing::korvane_bin;
using testing::run_process;

enum class Stream { kOut, kErr };

TEST(MainTest, StatusStreamAndText) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    Stream stream;  // where the text is; the other stream stays empty
    std::string text;
  };
  const Case cases[] = {
      {"no arguments: help on standard error",
       {},
       2,
       Stream::kErr,
       "Usage: korvane [OPTIONS] <COMMAND>"},
      {"-V", {"-V"}, 0, Stream::kOut, "korvane 0.1.8\n"},
      {"--help", {"--help"}, 0, Stream::kOut, "korvane: local code search engine\n"},
      {"help COMMAND",
       {"help", "index"},
       0,
       Stream::kOut,
       "Usage: korvane index [OPTIONS] <REPO_PATH>"},
      {"command --help", {"compact", "--help"}, 0, Stream::kOut, "--max-shards <MAX_SHARDS>"},
      {"unknown option",
       {"stats", "--nope"},
       2,
       Stream::kErr,
       "error: unexpected argument '--nope' found"},
      {"missing command", {"--data-dir", "/tmp/x"}, 2, Stream::kErr, "requires a subcommand"},
      {"bad number", {"search", "q", "--limit", "x"}, 2, Stream::kErr, "invalid value 'x'"},
      {"repeated flag",
       {"search", "q", "--json", "--json"},
       2,
       Stream::kErr,
       "cannot be used multiple times"},
      {"both members of a group",
       {"reindex", "--all", "--repo", "r"},
       2,
       Stream::kErr,
       "cannot be used with"},
      {"empty path", {"index", "", "--data-dir", "/tmp/x"}, 2, Stream::kErr, "invalid value ''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leak checking at exit costs a third of a second per process; these runs do no work.
    auto r = run_process(korvane_bin(), c.args, {{"ASAN_OPTIONS", "detect_leaks=0"}});
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string& where = c.stream == Stream::kOut ? r.out : r.err;
    const std::string& other = c.stream == Stream::kOut ? r.err : r.out;
    EXPECT_NE(where.find(c.text), std::string::npos) << where;
    EXPECT_EQ(other, "");
  }
}

// A command that fails writes one "error: " line on standard error and nothing on standard
// output, and the process ends with status 1.
TEST(MainTest, FailingCommandWritesOneErrorLine) {
  auto r = run_process(korvane_bin(), {"serve", "--data-dir", "/nonexistent/korvane-test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_NE(r.err.find("not available yet"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace korvane::app
