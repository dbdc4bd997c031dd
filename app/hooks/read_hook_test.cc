#include "app/hooks/read_hook.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/hooks/denial_memory.h"
#include "app/hooks/hook_fixture.h"
#include "app/hooks/protocol.h"
#include "core/file_util.h"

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

// An agent that means to edit a file reads it again after the denial, and gets it: every file a
// session was turned away from goes ahead from then on, whatever was denied in between.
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
  // Another file denied since does not take its place.
  EXPECT_NE(read(main, Json::object(), edit), "");
  EXPECT_EQ(read(lib, Json::object(), edit), "");
  EXPECT_EQ(read(main, Json::object(), edit), "");
  // Sessions do not share it; the id's stray characters are dropped as in the Bash hook's memory.
  EXPECT_EQ(read(main, Json::object(), other),
            deny("main.rs is indexed: use mcp__korvane__file_outline {repo:\"proj\", "
                 "path:\"src/main.rs\"} "
                 "then read_span for the lines you need, instead of the whole file"));
  EXPECT_TRUE(std::filesystem::exists(data_ + "/hook/" + edit + ".read"));
  EXPECT_EQ(session_memory_path("/d", "a_b/c", kDeniedReadsSuffix), "/d/hook/abc.read");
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

// 1 recorded now, 0 there already, -1 an error.
int added(const Result<bool>& r) { return !r.ok() ? -1 : *r ? 1 : 0; }
std::string contents(const std::string& path) {
  Result<std::string> r = read_file(path);
  return r.ok() ? *r : "<unreadable>";
}

// Claude Code's PreToolUse payload of a Read, as the hook process gets it on standard input.
std::string read_payload(const std::string& session, const std::string& cwd,
                         const std::string& file) {
  return dump_json(Json{{"session_id", session},
                        {"transcript_path", "/home/u/.claude/projects/p/" + session + ".jsonl"},
                        {"cwd", cwd},
                        {"permission_mode", "default"},
                        {"hook_event_name", "PreToolUse"},
                        {"tool_name", "Read"},
                        {"tool_input", {{"file_path", file}}},
                        {"tool_use_id", "toolu_01" + std::to_string(file.size())}});
}

class ReadHookProcess : public ReadHook {
 protected:
  app::testing::ProcessResult hook(const std::string& session, const std::string& file,
                                   const std::string& data = "") {
    return app::testing::run_process(
        app::testing::korvane_bin(), {"hook", "read"},
        {{"KORVANE_DATA_DIR", data.empty() ? data_ : data}, {"ASAN_OPTIONS", "detect_leaks=0"}},
        root_, read_payload(session, root_, root_ + "/" + file));
  }
};

// Two files read in turn (A, B, A, B): each is turned away once, then read.
TEST_F(ReadHookProcess, InterleavedReadsAreEachTurnedAwayOnce) {
  const std::string session = fresh("7c0e5a7e-41d5-4b0e-9a8e-3d1f7c2b9e10");
  struct Step {
    std::string file;
    bool denied;
  };
  const Step steps[] = {{"src/lib.rs", true},   {"src/main.rs", true}, {"src/lib.rs", false},
                        {"src/main.rs", false}, {"src/lib.rs", false}, {"src/main.rs", false}};
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(++n) + " " + s.file);
    app::testing::ProcessResult r = hook(session, s.file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("\"deny\"") != std::string::npos, s.denied) << r.out;
  }
}

// Claude Code and its subagents read several files at once under one session id: each hook
// process sees the others' denials, and no file is turned away twice. The hooks are started
// together by one shell, each with its payload on standard input.
TEST_F(ReadHookProcess, ParallelReadsOfOneSession) {
  TempDir io;
  // Whether each read was denied, the hooks run at once.
  auto at_once = [&](const std::string& session, const std::vector<std::string>& files) {
    std::string script;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string n = std::to_string(i);
      EXPECT_TRUE(
          atomic_write(io / ("in" + n), read_payload(session, root_, root_ + "/" + files[i])).ok());
      script += "\"$KV\" hook read < " + io / ("in" + n) + " > " + io / ("out" + n) + " & ";
    }
    script += "wait";
    app::testing::ProcessResult r = app::testing::run_process("/bin/bash", {"-c", script},
                                                              {{"KV", app::testing::korvane_bin()},
                                                               {"KORVANE_DATA_DIR", data_},
                                                               {"ASAN_OPTIONS", "detect_leaks=0"}},
                                                              root_);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<int> denied;
    for (size_t i = 0; i < files.size(); ++i) {
      denied.push_back(contents(io / ("out" + std::to_string(i))).find("\"deny\"") !=
                       std::string::npos);
    }
    return denied;
  };
  const std::string session = fresh("d2a4f6b8-1357-4bdf-8ace-02468ace1357");
  const std::vector<std::string> files = {"src/lib.rs", "src/main.rs", "src/util.py"};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(at_once(session, files), std::vector<int>(3, round == 0 ? 1 : 0));
  }
  // The same file asked for by three hooks at once is turned away by one of them only.
  std::vector<int> same = at_once(fresh("5e5e5e5e-0000-4000-8000-000000000001"),
                                  {"src/lib.rs", "src/lib.rs", "src/lib.rs"});
  EXPECT_EQ(same[0] + same[1] + same[2], 1);
}

// A hook that cannot remember a denial does not deny: the memory folder is a file in the way (as
// root, which writes through any mode), or a folder without write permission.
TEST_F(ReadHookProcess, UnwritableMemoryFolderLetsTheReadThrough) {
  TempDir copy;
  const std::string data = copy.file("data");
  std::filesystem::copy(data_, data, std::filesystem::copy_options::recursive);
  std::filesystem::remove_all(data + "/hook");
  ASSERT_TRUE(atomic_write(data + "/hook", "not a folder").ok());
  const std::string session = fresh("0f0f0f0f-aaaa-4bbb-8ccc-dddddddddddd");
  for (int i = 0; i < 2; ++i) {
    app::testing::ProcessResult r = hook(session, "src/lib.rs", data);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
  if (::geteuid() != 0) {
    std::filesystem::remove(data + "/hook");
    ASSERT_EQ(::mkdir((data + "/hook").c_str(), 0555), 0);
    EXPECT_EQ(hook(session, "src/main.rs", data).out, "");
    ::chmod((data + "/hook").c_str(), 0700);
  }
  // The same data folder with its memory writable again denies, once.
  std::filesystem::remove_all(data + "/hook");
  EXPECT_NE(hook(session, "src/lib.rs", data).out, "");
  EXPECT_EQ(hook(session, "src/lib.rs", data).out, "");
}

TEST(DenialMemory, KeepsTheLatestKeysUpToItsCapacity) {
  TempDir d;
  {
    DenialMemory m(d.path(), "s-1", ".read", 3);
    for (std::string k : {"a", "b", "c"}) EXPECT_EQ(added(m.add(k)), 1) << k;
    EXPECT_EQ(added(m.add("b")), 0);  // there already: nothing written
    EXPECT_EQ(added(m.add("d")), 1);  // "a", the oldest, goes
  }
  DenialMemory m(d.path(), "s-1", ".read", 3);
  EXPECT_FALSE(m.holds("a"));
  for (std::string k : {"b", "c", "d"}) EXPECT_TRUE(m.holds(k)) << k;
  EXPECT_EQ(contents(d / "hook/s-1.read"), "b\nc\nd\n");
  // One memory's keys are no other session's, nor another suffix's.
  EXPECT_FALSE(DenialMemory(d.path(), "s-2", ".read", 3).holds("b"));
  EXPECT_FALSE(DenialMemory(d.path(), "s-1", ".last", 3).holds("b"));
  // A capacity of one is the last key alone, in the form the Bash hook's memory always had.
  DenialMemory last(d.path(), "s-1", ".last", 1);
  EXPECT_EQ(added(last.add("x")), 1);
  EXPECT_EQ(added(last.add("y")), 1);
  EXPECT_EQ(contents(d / "hook/s-1.last"), "y\n");
}

TEST(DenialMemory, OldSessionsExpire) {
  TempDir d;
  ASSERT_TRUE(DenialMemory(d.path(), "old", ".read", 4).add("k").ok());
  ASSERT_TRUE(DenialMemory(d.path(), "old", ".last", 1).add("k").ok());
  ASSERT_TRUE(atomic_write(d / "hook/proj.files", "a freshen memo").ok());
  const time_t month_ago = ::time(nullptr) - 30 * 24 * 3600;
  for (std::string f : {"old.read", "old.last", "proj.files"}) {
    struct timespec times[2] = {{month_ago, 0}, {month_ago, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (d / ("hook/" + f)).c_str(), times, 0), 0);
  }
  // Recording a denial of another session sweeps them; other files of the folder stay.
  ASSERT_TRUE(DenialMemory(d.path(), "new", ".read", 4).add("k").ok());
  EXPECT_FALSE(std::filesystem::exists(d / "hook/old.read"));
  EXPECT_FALSE(std::filesystem::exists(d / "hook/old.last"));
  EXPECT_TRUE(std::filesystem::exists(d / "hook/new.read"));
  EXPECT_TRUE(std::filesystem::exists(d / "hook/proj.files"));
}

}  // namespace
}  // namespace korvane::hooks
