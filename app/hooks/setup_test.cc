/*
 * Tests setup three ways: argument refusals run in-process, registration runs through the built
 * binary against a stub `claude` script, and append_guidance is called directly for CLAUDE.md
 * edits. The stub writes the arguments of `mcp add` to a file named argv, so if that file is
 * absent, nothing was registered.
 */
#include "app/hooks/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "app/test_process.h"
#include "core/file_util.h"

namespace korvane::hooks {
namespace {

using app::testing::korvane_bin;
using app::testing::ProcessResult;
using app::testing::run_in_process;
using app::testing::run_process;
using app::testing::write_file;

// Mirrors print_guidance: the text expected when no --claude-md is given.
const std::string kGuidanceText =
    "\nAdd this to your CLAUDE.md (project or ~/.claude/CLAUDE.md) so the agent reaches for the "
    "index first:\n\n" +
    std::string(guidance_block()) + "\n(or re-run with --claude-md <path> to append it)\n";

// Pins the block's size and line count, so any edit to it shows up here, and its first line must
// stay the marker.
TEST(Setup, GuidanceBlockIsExact) {
  std::string_view b = guidance_block();
  EXPECT_EQ(b.size(), 1592u);
  EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 25);
  EXPECT_EQ(b.substr(0, kGuidanceMarker.size()), kGuidanceMarker);
}

// Both refusals come before anything is printed on stdout.
TEST(Setup, RefusesBeforeStartingAnything) {
  ProcessResult cursor = run_in_process({"setup", "cursor"});
  EXPECT_EQ(cursor.status, 1);
  EXPECT_EQ(cursor.err, "error: unknown harness 'cursor' (supported: claude)\n");
  ProcessResult scope = run_in_process({"setup", "claude", "--scope", "global"});
  EXPECT_EQ(scope.status, 1);
  EXPECT_EQ(scope.err, "error: --scope must be user, project or local\n");
  EXPECT_EQ(cursor.out + scope.out, "");
}

// A `claude` on PATH that records the arguments of `mcp add` and answers as CLAUDE_STUB_STATUS and
// CLAUDE_STUB_ERR say; `mcp get` prints CLAUDE_STUB_GET, and fails when that is empty.
class SetupWithStub : public ::testing::Test {
 protected:
  // The expected registration lines and the commands the stub shows are built from exe_, the
  // canonical path of the binary under test.
  void SetUp() override {
    bin_ = tmp_ / "bin";
    write_file(
        bin_ + "/claude",
        "#!/bin/sh\nif [ \"$2\" = get ]; then printf '%s' \"$CLAUDE_STUB_GET\"; "
        "[ -n \"$CLAUDE_STUB_GET\" ]; exit $?; fi\nprintf '%s\\n' \"$@\" > \"" +
            tmp_.path() +
            "/argv\"\nprintf '%s' \"$CLAUDE_STUB_ERR\" >&2\nexit ${CLAUDE_STUB_STATUS:-0}\n");
    ::chmod((bin_ + "/claude").c_str(), 0755);
    exe_ = std::filesystem::canonical(korvane_bin()).string();
  }
  // Runs the binary from tmp_ with the stub's folder first on PATH; status, err and get set the
  // stub's answers.
  ProcessResult setup(std::vector<std::string> args, const std::string& status = "0",
                      const std::string& err = "", const std::string& get = "") {
    args.insert(args.begin(), "setup");
    return run_process(korvane_bin(), args,
                       {{"PATH", bin_ + ":/usr/bin:/bin"},
                        {"CLAUDE_STUB_STATUS", status},
                        {"CLAUDE_STUB_ERR", err},
                        {"CLAUDE_STUB_GET", get},
                        {"KORVANE_DATA_DIR", std::nullopt},
                        {"ASAN_OPTIONS", "detect_leaks=0"}},
                       tmp_.path());
  }
  // The line setup prints before running claude, with user scope and quoted paths.
  std::string line(const std::string& data) const {
    return "claude mcp add --scope user korvane -- \"" + exe_ + "\" mcp --data-dir \"" + data +
           "\"";
  }

  TempDir tmp_;
  std::string bin_;
  std::string exe_;
};

// A relative --data-dir is registered as absolute against the working directory tmp_, and argv
// shows each argument arriving separately.
TEST_F(SetupWithStub, RegistersTheAbsoluteDataDir) {
  ProcessResult r = setup({"claude", "--data-dir", "rel/data"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string data = tmp_ / "rel/data";
  EXPECT_EQ(r.out, "running: " + line(data) + "\n" + kGuidanceText);
  EXPECT_EQ(*read_file(tmp_ / "argv"),
            "mcp\nadd\n--scope\nuser\nkorvane\n--\n" + exe_ + "\nmcp\n--data-dir\n" + data + "\n");
}

TEST_F(SetupWithStub, AlreadyRegisteredAndFailures) {
  std::string md = tmp_ / "CLAUDE.md";
  // Stderr for a name already in use; setup looks for "already exists" in it.
  const std::string exists = "MCP server korvane already exists in project config\n";
  // Builds `claude mcp get` output whose indented Command: and Args: lines sit among other fields.
  auto shown = [](const std::string& command, const std::string& args) {
    return "korvane:\n  Scope: Project config (shared via .mcp.json)\n  Status: \xE2\x9C\x93 "
           "Connected\n  Type: stdio\n  Command: " +
           command + "\n  Args: " + args +
           "\n  Environment:\n\nTo remove this server, run: claude mcp remove \"korvane\" -s "
           "project\n";
  };
  // Project scope with the same binary and folder counts as already registered, and the guidance
  // is still appended afterwards.
  ProcessResult again =
      setup({"claude", "--data-dir", "d", "--scope", "project", "--claude-md", md}, "1", exists,
            shown(exe_, "mcp --data-dir " + tmp_ / "d"));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("claude mcp add: korvane is already registered, continuing\n"
                           "appended the korvane guidance block to " +
                           md + "\n"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(*read_file(md), "\n" + std::string(guidance_block()));
  // Registered with another binary, or another data folder: said, with the way to change it.
  struct Case {
    std::string_view name;
    std::string get;
    std::string want;
  };
  const std::string ours = exe_ + " mcp --data-dir " + tmp_ / "d";
  const std::string fix =
      "; to use this one, run `claude mcp remove --scope user korvane` and set up again; "
      "continuing\n";
  // already_registered's four outcomes: another binary, another folder, the same folder written
  // with ".." and a trailing slash, and a get that prints nothing and therefore fails.
  const Case cases[] = {
      {"another binary", shown("/opt/old/korvane", "mcp --data-dir " + tmp_ / "d"),
       "claude mcp add: korvane is already registered with another command: /opt/old/korvane mcp "
       "--data-dir " +
           tmp_ / "d" + " (this setup would register " + ours + ")" + fix},
      {"another data folder", shown(exe_, "mcp --data-dir /srv/other"),
       "claude mcp add: korvane is already registered with another command: " + exe_ +
           " mcp --data-dir /srv/other (this setup would register " + ours + ")" + fix},
      {"same folder written otherwise", shown(exe_, "mcp --data-dir " + tmp_ / "x/../d/"),
       "claude mcp add: korvane is already registered, continuing\n"},
      {"nothing shown", "",
       "claude mcp add: korvane is already registered (what it runs could not be read: see "
       "`claude mcp get korvane`), continuing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = setup({"claude", "--data-dir", "d"}, "1", exists, c.get);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
  }
  // Exit 3 without "already exists" on stderr is a failure reported with the exit status and
  // stderr.
  ProcessResult fail = setup({"claude", "--data-dir", "d"}, "3", "boom");
  EXPECT_EQ(fail.status, 1);
  EXPECT_EQ(fail.err, "error: claude mcp add failed (exit status: 3): boom\n");
}

// `--claude-md ~/.claude/CLAUDE.md` on a machine without ~/.claude: the folder is made and the
// block written; a folder that cannot be made stops the setup before anything is registered.
TEST_F(SetupWithStub, ClaudeMdInAFolderNotYetThere) {
  // Neither home nor home/.claude exists yet, so setup must create both.
  std::string md = tmp_ / "home/.claude/CLAUDE.md";
  ProcessResult r = setup({"claude", "--data-dir", "/d", "--claude-md", md});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "running: " + line("/d") + "\nappended the korvane guidance block to " + md + "\n");
  EXPECT_EQ(*read_file(md), "\n" + std::string(guidance_block()));
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "argv"));

  std::filesystem::remove(tmp_ / "argv");
  // With plain a regular file, creating plain/sub fails.
  write_file(tmp_ / "plain", "a file, not a folder");
  ProcessResult blocked =
      setup({"claude", "--data-dir", "/d", "--claude-md", tmp_ / "plain/sub/CLAUDE.md"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.err.rfind("error: creating " + tmp_ / "plain/sub" + ": ", 0), 0u)
      << blocked.err;
  // No stdout, not even the "running:" line, and no argv: claude was never started.
  EXPECT_EQ(blocked.out, "");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "argv")) << "registered before the failure";
}

TEST_F(SetupWithStub, PrintOnlyStartsNothing) {
  // Prints the line and the guidance without starting claude.
  ProcessResult r = setup({"claude", "--print-only", "--data-dir", "/d"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, line("/d") + "\n" + kGuidanceText);
  ProcessResult md = setup({"claude", "--print-only", "--data-dir", "/d", "--claude-md", "x.md"});
  // With --claude-md, print-only prints just the line and creates no file.
  EXPECT_EQ(md.out, line("/d") + "\n");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "argv"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "x.md"));
}

// Claude Code keeps the registered command line in JSON, which holds only UTF-8: a data folder
// whose path is not UTF-8 would be registered as another folder, so nothing is done.
TEST_F(SetupWithStub, RefusesADataFolderClaudeCannotStore) {
  for (bool print_only : {false, true}) {
    SCOPED_TRACE(print_only);
    // The final byte makes the path invalid UTF-8, and the error shows it escaped.
    std::vector<std::string> args = {"claude", "--data-dir", "/srv/dd\xff", "--claude-md",
                                     tmp_ / "CLAUDE.md"};
    if (print_only) args.push_back("--print-only");
    // In both modes the refusal comes before any registration or CLAUDE.md write.
    ProcessResult r = setup(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "error: registering the korvane MCP server: the data folder /srv/dd\\xff is not "
              "valid UTF-8 (Claude Code's settings are JSON, which cannot hold it): use a data "
              "folder whose path is valid UTF-8\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "argv"));
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "CLAUDE.md"));
  }
}

TEST_F(SetupWithStub, NoClaudeOnPath) {
  // PATH names a folder without claude, so starting it fails and the error carries the
  // installation hint.
  ProcessResult r = run_process(korvane_bin(), {"setup", "claude", "--data-dir", "/d"},
                                {{"PATH", tmp_ / "nothing"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: running `claude` (is Claude Code installed and on PATH?): ", 0), 0u)
      << r.err;
}

// Calls append_guidance and captures what it prints on stdout.
Status append(const std::string& path, std::string* out) {
  ::testing::internal::CaptureStdout();
  Status s = append_guidance(path);
  *out = ::testing::internal::GetCapturedStdout();
  return s;
}

TEST(Setup, ClaudeMdAppends) {
  TempDir tmp;
  const std::string block(guidance_block());
  struct Case {
    std::string_view name;
    std::optional<std::string> before;  // nothing: no file
    std::string after;
    bool appended;
  };
  const std::string latin1 = "# Notes\n\xE9t\xE9 \xFF\n";
  // Each case gives the content before (none means no file), the exact content after, and whether
  // the appended or the already-present message is expected. The marker case also checks that a
  // file with a non-UTF-8 byte is left untouched.
  const Case cases[] = {
      {"missing", std::nullopt, "\n" + block, true},
      {"empty", "", "\n" + block, true},
      {"ends with a line feed", "# Project\n", "# Project\n\n" + block, true},
      {"no final line feed", "# Project", "# Project\n\n" + block, true},
      {"not UTF-8", latin1, latin1 + "\n" + block, true},
      {"marker present", "x\n## korvane (code index MCP server)\n\xFF",
       "x\n## korvane (code index MCP server)\n\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp / (std::string(c.name) + ".md");
    if (c.before) write_file(path, *c.before);
    std::string out;
    ASSERT_TRUE(append(path, &out).ok());
    EXPECT_EQ(*read_file(path), c.after);
    EXPECT_EQ(out, c.appended ? "appended the korvane guidance block to " + path + "\n"
                              : path + " already has the korvane guidance block\n");
  }
  // Twice: the second run finds the block.
  std::string path = tmp / "twice.md", out;
  ASSERT_TRUE(append(path, &out).ok());
  ASSERT_TRUE(append(path, &out).ok());
  EXPECT_EQ(out, path + " already has the korvane guidance block\n");
  EXPECT_EQ(*read_file(path), "\n" + block);
}

}  // namespace
}  // namespace korvane::hooks
