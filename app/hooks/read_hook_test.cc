#include "app/hooks/read_hook.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/hooks/hook_fixture.h"
#include "app/hooks/protocol.h"

namespace korvane::hooks {
namespace {

using testing::IndexedRepo;

class ReadHook : public IndexedRepo {
 protected:
  // Each call in a session of its own unless one is named: a repeated read of a file in one
  // session goes ahead.
  std::string read(const std::string& path, const Json& extra = Json::object(),
                   std::string session = "") {
    if (session.empty()) session = fresh("s");
    Json in = {{"session_id", session},
               {"hook_event_name", "PreToolUse"},
               {"tool_name", "Read"},
               {"tool_input", {{"file_path", path}}},
               {"tool_use_id", "toolu_1"}};
    for (auto& [k, v] : extra.items()) in["tool_input"][k] = v;
    return read_hook_output(data_, in);
  }
  static std::string deny(const std::string& reason) {
    return "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":"
           "\"deny\",\"permissionDecisionReason\":" +
           json_quote(reason + std::string(kRepeatNote)) + "}}\n";
  }
  // A session id no earlier call used (the data folder is shared by the suite's tests, also when
  // they are repeated).
  static std::string fresh(const std::string& name) {
    static int n = 0;
    return name + "-" + std::to_string(++n);
  }
};

TEST_F(ReadHook, OffsetsAndLimits) {
  const std::string lib = root_ + "/src/lib.rs";
  const std::string span =
      "lib.rs is indexed: use mcp__korvane__read_span {repo:\"proj\", path:\"src/lib.rs\", ";
  const std::string outline =
      "lib.rs is indexed: use mcp__korvane__file_outline {repo:\"proj\", path:\"src/lib.rs\"} then "
      "read_span for the lines you need, instead of the whole file";
  struct Case {
    std::string_view name;
    Json extra;
    std::string want;
  };
  const Case cases[] = {
      {"offset",
       {{"offset", 120}},
       span + "start:120} instead (the definition at that line, numbered, fresh)"},
      {"offset 0",
       {{"offset", 0}},
       span + "start:1} instead (the definition at that line, numbered, fresh)"},
      {"offset and limit",
       {{"offset", 120}, {"limit", 40}},
       span + "start:120, end:159} instead (numbered, fresh)"},
      {"offset 0 and limit",
       {{"offset", 0}, {"limit", 40}},
       span + "start:1, end:40} instead (numbered, fresh)"},
      {"one line",
       {{"offset", 1}, {"limit", 1}},
       span + "start:1, end:1} instead (numbered, fresh)"},
      {"saturates",
       {{"offset", 18446744073709551615ull}, {"limit", 10}},
       span + "start:18446744073709551615, end:18446744073709551615} instead (numbered, fresh)"},
      {"limit only", {{"limit", 40}}, outline},
      {"limit 0", {{"offset", 120}, {"limit", 0}}, outline},
      {"whole file", Json::object(), outline},
      {"negative offset", {{"offset", -5}}, outline},
      {"fraction", {{"offset", 3.5}}, outline},
      {"string", {{"offset", "3"}}, outline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(lib, c.extra), deny(c.want));
  }
}

TEST_F(ReadHook, LetsEverythingElseThrough) {
  EXPECT_EQ(read(root_ + "/src"), "");
  EXPECT_EQ(read(root_ + "/src/nothing.rs"), "");
  EXPECT_EQ(read(root_ + "/docs/plan.docx"), "");
  EXPECT_EQ(read("/etc/hostname"), "");
  EXPECT_EQ(read_hook_output(data_, parse_hook_input("{\"tool_name\":\"Bash\"}")), "");
  EXPECT_EQ(
      read_hook_output(
          data_, parse_hook_input("{\"tool_name\":\"Read\",\"tool_input\":{\"file_path\":7}}")),
      "");
  EXPECT_EQ(read_hook_output(data_, parse_hook_input("garbage")), "");
}

TEST_F(ReadHook, ThroughTheBinary) {
  Json in = {{"tool_name", "Read"}, {"tool_input", {{"file_path", root_ + "/src/main.rs"}}}};
  app::testing::ProcessResult r = app::testing::run_process(
      app::testing::korvane_bin(), {"hook", "read"},
      {{"KORVANE_DATA_DIR", data_}, {"ASAN_OPTIONS", "detect_leaks=0"}}, root_, dump_json(in));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, deny("main.rs is indexed: use mcp__korvane__file_outline {repo:\"proj\", "
                        "path:\"src/main.rs\"} then read_span for the lines you need, instead of "
                        "the whole file"));
}

// An agent that means to edit a file reads it again after the denial, and gets it; the memory is
// one file per session, kept until another file is denied.
TEST_F(ReadHook, ARepeatedReadGoesAhead) {
  const std::string lib = root_ + "/src/lib.rs";
  const std::string main = root_ + "/src/main.rs";
  const std::string edit = fresh("edit"), other = fresh("other");
  const std::string lib_outline =
      "lib.rs is indexed: use mcp__korvane__file_outline {repo:\"proj\", path:\"src/lib.rs\"} then "
      "read_span for the lines you need, instead of the whole file";
  EXPECT_EQ(read(lib, Json::object(), edit), deny(lib_outline));
  EXPECT_EQ(read(lib, Json::object(), other), deny(lib_outline));
  // The same file again, with or without a range: let through, as often as it is asked for.
  EXPECT_EQ(read(lib, Json::object(), edit), "");
  EXPECT_EQ(read(lib, {{"offset", 3}, {"limit", 2}}, edit), "");
  EXPECT_EQ(read(root_ + "/src/../src/lib.rs", Json::object(), edit), "");
  // Another file takes its place in the memory.
  EXPECT_NE(read(main, Json::object(), edit), "");
  EXPECT_EQ(read(lib, Json::object(), edit), deny(lib_outline));
  EXPECT_EQ(read(lib, Json::object(), edit), "");
  // Sessions do not share it; the id's stray characters are dropped as in the Bash hook's memory.
  EXPECT_EQ(read(main, Json::object(), other),
            deny("main.rs is indexed: use mcp__korvane__file_outline {repo:\"proj\", "
                 "path:\"src/main.rs\"} "
                 "then read_span for the lines you need, instead of the whole file"));
  EXPECT_TRUE(std::filesystem::exists(data_ + "/hook/" + edit + ".read"));
  EXPECT_EQ(last_denied_read_path("/d", "a_b/c"), "/d/hook/abc.read");
}

// Claude Code's own PreToolUse payload, Read then Read again, through the built program.
TEST_F(ReadHook, ReadThenReadAgainThroughTheBinary) {
  auto payload = [&](const std::string& session) {
    return dump_json(Json{{"session_id", session},
                          {"transcript_path", "/home/u/.claude/projects/p/" + session + ".jsonl"},
                          {"cwd", root_},
                          {"permission_mode", "acceptEdits"},
                          {"hook_event_name", "PreToolUse"},
                          {"tool_name", "Read"},
                          {"tool_input", {{"file_path", root_ + "/src/util.py"}}},
                          {"tool_use_id", "toolu_01Read"}});
  };
  auto hook = [&](const std::string& session) {
    return app::testing::run_process(app::testing::korvane_bin(),
                                     {"hook", "read", "--data-dir", data_},
                                     {{"ASAN_OPTIONS", "detect_leaks=0"}}, root_, payload(session));
  };
  const std::string first = deny(
      "util.py is indexed: use mcp__korvane__file_outline {repo:\"proj\", path:\"src/util.py\"} "
      "then read_span for the lines you need, instead of the whole file");
  const std::string session = fresh("3f2a9c1e-77b0-4d8e-a1f3-0c5b2e9d4a61");
  app::testing::ProcessResult denied = hook(session);
  EXPECT_EQ(denied.status, 0);
  EXPECT_EQ(denied.out, first);
  app::testing::ProcessResult again = hook(session);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(hook(fresh("9b1d0e44-0000-4c3a-9f00-2b7c6d5e4f30")).out, first);
}

}  // namespace
}  // namespace korvane::hooks
