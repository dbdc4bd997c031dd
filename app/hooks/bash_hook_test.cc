/*
 * Tests the Bash PreToolUse hook both in process and through the built binary, run against an
 * indexed repo fixture with its own data folder. The cases cover stripping "# raw" and naming the
 * session memory file. They follow the deny, hint and raw sequence kept in <data>/hook/<sid>.last,
 * and the note added when other segments could run alone. They also check the rewrite through
 * `korvane run` and when it is skipped, the passing on of an unusual data folder, and silence on
 * any input the hook does not handle.
 */
#include "app/hooks/bash_hook.h"

#include <gtest/gtest.h>

#include "app/hooks/denial_memory.h"
#include "app/hooks/hook_fixture.h"
#include "app/hooks/protocol.h"
#include "app/hooks/rewrite.h"
#include "core/file_util.h"
#include "types/blob_id.h"

namespace korvane::hooks {
namespace {

using app::testing::korvane_bin;
using app::testing::ProcessResult;
using app::testing::run_process;
using testing::IndexedRepo;

TEST(BashHook, WithoutRaw) {
  EXPECT_EQ(without_raw("cat  src/a.rs   # raw"), "cat src/a.rs");
  // Only spaces are folded, so the two tabs stay; the outer spaces are trimmed.
  EXPECT_EQ(without_raw("  a\t\tb  "), "a\t\tb");
  EXPECT_EQ(without_raw("# raw# raw x"), "x");
  // Once "a # # raw" is cut back to "a # ", the next "raw" completes a second marker and leaves "a
  // ". The following "  b" then folds to "a b".
  EXPECT_EQ(without_raw("a # # rawraw  b"), "a b");  // a removal closes up another marker
}

TEST(BashHook, LastDeniedPath) {
  auto last = [](std::string_view sid) {
    return session_memory_path("/d", sid, kLastDeniedSuffix);
  };
  // Only ASCII letters, digits and '-' are kept, so '_', '.' and '/' all drop out and "ab_c.d/ef"
  // becomes "abcdef".
  EXPECT_EQ(last("ab_c.d/ef"), "/d/hook/abcdef.last");
  // The kept characters stop at 64, so 100 'x' give 64.
  EXPECT_EQ(last(std::string(100, 'x')), "/d/hook/" + std::string(64, 'x') + ".last");
  // Nothing survives the filter, so the file is named just by its suffix.
  EXPECT_EQ(last("___"), "/d/hook/.last");
  // Both bytes of the non-ASCII letter fail the filter, which leaves "-1".
  EXPECT_EQ(last("\xC3\xA9-1"), "/d/hook/-1.last");
}

TEST(BashHook, RepeatedDenialRecordsTheLastOne) {
  TempDir d;
  // The first call records the hash and reports no repeat; the file then holds the hex id and a
  // newline.
  EXPECT_FALSE(repeated_denial(d.path(), "s", "cat a"));
  Result<std::string> stored = read_file(d / "hook/s.last");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, BlobId::from_content("cat a").hex() + "\n");
  // The hash is taken of without_raw(command), so "cat  a # raw" hashes exactly as "cat a" and
  // counts as a repeat.
  EXPECT_TRUE(repeated_denial(d.path(), "s", "cat  a # raw"));
  EXPECT_FALSE(repeated_denial(d.path(), "s", "cat b"));
  // The memory holds one key, so "cat b" pushed "cat a" out and "cat a" counts as new again.
  EXPECT_FALSE(repeated_denial(d.path(), "s", "cat a"));
}

// Claude Code's PreToolUse payload of a tool call.
std::string payload(const std::string& tool, const Json& tool_input, const std::string& cwd,
                    const std::string& session = "5f1c-9a") {
  // bash_hook_output reads tool_name, cwd, session_id and the tool_input fields; the other keys
  // travel along as they would in a real payload.
  Json v = {{"session_id", session},
            {"transcript_path", "/home/u/.claude/projects/x/" + session + ".jsonl"},
            {"cwd", cwd},
            {"permission_mode", "default"},
            {"hook_event_name", "PreToolUse"},
            {"tool_name", tool},
            {"tool_input", tool_input},
            {"tool_use_id", "toolu_01ABC"}};
  return dump_json(v);
}

std::string input(const std::string& tool, const std::string& command, const std::string& cwd,
                  const std::string& session = "5f1c-9a") {
  return payload(tool, {{"command", command}, {"description", "Show the file"}}, cwd, session);
}

class BashHookProcess : public IndexedRepo {
 protected:
  ProcessResult hook(const std::string& which, const std::string& stdin_text,
                     std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"hook", which};
    args.insert(args.end(), extra.begin(), extra.end());
    // Runs the built binary in the repo root with the fixture's data folder. LeakSanitizer reports
    // are turned off so that they cannot add to stderr or change the exit status.
    return run_process(korvane_bin(), args,
                       {{"KORVANE_DATA_DIR", data_}, {"ASAN_OPTIONS", "detect_leaks=0"}}, root_,
                       stdin_text);
  }
};

std::string deny(const std::string& reason) {
  // The expected deny object pins the exact key order and the trailing newline that the hook
  // prints.
  return "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":"
         "\"deny\","
         "\"permissionDecisionReason\":" +
         json_quote(reason) + "}}\n";
}

TEST_F(BashHookProcess, DenyThenHintThenRaw) {
  const std::string reason =
      "src/lib.rs is indexed: use mcp__korvane__file_outline {repo:\"proj\", path:\"src/lib.rs\"} "
      "then read_span for the lines you need instead (numbered, fresh)";
  const std::string hint =
      " (You already saw this: if the shell is really needed, add `# raw` to the command.)";
  ProcessResult first = hook("bash", input("Bash", "cat src/lib.rs", root_));
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, deny(reason));
  // The same command a second time finds its hash already recorded, so the hint is appended.
  ProcessResult second = hook("bash", input("Bash", "cat src/lib.rs", root_));
  EXPECT_EQ(second.out, deny(reason + hint));
  // With the marker, the command hashes like the recorded one, so the hook returns before judging
  // and prints nothing.
  ProcessResult raw = hook("bash", input("Bash", "cat   src/lib.rs  # raw", root_));
  EXPECT_EQ(raw.status, 0);
  EXPECT_EQ(raw.out, "");
  // The rest of the sequence in this process.
  auto run = [&](const std::string& command) {
    // An empty executable skips the rewrite; the shared data_ carries the memory over from the
    // process runs above.
    return bash_hook_output(data_, parse_hook_input(input("Bash", command, root_)), "");
  };
  // The raw pass returned before recording anything, so lib.rs is still the last denied and still
  // gets the hint.
  EXPECT_EQ(run("cat src/lib.rs"), deny(reason + hint));
  EXPECT_EQ(run("cat src/lib.rs # raw"), "");
  // Another command with the marker is judged without it, and becomes the one recorded.
  const std::string main_reason =
      "src/main.rs is indexed: use mcp__korvane__file_outline {repo:\"proj\", "
      "path:\"src/main.rs\"} then read_span for the lines you need instead (numbered, fresh)";
  // The memory holds lib.rs, not main.rs, so the marker does not let this through. The command is
  // judged without the marker, denied with no hint, and its hash replaces lib.rs's.
  EXPECT_EQ(run("cat src/main.rs # raw"), deny(main_reason));
  EXPECT_EQ(run("cat src/main.rs"), deny(main_reason + hint));
  // lib.rs is no longer the last denied, so it gets the plain denial.
  EXPECT_EQ(run("cat src/lib.rs"), deny(reason));
}

TEST_F(BashHookProcess, OtherSegmentsNote) {
  auto run = [&](const std::string& command, const std::string& session) {
    return bash_hook_output(data_, parse_hook_input(input("Bash", command, root_, session)), "");
  };
  // Two segments that do not start with cd count as two others, so the note follows the reason.
  std::string two = run("cat src/lib.rs && cat src/main.rs", "n1");
  EXPECT_NE(two.find("fresh) The rest of this call is fine to run on its own.\""),
            std::string::npos)
      << two;
  // The cd segment is not counted, which leaves one segment and no note.
  std::string cd = run("cd src && cat lib.rs", "n2");
  EXPECT_EQ(cd.find("The rest of this call"), std::string::npos) << cd;
  EXPECT_NE(cd.find("lib.rs is indexed"), std::string::npos) << cd;
}

TEST_F(BashHookProcess, RewriteThroughRun) {
  // Only the part after "cd web && " is wrapped, single-quoted after `run --`, and the description
  // is kept as it came.
  ProcessResult r = hook("bash", input("Bash", "cd web && npm test", root_));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out,
      "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecisionReason\":"
      "\"korvane run: long output is stored and digested\",\"updatedInput\":{\"command\":" +
          json_quote("cd web && " + korvane_bin() + " run -- 'npm test'") +
          ",\"description\":\"Show the file\"}}}\n");
}

// Claude Code takes updatedInput as the tool's whole input: the rewrite changes the command and
// keeps every other field as it came, whatever its type.
TEST_F(BashHookProcess, RewriteKeepsTheRestOfTheToolInput) {
  Json tool_input = {{"command", "npm test -- --grep 'slow suite'"},
                     {"timeout", 600000},
                     {"run_in_background", false},
                     {"description", "Run the slow suite"},
                     {"dangerouslyDisableSandbox", true},
                     {"extra", {{"nested", Json::array({1, "two"})}}}};
  ProcessResult r =
      hook("bash", payload("Bash", tool_input, root_, "0b6f2d3e-1c4a-4e8b-9d7f-5a6c3b2e1f00"));
  EXPECT_EQ(r.status, 0);
  std::optional<Json> out = parse_json(r.out);
  ASSERT_TRUE(out.has_value()) << r.out;
  Json want = tool_input;
  // Each single quote inside the command becomes '\'' in the quoted argument: close the quote, an
  // escaped quote, then reopen.
  want["command"] = korvane_bin() + " run -- 'npm test -- --grep '\\''slow suite'\\'''";
  EXPECT_EQ((*out)["hookSpecificOutput"]["updatedInput"], want) << r.out;
  // The rewrite carries no permission decision, only the updated input.
  EXPECT_FALSE((*out)["hookSpecificOutput"].contains("permissionDecision"));
}

// A command run in the background (a dev server the agent polls) is never routed through a run,
// which would hold its output until it ends; the same command in the foreground is.
TEST_F(BashHookProcess, BackgroundCommandsAreNeverRewritten) {
  struct Case {
    std::string_view name;
    std::string command;
    Json background;
    bool rewritten;
  };
  // tool_input_flag is compared with true, so only a JSON true skips the rewrite. An absent flag
  // or the string "true" is still rewritten.
  const Case cases[] = {
      {"dev server", "npm run dev", true, false},
      {"http server", "python3 -m http.server 8000", true, false},
      {"cd then build", "cd web && make watch", true, false},
      {"foreground", "npm run dev", false, true},
      {"flag absent", "python3 -m http.server 8000", nullptr, true},
      {"not a boolean", "npm run dev", "true", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json tool_input = {{"command", c.command}, {"description", "Start the server"}};
    // A null background value leaves the flag out of the tool input altogether.
    if (!c.background.is_null()) tool_input["run_in_background"] = c.background;
    ProcessResult r =
        hook("bash", payload("Bash", tool_input, root_, "4d7e1c2a-9b3f-4e6d-8a1c-7f2e5b9d0c34"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("updatedInput") != std::string::npos, c.rewritten) << r.out;
    if (!c.rewritten) {
      // The judge has nothing against these commands, so a skipped rewrite leaves no output at
      // all.
      EXPECT_EQ(r.out, "");
    }
  }
}

// A hook started with a data folder its `korvane run` would not find by itself passes it on, so
// that the run's log lands where the index of runs is.
TEST_F(BashHookProcess, RewritePassesAnUnusualDataFolderOn) {
  TempDir home;
  // KORVANE_DATA_DIR is unset and HOME points at an empty folder, so the data folder is known only
  // from --data-dir.
  ProcessResult r = run_process(korvane_bin(), {"--data-dir", data_, "hook", "bash"},
                                {{"KORVANE_DATA_DIR", std::nullopt},
                                 {"HOME", home.path()},
                                 {"ASAN_OPTIONS", "detect_leaks=0"}},
                                root_, input("Bash", "make test", root_));
  EXPECT_EQ(r.status, 0);
  std::optional<Json> out = parse_json(r.out);
  ASSERT_TRUE(out.has_value()) << r.out;
  EXPECT_EQ((*out)["hookSpecificOutput"]["updatedInput"]["command"],
            korvane_bin() + " --data-dir " + data_ + " run -- 'make test'");
  // The same folder named by the environment the run inherits: nothing to pass on.
  EXPECT_EQ(carried_data_dir(data_,
                             [&](std::string_view name) -> std::optional<std::string> {
                               // The environment names the same folder with a trailing slash; it
                               // still counts as the same folder, so nothing is passed on.
                               if (name == "KORVANE_DATA_DIR") return data_ + "/";
                               return std::nullopt;
                             }),
            "");
  // With no environment at all, data_ itself must be carried.
  EXPECT_EQ(carried_data_dir(data_, [](std::string_view) { return std::optional<std::string>(); }),
            data_);
}

TEST_F(BashHookProcess, SilentOnAnythingElse) {
  // Text that is not JSON, and a lowercase tool name, both end with status 0 and nothing on stdout
  // or stderr.
  for (const std::string& in : {std::string("not json"), input("bash", "cat src/lib.rs", root_)}) {
    SCOPED_TRACE(in);
    ProcessResult r = hook("bash", in);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  // None of these yields a command string under a "Bash" tool name, so the output stays empty even
  // with an executable given.
  for (const std::string& in :
       {std::string(""), std::string("[1,2]"), input("Read", "cat src/lib.rs", root_),
        std::string("{\"tool_name\":\"Bash\",\"tool_input\":{\"command\":7}}"),
        std::string("{\"tool_name\":\"Bash\",\"tool_input\":\"cat src/lib.rs\"}")}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(bash_hook_output(data_, parse_hook_input(in), "/usr/bin/korvane"), "");
  }
}

TEST_F(BashHookProcess, UnknownHookAndMissingClaudeDir) {
  ProcessResult frob = hook("frob", "");
  // An unknown hook name is the one case here that exits with status 1 and an error line.
  EXPECT_EQ(frob.status, 1);
  EXPECT_EQ(frob.err,
            "error: unknown hook 'frob' (expected: bash, read, session-start or install)\n");
  // With CLAUDE_CONFIG_DIR, HOME and USERPROFILE all unset, no config folder is found, and
  // session-start stays silent with status 0.
  ProcessResult s = run_process(korvane_bin(), {"hook", "session-start"},
                                {{"KORVANE_DATA_DIR", data_},
                                 {"CLAUDE_CONFIG_DIR", std::nullopt},
                                 {"HOME", std::nullopt},
                                 {"USERPROFILE", std::nullopt},
                                 {"ASAN_OPTIONS", "detect_leaks=0"}},
                                root_, "{}");
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.out, "");
}

}  // namespace
}  // namespace korvane::hooks
