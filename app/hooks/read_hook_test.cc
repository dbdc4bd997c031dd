#include "app/hooks/read_hook.h"

#include <gtest/gtest.h>

#include "app/hooks/hook_fixture.h"
#include "app/hooks/protocol.h"

namespace korvane::hooks {
namespace {

using testing::IndexedRepo;

class ReadHook : public IndexedRepo {
 protected:
  std::string read(const std::string& path, const Json& extra = Json::object()) {
    Json in = {{"session_id", "s1"},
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
           json_quote(reason) + "}}\n";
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

}  // namespace
}  // namespace korvane::hooks
