/*
 * Checks runner_rewrite and hook_command against expected strings, then runs rewritten commands
 * through bash to show the quoting holds. The case table covers what gets rewritten and each
 * reason a command is left alone. The last test starts the binary through a symlink in folders
 * whose names a shell would read as code. With a stub npm on PATH, it checks both the output and
 * that no embedded command ran.
 */
#include "app/hooks/rewrite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/test_process.h"

namespace korvane::hooks {
namespace {

TEST(RunnerRewrite, Cases) {
  const std::string exe = "/usr/local/bin/korvane";
  struct Case {
    std::string_view name;
    std::string_view command;
    std::optional<std::string> want;
  };
  // In "cd prefix", a single quote inside the stage is closed, escaped and reopened as '\''.
  // "quoted heredoc marker" is refused because << is matched as plain text, and "rake" and "pip"
  // are absent from the runner table.
  const Case cases[] = {
      {"plain", "npm test", "/usr/local/bin/korvane run -- 'npm test'"},
      {"cd prefix", "cd web && npm test -- --grep 'a b'",
       "cd web && /usr/local/bin/korvane run -- 'npm test -- --grep '\\''a b'\\'''"},
      {"cd then semicolon", "cd web; npm run build",
       "cd web && /usr/local/bin/korvane run -- 'npm run build'"},
      {"bare cd on its own line", "cd\nmake", "cd && /usr/local/bin/korvane run -- 'make'"},
      {"program by path", "/usr/bin/python3 tool.py",
       "/usr/local/bin/korvane run -- '/usr/bin/python3 tool.py'"},
      {"windows program", "'C:\\tools\\node.exe' x.js",
       "/usr/local/bin/korvane run -- ''\\''C:\\tools\\node.exe'\\'' x.js'"},
      {"single quote", "npm run x --name='y'",
       "/usr/local/bin/korvane run -- 'npm run x --name='\\''y'\\'''"},
      {"one-liner", "python3 -c 'print(1)'", std::nullopt},
      {"piped", "npm test | tail -5", std::nullopt},
      {"redirect", "npm test > out.txt", std::nullopt},
      {"heredoc", "python3 - <<EOF", std::nullopt},
      {"quoted heredoc marker", "python3 x.py '<<'", std::nullopt},
      {"non-cd segment", "make && make install", std::nullopt},
      {"ls first", "ls; npm test", std::nullopt},
      {"raw", "npm test # raw", std::nullopt},
      {"KORVANE_RAW", "KORVANE_RAW=1 npm test", std::nullopt},
      {"already korvane", "korvane run -- npm test", std::nullopt},
      {"not a runner", "pip install x", std::nullopt},
      {"rake", "rake test", std::nullopt},
      {"background job", "npm start &", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runner_rewrite(exe, c.command), c.want);
  }
}

TEST(HookCommand, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(hook_command("/usr/local/bin/korvane", "hook bash"),
            "/usr/local/bin/korvane hook bash");
  EXPECT_EQ(hook_command("/home/a b/korvane", "hook bash"), "\"/home/a b/korvane\" hook bash");
  // A dollar sign forces single quotes, and an empty subcommand still leaves the trailing blank.
  EXPECT_EQ(hook_command("/opt/k$x/korvane", ""), "'/opt/k$x/korvane' ");
  EXPECT_EQ(hook_command("/opt/it's/korvane", "run"), "'/opt/it'\\''s/korvane' run");
  // On Linux a backslash is part of a file name: quoted, never turned into a slash.
  EXPECT_EQ(hook_command("C:\\bin\\korvane.exe", "x"), "'C:\\bin\\korvane.exe' x");
  // The rewrite quotes the executable by the same rule as hook_command.
  EXPECT_EQ(runner_rewrite("/home/a b/korvane", "npm test"),
            "\"/home/a b/korvane\" run -- 'npm test'");
}

// The rewritten command, run by bash, starts the binary from folders whose names the shell would
// otherwise read as code.
TEST(RunnerRewrite, ReachesTheBinaryFromAnyPath) {
  TempDir tmp("hookrw");
  std::string bin = tmp / "bin";
  // The stub echoes its arguments, so the expected output shows npm ran with "test" intact after
  // passing through korvane run.
  app::testing::write_file(bin + "/npm", "#!/bin/sh\necho \"stub npm $*\"\n");
  ::chmod((bin + "/npm").c_str(), 0755);
  for (std::string_view folder :
       {"with space", "dollar$HOME`touch pwned`", "q\"uo'te\\back", "semi;colon (x) &y"}) {
    SCOPED_TRACE(folder);
    std::string dir = tmp / folder;
    std::filesystem::create_directories(dir);
    std::string exe = dir + "/korvane";
    // The symlink places the binary at a path inside the awkward folder, so that path is what gets
    // quoted.
    std::filesystem::create_symlink(app::testing::korvane_bin(), exe);
    std::optional<std::string> cmd = runner_rewrite(exe, "cd " + tmp.path() + " && npm test");
    ASSERT_TRUE(cmd);
    // PATH lists the stub's folder first, so npm resolves to the stub.
    app::testing::ProcessResult r = app::testing::run_process("/bin/bash", {"-c", *cmd},
                                                              {{"PATH", bin + ":/usr/bin:/bin"},
                                                               {"KORVANE_DATA_DIR", tmp / "data"},
                                                               {"ASAN_OPTIONS", "detect_leaks=0"}},
                                                              tmp.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "stub npm test\n") << r.err;
    // The backquoted touch in a folder name would create this file if the shell ran any part of
    // that name.
    EXPECT_FALSE(std::filesystem::exists(tmp / "pwned"));
  }
}

}  // namespace
}  // namespace korvane::hooks
