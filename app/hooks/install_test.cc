/*
 * Tests install in two ways: in process with stdout captured, and through the korvane binary as a
 * child process. The cases cover a fresh install, a merge with the user's own settings, an added
 * timeout, recognition of its own commands, writes through a symbolic link, print-only runs,
 * refusal of unreadable JSON, how the data folder is named, and refusal of paths that are not
 * UTF-8. InstalledHooks runs the installed Read hook through /bin/sh to show that its command line
 * reaches the indexed data folder. hook_entry and four_entries build the JSON shape that install
 * writes, which the tests compare against.
 */
#include "app/hooks/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/hooks/hook_fixture.h"
#include "app/hooks/rewrite.h"
#include "app/test_process.h"
#include "core/file_util.h"
#include "types/json.h"

namespace korvane::hooks {
namespace {

using app::testing::write_file;

// This path is only written into settings text by the in-process tests and is never run.
const std::string kExe = "/opt/korvane/bin/korvane";

struct Outcome {
  Status status = ok_status();
  std::string out;
};

// No data_dir is passed, so the commands written here carry no --data-dir option.
Outcome run_install(const std::string& claude_dir, const std::string& exe = kExe,
                    bool print_only = false) {
  ::testing::internal::CaptureStdout();
  Outcome o;
  o.status = install(claude_dir, exe, print_only);
  o.out = ::testing::internal::GetCapturedStdout();
  return o;
}

// Builds the entry shape that install appends: a "hooks" array holding one command object, plus
// "matcher" only when one is given, as for the Bash and Read rows.
Json hook_entry(const std::string& command, int timeout, const char* matcher = nullptr) {
  Json e = {
      {"hooks", Json::array({{{"command", command}, {"timeout", timeout}, {"type", "command"}}})}};
  if (matcher != nullptr) e["matcher"] = matcher;
  return e;
}

// The hooks object a fresh install writes for exe, with Bash ahead of Read under PreToolUse in the
// order of kRows.
Json four_entries(const std::string& exe = kExe) {
  return {{"PreToolUse", Json::array({hook_entry(exe + " hook bash", 10, "Bash"),
                                      hook_entry(exe + " hook read", 10, "Read")})},
          {"PreCompact", Json::array({hook_entry(exe + " sessions --quiet", 120)})},
          {"SessionStart", Json::array({hook_entry(exe + " hook session-start", 10)})}};
}

// A failed read records a test failure and returns null, so the comparison that follows fails
// instead of parsing missing text.
Json read_json(const std::string& path) {
  Result<std::string> text = read_file(path);
  EXPECT_TRUE(text.ok());
  return text.ok() ? Json::parse(*text) : Json();
}

TEST(Install, NoSettingsFile) {
  TempDir tmp;
  std::string claude = tmp / "claude";
  Outcome o = run_install(claude);
  ASSERT_TRUE(o.status.ok()) << o.status.error().to_string();
  std::string settings = claude + "/settings.json";
  // With no settings file, all four rows are added in the order of kRows, and the folder is
  // created before the write.
  EXPECT_EQ(o.out,
            "PreToolUse: added `/opt/korvane/bin/korvane hook bash`\n"
            "PreToolUse: added `/opt/korvane/bin/korvane hook read`\n"
            "PreCompact: added `/opt/korvane/bin/korvane sessions --quiet`\n"
            "SessionStart: added `/opt/korvane/bin/korvane hook session-start`\n"
            "wrote " +
                settings + " (Claude Code picks hook changes up on the next tool call)\n");
  // The exact text checks the 2-space indent, the trailing newline and the key order that the dump
  // produces.
  EXPECT_EQ(*read_file(settings), R"({
  "hooks": {
    "PreCompact": [
      {
        "hooks": [
          {
            "command": "/opt/korvane/bin/korvane sessions --quiet",
            "timeout": 120,
            "type": "command"
          }
        ]
      }
    ],
    "PreToolUse": [
      {
        "hooks": [
          {
            "command": "/opt/korvane/bin/korvane hook bash",
            "timeout": 10,
            "type": "command"
          }
        ],
        "matcher": "Bash"
      },
      {
        "hooks": [
          {
            "command": "/opt/korvane/bin/korvane hook read",
            "timeout": 10,
            "type": "command"
          }
        ],
        "matcher": "Read"
      }
    ],
    "SessionStart": [
      {
        "hooks": [
          {
            "command": "/opt/korvane/bin/korvane hook session-start",
            "timeout": 10,
            "type": "command"
          }
        ]
      }
    ]
  }
}
)");
  // The second run finds all four commands unchanged and reports only "already installed".
  Outcome again = run_install(claude);
  EXPECT_EQ(again.out, settings + ": korvane hooks already installed\n");
}

// Shows that a Bash hook with timeout 5 keeps that 5 while its command is rewritten. The Edit and
// Stop entries are left as they were, and the file's 0600 mode survives the write.
TEST(Install, KeepsUserSettingsAndUpdatesOlderCommands) {
  TempDir tmp;
  std::string settings = tmp / "settings.json";
  write_file(settings, R"({"model": "opus", "hooks": {
    "PreToolUse": [
      {"matcher": "Bash", "hooks": [{"type": "command", "command": "/old/korvane hook bash", "timeout": 5}]},
      {"matcher": "Edit", "hooks": [{"type": "command", "command": "prettier --write"}]}
    ],
    "PreCompact": [{"hooks": [{"type": "command", "command": "/old/korvane sessions --quiet"}]}],
    "Stop": [{"hooks": [{"type": "command", "command": "say done"}]}]
  }})");
  ::chmod(settings.c_str(), 0600);
  Outcome o = run_install(tmp.path());
  ASSERT_TRUE(o.status.ok()) << o.status.error().to_string();
  EXPECT_EQ(o.out,
            "PreToolUse: `/old/korvane hook bash` -> `/opt/korvane/bin/korvane hook bash`\n"
            "PreToolUse: added `/opt/korvane/bin/korvane hook read`\n"
            "PreCompact: `/old/korvane sessions --quiet` -> `/opt/korvane/bin/korvane sessions "
            "--quiet`\n"
            "SessionStart: added `/opt/korvane/bin/korvane hook session-start`\n"
            "wrote " +
                settings + " (Claude Code picks hook changes up on the next tool call)\n");
  // The new Read entry comes last under PreToolUse, after the user's Edit entry, because missing
  // rows are appended.
  Json want = {
      {"model", "opus"},
      {"hooks",
       {{"PreToolUse", Json::array({hook_entry(kExe + " hook bash", 5, "Bash"),
                                    {{"matcher", "Edit"},
                                     {"hooks", Json::array({{{"type", "command"},
                                                             {"command", "prettier --write"}}})}},
                                    hook_entry(kExe + " hook read", 10, "Read")})},
        {"PreCompact", Json::array({hook_entry(kExe + " sessions --quiet", 120)})},
        {"Stop",
         Json::array({{{"hooks", Json::array({{{"type", "command"}, {"command", "say done"}}})}}})},
        {"SessionStart", Json::array({hook_entry(kExe + " hook session-start", 10)})}}}};
  EXPECT_EQ(read_json(settings), want);
  struct stat st;
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  // Only the permission bits are compared, because the test wants the 0600 that was set before
  // install.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Install, TimeoutAddedAloneIsWritten) {
  TempDir tmp;
  std::string settings = tmp / "settings.json";
  Json s = {{"hooks", four_entries()}};
  // Only PreCompact loses its timeout. Its command already matches, so the single message is the
  // "timeout 120 added" line, and the file is still written.
  s["hooks"]["PreCompact"][0]["hooks"][0].erase("timeout");
  write_file(settings, dump_json(s));
  Outcome o = run_install(tmp.path());
  ASSERT_TRUE(o.status.ok());
  EXPECT_EQ(o.out,
            "PreCompact: timeout 120 added to `/opt/korvane/bin/korvane sessions --quiet`\n"
            "wrote " +
                settings + " (Claude Code picks hook changes up on the next tool call)\n");
  EXPECT_EQ(read_json(settings), Json({{"hooks", four_entries()}}));
}

// /usr/local/bin/kv lacks the word korvane. The second run still finds all four commands through
// the executable's own prefix.
TEST(Install, RecognisesItsOwnCommandsWithoutTheWord) {
  TempDir tmp;
  ASSERT_TRUE(run_install(tmp.path(), "/usr/local/bin/kv").status.ok());
  Outcome again = run_install(tmp.path(), "/usr/local/bin/kv");
  EXPECT_EQ(again.out, tmp / "settings.json" + ": korvane hooks already installed\n");
  EXPECT_EQ(read_json(tmp / "settings.json"), Json({{"hooks", four_entries("/usr/local/bin/kv")}}));
}

TEST(Install, WritesThroughASymlink) {
  TempDir tmp;
  std::string real = tmp / "dotfiles/claude-settings.json";
  write_file(real, "{}");
  std::filesystem::create_directories(tmp / "claude");
  // The link target is relative. install must resolve it from claude/ and replace
  // dotfiles/claude-settings.json, leaving settings.json a link.
  std::filesystem::create_symlink("../dotfiles/claude-settings.json", tmp / "claude/settings.json");
  ASSERT_TRUE(run_install(tmp / "claude").status.ok());
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "claude/settings.json"));
  EXPECT_EQ(read_json(real), Json({{"hooks", four_entries()}}));
}

TEST(Install, PrintOnlyWritesNothing) {
  TempDir tmp;
  std::string claude = tmp / "claude";
  Outcome o = run_install(claude, kExe, true);
  ASSERT_TRUE(o.status.ok());
  EXPECT_NE(o.out.find("SessionStart: added"), std::string::npos);
  EXPECT_NE(o.out.find("(print-only: " + claude + "/settings.json not written)\n"),
            std::string::npos);
  // print_only returns before the directory is created, so even the claude folder does not exist
  // afterwards.
  EXPECT_FALSE(std::filesystem::exists(claude));
}

TEST(Install, RefusesWhatItCannotRead) {
  struct Case {
    std::string_view name;
    std::string text;
    // An empty error string checks only the "<path>: " prefix. The "invalid" case leaves the
    // parser's wording unpinned.
    std::string error;  // after "<path>: "
  };
  const Case cases[] = {
      {"empty", "",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"invalid", "{\"hooks\": ", ""},
      {"top level an array", "[]", "the top level is not a JSON object"},
      {"hooks an array", "{\"hooks\": []}", "\"hooks\" is not a JSON object"},
      {"event an object", "{\"hooks\": {\"PreToolUse\": {}}}",
       "\"hooks\".\"PreToolUse\" is not a JSON array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string settings = tmp / "settings.json";
    write_file(settings, c.text);
    Outcome o = run_install(tmp.path());
    ASSERT_FALSE(o.status.ok());
    std::string msg = o.status.error().to_string();
    EXPECT_EQ(msg.rfind(settings + ": ", 0), 0u) << msg;
    if (!c.error.empty()) {
      EXPECT_EQ(msg, settings + ": " + c.error);
    }
    // A refusal prints nothing and leaves the file byte for byte as it was, because every shape
    // check runs before any message or edit.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(*read_file(settings), c.text);
  }
}

// Claude Code starts the hooks without the installer's --data-dir or KORVANE_DATA_DIR: a data
// folder other than the default is named in every command line written, and the default one in
// none.
TEST(Install, CommandLinesNameTheDataFolderGiven) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::string exe = std::filesystem::canonical(app::testing::korvane_bin()).string();
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::optional<std::string> env;  // KORVANE_DATA_DIR
    std::string carried;             // the data folder the commands must name; empty: none
  };
  const Case cases[] = {
      {"flag", {"--data-dir", tmp / "data a"}, std::nullopt, tmp / "data a"},
      {"environment", {}, tmp / "env-data", tmp / "env-data"},
      {"flag over environment", {"--data-dir", tmp / "d2"}, tmp / "env-data", tmp / "d2"},
      {"default", {}, std::nullopt, ""},
      {"default named", {"--data-dir", home + "/.korvane/"}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string claude = tmp / ("claude-" + std::string(c.name));
    std::vector<std::string> args = c.args;
    // Global options such as --data-dir come before the "hook install" subcommand, with
    // --claude-dir last.
    for (std::string a : {"hook", "install", "--claude-dir"}) args.push_back(a);
    args.push_back(claude);
    app::testing::ProcessResult r = app::testing::run_process(
        exe, args,
        {{"HOME", home}, {"KORVANE_DATA_DIR", c.env}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_EQ(r.status, 0) << r.err;
    // A carried folder is written in shell-quoted form between the executable and the subcommand.
    const std::string prefix =
        c.carried.empty() ? exe + " " : exe + " --data-dir " + shell_path(c.carried) + " ";
    Json want = {{"PreToolUse", Json::array({hook_entry(prefix + "hook bash", 10, "Bash"),
                                             hook_entry(prefix + "hook read", 10, "Read")})},
                 {"PreCompact", Json::array({hook_entry(prefix + "sessions --quiet", 120)})},
                 {"SessionStart", Json::array({hook_entry(prefix + "hook session-start", 10)})}};
    EXPECT_EQ(read_json(claude + "/settings.json"), Json({{"hooks", want}}));
  }
  // A folder with a space in it is one shell word, quoted.
  EXPECT_EQ(with_data_dir(tmp / "data a", "hook bash"),
            "--data-dir \"" + tmp / "data a" + "\" hook bash");
  EXPECT_EQ(with_data_dir("/d/it's", "hook bash"), "--data-dir '/d/it'\\''s' hook bash");
}

// settings.json is JSON, which holds only UTF-8: an executable or data folder whose path is not
// valid UTF-8 cannot be named in it faithfully, so nothing is installed (nor read, nor printed).
TEST(Install, RefusesPathsTheSettingsCannotHold) {
  struct Case {
    std::string_view name;
    std::string exe;
    std::string data_dir;
    std::string error;  // after "installing hooks in <settings>: "; empty: installed
  };
  const std::string data_mend =
      "use a data folder whose path is valid UTF-8 (--data-dir or KORVANE_DATA_DIR), or the "
      "default one";
  const std::string exe_mend = "install from a copy of korvane at a path that is valid UTF-8";
  const std::string why =
      " is not valid UTF-8 (Claude Code's settings are JSON, which cannot hold "
      "it): ";
  // Each invalid byte appears as \xNN in the message while valid characters are copied as they
  // are. The last two cases hold valid multibyte text and must install.
  const Case cases[] = {
      {"data folder with a stray byte", kExe, "/srv/dd\xff",
       "the data folder /srv/dd\\xff" + why + data_mend},
      {"data folder with a surrogate", kExe, "/srv/\xed\xa0\x80/d",
       "the data folder /srv/\\xed\\xa0\\x80/d" + why + data_mend},
      {"data folder with an overlong slash", kExe,
       "/srv/a\xc0\xaf"
       "b",
       "the data folder /srv/a\\xc0\\xafb" + why + data_mend},
      {"data folder cut inside a character", kExe, "/srv/caf\xc3",
       "the data folder /srv/caf\\xc3" + why + data_mend},
      {"executable", "/opt/k\xfe/korvane", "",
       "the korvane executable /opt/k\\xfe/korvane" + why + exe_mend},
      {"data folder in UTF-8", kExe, "/srv/caf\xc3\xa9 data", ""},
      {"executable in UTF-8", "/opt/\xe6\x97\xa5/korvane", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both modes are run, since the UTF-8 check must refuse before print_only could print a
    // report.
    for (bool print_only : {false, true}) {
      TempDir tmp;
      const std::string claude = tmp / "claude";
      const std::string settings = claude + "/settings.json";
      ::testing::internal::CaptureStdout();
      Status st = install(claude, c.exe, print_only, c.data_dir);
      const std::string out = ::testing::internal::GetCapturedStdout();
      if (c.error.empty()) {
        ASSERT_TRUE(st.ok()) << st.error().to_string();
        // An empty data_dir gives with_data_dir no option to add, so the prefix is just the
        // executable followed by a space.
        const std::string prefix = hook_command(c.exe, with_data_dir(c.data_dir, ""));
        EXPECT_NE(out.find("added `" + prefix + "hook bash`"), std::string::npos) << out;
        if (!print_only) {
          EXPECT_EQ(read_json(settings)["hooks"]["PreCompact"][0]["hooks"][0]["command"],
                    prefix + "sessions --quiet");
        }
        continue;
      }
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().to_string(), "installing hooks in " + settings + ": " + c.error);
      EXPECT_EQ(out, "");
      // A refusal creates nothing, not even the claude folder.
      EXPECT_FALSE(std::filesystem::exists(claude));
    }
  }
}

// `hook install` run as a user runs it, for data folders named with blanks, quotes and non-ASCII
// text: the installed Read hook, run as Claude Code runs it, reaches the folder it was given; a
// folder whose name is not UTF-8 is refused with status 1 and nothing is written.
class InstalledHooks : public testing::IndexedRepo {
 protected:
  // Runs the Read hook command of the settings in `claude` on src/lib.rs, through the shell.
  static app::testing::ProcessResult read_lib(
      const std::string& claude, const std::map<std::string, std::optional<std::string>>& env);
};

// Each folder name is a link to the same indexed data folder. A hook that resolves the name
// wrongly finds no index, and a name with $ or backquotes checks that the quoting stops the shell
// from expanding them.
TEST_F(InstalledHooks, DataFolderNamesReachTheirFolder) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home}, {"KORVANE_DATA_DIR", std::nullopt}, {"ASAN_OPTIONS", "detect_leaks=0"}};
  struct Case {
    std::string_view name;
    std::string folder;  // a link to the indexed data folder, in tmp
    bool refused;
  };
  const Case cases[] = {
      {"blanks", "my data", false},
      {"double quote", "da\"ta", false},
      {"single quote", "it's data", false},
      {"dollar and backquote", "d$HOME`x`", false},
      {"non-ASCII", "d\xc3\xa4t\xc3\xa4", false},
      {"stray byte", "dd\xff", true},
      {"Latin-1 text", "d\xe4t\xe4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = tmp / c.folder;
    std::filesystem::create_directory_symlink(data_, folder);
    // The claude folder is named by the case's index, so only the data folder path carries the
    // unusual bytes.
    const std::string claude = tmp / ("claude-" + std::to_string(&c - cases));
    app::testing::ProcessResult installed = app::testing::run_process(
        app::testing::korvane_bin(),
        {"--data-dir", folder, "hook", "install", "--claude-dir", claude}, env);
    if (c.refused) {
      // Names that are not UTF-8 make the binary exit with status 1, with an error naming the
      // settings file and the folder. Nothing is printed to stdout and nothing is created.
      EXPECT_EQ(installed.status, 1);
      EXPECT_EQ(installed.err.rfind("error: installing hooks in " + claude +
                                        "/settings.json: the data folder " + tmp.path() + "/",
                                    0),
                0u)
          << installed.err;
      EXPECT_NE(installed.err.find(" is not valid UTF-8 "), std::string::npos) << installed.err;
      EXPECT_EQ(installed.out, "");
      EXPECT_FALSE(std::filesystem::exists(claude));
      continue;
    }
    ASSERT_EQ(installed.status, 0) << installed.err;
    app::testing::ProcessResult r = read_lib(claude, env);
    EXPECT_EQ(r.status, 0) << r.err;
    // The hook command, run through the shell with the quoted folder name, must run and print a
    // deny for src/lib.rs.
    EXPECT_NE(r.out.find("\"permissionDecision\":\"deny\""), std::string::npos) << r.out;
    // A second install finds its own commands.
    app::testing::ProcessResult again = app::testing::run_process(
        app::testing::korvane_bin(),
        {"--data-dir", folder, "hook", "install", "--claude-dir", claude}, env);
    // A second install with the same unusual name must match its own quoted commands and change
    // nothing.
    EXPECT_EQ(again.out, claude + "/settings.json: korvane hooks already installed\n");
  }
}

// The Read hook's installed command, run as Claude Code runs it (through the shell, with neither
// the installer's option nor its environment), finds the index in the data folder it was given.
app::testing::ProcessResult InstalledHooks::read_lib(
    const std::string& claude, const std::map<std::string, std::optional<std::string>>& env) {
  Json settings = read_json(claude + "/settings.json");
  // Index 1 is the Read entry because a fresh install appends Bash first; the next line checks
  // this.
  Json read_entry = settings["hooks"]["PreToolUse"][1];
  EXPECT_EQ(read_entry["matcher"], "Read");
  const std::string command = read_entry["hooks"][0]["command"].get<std::string>();
  static int runs = 0;  // a session of its own each time: a repeated read would go ahead
  Json payload = {{"session_id", "installed-names-" + std::to_string(++runs)},
                  {"cwd", root_},
                  {"hook_event_name", "PreToolUse"},
                  {"tool_name", "Read"},
                  {"tool_input", {{"file_path", root_ + "/src/lib.rs"}}}};
  // The environment leaves KORVANE_DATA_DIR unset, so only the --data-dir in the command line can
  // lead the hook to the folder. The payload goes on stdin, with root_ as the working folder.
  return app::testing::run_process("/bin/sh", {"-c", command}, env, root_, dump_json(payload));
}

TEST_F(InstalledHooks, FindTheDataFolderTheInstallerWasGiven) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::string claude = tmp / "claude";
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home}, {"KORVANE_DATA_DIR", std::nullopt}, {"ASAN_OPTIONS", "detect_leaks=0"}};
  app::testing::ProcessResult installed = app::testing::run_process(
      app::testing::korvane_bin(), {"--data-dir", data_, "hook", "install", "--claude-dir", claude},
      env);
  ASSERT_EQ(installed.status, 0) << installed.err;
  app::testing::ProcessResult r = read_lib(claude, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"permissionDecision\":\"deny\""), std::string::npos) << r.out;
  // The deny must come from finding src/lib.rs in the index that the installer's --data-dir named.
  EXPECT_NE(r.out.find("lib.rs is indexed"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace korvane::hooks
