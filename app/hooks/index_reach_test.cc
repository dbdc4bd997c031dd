// Searches and listings that reach what the index does not hold run as written: folders git
// ignores or a listing skips, kinds of file the index leaves out, files over its size cap,
// options that widen a search to ignored, hidden or binary files, and find predicates that
// list_files cannot express. What the index does answer is still refused.
#include <gtest/gtest.h>

#include "app/hooks/bash_hook.h"
#include "app/hooks/protocol.h"
#include "app/test_process.h"
#include "core/temp_dir.h"

namespace korvane::hooks {
namespace {

class IndexReach : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("korvane-reach");
    root_ = dir_->file("reach");
    data_ = dir_->file("data");
    std::string big;
    while (big.size() < 300 * 1024) big += "a line of a large text file with bigneedle in it\n";
    const std::map<std::string, std::string> files = {
        {"src/main.go",
         "package main\n\nimport \"google.golang.org/grpc\"\n\nfunc main() {\n\tgrpc.Dial()\n}\n"},
        {"go.mod",
         "module example.com/reach\n\ngo 1.21\n\nrequire google.golang.org/grpc v1.60.0\n"},
        {"Cargo.lock", "[[package]]\nname = \"serde\"\nversion = \"1.0.1\"\n"},
        {".gitignore", "generated/\n"},
        {"build/gen.rs", "fn generated_marker() {}\n"},
        {".venv/lib/site.py", "def venv_marker():\n    pass\n"},
        {"data/big.txt", big},
    };
    ASSERT_TRUE(app::testing::make_git_repo(root_, files));
    // Untracked and ignored, or in a folder every listing skips.
    app::testing::write_file(root_ + "/generated/api.go", "package api\n\nfunc GenMarker() {}\n");
    app::testing::write_file(root_ + "/dist/app.js", "function distMarker() {}\n");
    app::testing::ProcessResult r =
        app::testing::run_in_process({"index", root_, "--data-dir", data_});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // Claude Code's PreToolUse payload of a Bash call, in a session of its own.
  static std::string bash(const std::string& command) {
    static int n = 0;
    Json payload = {{"session_id", "reach-" + std::to_string(++n)},
                    {"transcript_path", "/home/u/.claude/projects/reach/s.jsonl"},
                    {"cwd", root_},
                    {"permission_mode", "default"},
                    {"hook_event_name", "PreToolUse"},
                    {"tool_name", "Bash"},
                    {"tool_input", {{"command", command}, {"description", "Look around"}}},
                    {"tool_use_id", "toolu_01Reach"}};
    return bash_hook_output(data_, payload, "");
  }

  static std::unique_ptr<TempDir> dir_;
  static std::string root_;
  static std::string data_;
};

std::unique_ptr<TempDir> IndexReach::dir_;
std::string IndexReach::root_;
std::string IndexReach::data_;

TEST_F(IndexReach, CommandsReachingWhatTheIndexDoesNotHoldRun) {
  const char* const through[] = {
      // Kinds and names the index leaves out.
      "find . -name go.mod",
      "find . -name '*.lock'",
      "rg -n 'grpc v' .",
      "grep -rn 'version = ' .",
      // Folders git ignores or a listing skips.
      "grep -rn distMarker dist",
      "grep -rn GenMarker generated",
      "rg GenMarker generated/",
      "rg generated_marker build/",
      "grep -rn venv_marker .venv",
      "find dist -name '*.js'",
      "find generated -name '*.go'",
      "find .venv -name '*.py'",
      // Over the size cap.
      "rg bigneedle data",
      "grep -n bigneedle data/big.txt",
      // Options that widen a search to ignored, hidden or binary files.
      "rg -uu grpc .",
      "rg -u grpc src",
      "rg --no-ignore grpc .",
      "rg --no-ignore-vcs grpc src",
      "rg --hidden grpc",
      "rg -. grpc src",
      "rg -L grpc src",
      "rg --text grpc src",
      "grep -a grpc src/main.go",
      "grep -rn --binary-files=text grpc src",
      "ag --skip-vcs-ignores grpc src",
      "ag -U grpc src",
      // Predicates list_files cannot express.
      "find . -mtime -1",
      "find . -newer go.mod -name '*.go'",
      "find . -size +1M",
      "find src -perm -u+x",
      "find . -type d -name src",
      "find . -name '*.go' -mmin -5",
      "find . -empty",
      "find . -name '*.go' -o -name '*.mod'",
      "find . -path '*/src/*'",
      "find -L . -name '*.go'",
      "find src . -name '*.go'",
  };
  for (const char* command : through) {
    SCOPED_TRACE(command);
    EXPECT_EQ(bash(command), "");
  }
}

TEST_F(IndexReach, WhatTheIndexAnswersIsStillRefused) {
  struct Case {
    const char* command;
    const char* suggestion;
  };
  const Case refused[] = {
      {"find . -name '*.go'", "mcp__korvane__list_files {pattern:\\\"**/*.go\\\""},
      {"find src -type f -name '*.go'", "mcp__korvane__list_files {pattern:\\\"src/**/*.go\\\""},
      {"find . -maxdepth 3 -name '*.go' -print", "list_files {pattern:\\\"**/*.go\\\""},
      {"rg -n grpc src", "mcp__korvane__code_search {query:\\\"grpc\\\" repo:reach path:src"},
      {"grep -rn grpc .", "mcp__korvane__code_search {query:\\\"grpc\\\" repo:reach, lines:20}"},
      {"grep -rn 'grpc\\.Dial' .", "mcp__korvane__code_grep {pattern:\\\"grpc\\\\.Dial repo:reach"},
      {"rg -i GRPC src", "code_search {query:\\\"GRPC case:no\\\""},
      {"cat src/main.go",
       "mcp__korvane__file_outline {repo:\\\"reach\\\", path:\\\"src/main.go\\\""},
      {"grep -rn $'\\t' src",
       "mcp__korvane__code_grep {pattern:\\\"\\\\t repo:reach path:src\\\"}"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.command);
    std::string out = bash(c.command);
    EXPECT_NE(out.find("\"permissionDecision\":\"deny\""), std::string::npos) << out;
    EXPECT_NE(out.find(c.suggestion), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace korvane::hooks
