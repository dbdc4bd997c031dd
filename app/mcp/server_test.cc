/*
 * Tests the MCP server end to end against a small git repository. SetUp writes two files, commits
 * them and indexes them as repo "core" into a temporary data folder. Each test then opens a query
 * engine on that folder and wraps it in an McpServer. Requests go in as single JSON-RPC lines
 * through handle_line, and the parsed replies are checked for either the exact text of the first
 * content item or the error code and message. Several tests edit the working tree or hold the
 * repository's lock between calls, to check what the next call sees.
 */
#include "app/mcp/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/cli.h"
#include "app/mcp/stdio.h"
#include "app/mcp/tool_arms.h"
#include "core/temp_dir.h"
#include "ingest/cas.h"
#include "ingest/first_index.h"
#include "ingest/reindex.h"
#include "ingest/repo_state.h"
#include "ingest/worktree.h"

namespace korvane::mcp {
namespace {

// Creates missing parent folders so tests can write nested paths such as src/live.rs; the stream
// truncates, so rewriting a file replaces its earlier content instead of appending.
void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs git in dir with a fixed user name and email so commit works without a configured identity;
// output is discarded and a nonzero exit fails the test with the command printed. ASSERT_EQ here
// returns from this helper only, so the caller keeps running after a failure.
void git(const std::string& dir, const std::string& args) {
  std::string cmd =
      "git -C '" + dir + "' -c user.name=t -c user.email=t@e " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(repo_ / "src/lib.rs",
               "pub fn alpha() -> u32 {\n    1\n}\n\npub fn beta() {\n    alpha();\n}\n");
    write_file(repo_ / "notes.md", "# Notes\n\nalpha is the first.\n");
    git(repo_.path(), "init -q");
    git(repo_.path(), "add -A");
    git(repo_.path(), "commit -q -m first");
    auto cas = ingest::cas::Cas::open(data_ / "cas");
    ASSERT_TRUE(cas.ok());
    // The index is built from the committed files, so the engine opened by server() sees one repo
    // holding two files.
    ASSERT_TRUE(ingest::index_repo_or_folder(repo_.path(), "core", data_.path(), *cas).ok());
    // UsageLines unsets this before it checks the usage folder; every other test runs with it set.
    setenv("KORVANE_NO_USAGE", "1", 1);
  }
  void TearDown() override { unsetenv("KORVANE_NO_USAGE"); }

  // Opens a fresh engine on data_ each time, so a server built after a reindex sees the new index.
  // current is the session's repo, which shows up in the initialize instructions and in the usage
  // log's repo field.
  std::unique_ptr<McpServer> server(std::optional<std::string> current = std::nullopt) {
    auto engine = query::Engine::open(data_.path());
    EXPECT_TRUE(engine.ok());
    auto s = std::make_unique<McpServer>(std::move(*engine), nullptr, nullptr);
    s->with_current_repo(std::move(current));
    return s;
  }

  // One line in, the reply line (or "" for none) out.
  static std::string line(McpServer& s, std::string_view in) {
    return handle_line(s, in).value_or("");
  }
  // Every call carries id 1, so it always expects exactly one reply line to parse.
  static Json call(McpServer& s, const std::string& name, const Json& args) {
    Json msg{{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", "tools/call"},
             {"params", Json{{"name", name}, {"arguments", args}}}};
    return Json::parse(line(s, dump_json(msg)));
  }
  // Reads only the first content item. In text format a lag note is appended to that item; in JSON
  // format the note is a second item, which this helper ignores.
  static std::string text_of(const Json& reply) {
    return reply["result"]["content"][0]["text"].get<std::string>();
  }

  // Fresh folders per test, so no index or working-tree state carries over between tests.
  TempDir data_, repo_;
};

TEST_F(ServerTest, MessageHandling) {
  auto s = server();
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view out;
  };
  // An empty expected reply means no line is written back. Notifications get no reply even for
  // known methods, notifications/initialized gets none even with an id, and a batch answers only
  // its members that have ids, dropping non-objects such as 3. A missing method gets an empty name
  // after 'method not found: ', and tool names are case-sensitive, so Code_Search is unknown
  // (-32602).
  const Case cases[] = {
      {"null id ping", R"({"id":null,"method":"ping"})",
       R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"string id", R"({"id":"a","method":"ping"})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {"object id", R"({"id":{"k":[1]},"method":"ping"})",
       R"({"id":{"k":[1]},"jsonrpc":"2.0","result":{}})"},
      {"no method", R"({"id":7})",
       R"({"error":{"code":-32601,"message":"method not found: "},"id":7,"jsonrpc":"2.0"})"},
      {"other method", R"({"id":7,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":7,"jsonrpc":"2.0"})"},
      {"initialized with id", R"({"id":1,"method":"notifications/initialized"})", ""},
      {"crlf and blanks", "  \r", ""},
      {"scalar", "42", ""},
      {"empty batch", "[]", ""},
      {"batch of notifications", R"([{"method":"ping"},{"method":"ping"}])", ""},
      {"batch", R"([{"id":1,"method":"ping"},{"method":"ping"},3])",
       R"([{"id":1,"jsonrpc":"2.0","result":{}}])"},
      {"no name", R"({"id":2,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"missing 'name' parameter"},"id":2,"jsonrpc":"2.0"})"},
      {"params a string", R"({"id":2,"method":"tools/call","params":"x"})",
       R"({"error":{"code":-32602,"message":"missing 'name' parameter"},"id":2,"jsonrpc":"2.0"})"},
      {"unknown tool", R"({"id":2,"method":"tools/call","params":{"name":"Code_Search"}})",
       R"({"error":{"code":-32602,"message":"unknown tool: Code_Search"},"id":2,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line(*s, c.in), c.out);
  }
  // Parse errors: one reply with id null, also for two objects on a line, deep nesting and bytes
  // that are not UTF-8 (which must not end the session).
  for (std::string in :
       {std::string("{"), std::string("{} {}"), std::string(200, '[') + std::string(200, ']'),
        "{\"id\":" + std::string(1000000, '['), std::string("\xff\xfe"),
        std::string("{\"id\":1,\"method\":\"ping\",\"x\":\"\xc3\x28\"}"),
        std::string("{\"id\":1,\"method\":\"ping\"}\xe2\x82")}) {
    // Each input must give a JSON-RPC parse error (-32700) with a null id, since no id could be
    // read, and the session must keep answering. This covers trailing data after an object, the
    // 200-deep and million-deep arrays, and invalid UTF-8 bytes.
    Json r = Json::parse(line(*s, in));
    EXPECT_EQ(r["error"]["code"], -32700);
    EXPECT_TRUE(r["id"].is_null());
    EXPECT_EQ(r["error"]["message"].get<std::string>().rfind("parse error: ", 0), 0u);
  }
  // The message gives the offset of the first bad byte: the ping object is 24 bytes long, so the
  // cut-off sequence starts at byte 24.
  EXPECT_EQ(line(*s, "{\"id\":1,\"method\":\"ping\"}\xe2\x82"),
            R"({"error":{"code":-32700,"message":"parse error: invalid UTF-8 at byte 24"},)"
            R"("id":null,"jsonrpc":"2.0"})");
  // Brackets inside the string "[[[" are not counted, so the depth is the outer object, the array
  // and the inner object: 3.
  EXPECT_EQ(json_nesting(R"({"a":"[[[","b":[{}]})", 128), 3u);
}

TEST_F(ServerTest, InitializeInstructions) {
  // With current set to core, the instructions count the one repo and two files from SetUp and
  // name core as the session's repo.
  auto s = server("core");
  Json r = Json::parse(line(*s, R"({"id":1,"method":"initialize","params":{}})"));
  EXPECT_EQ(r["result"]["protocolVersion"], "2024-11-05");
  // The version the handshake gives is the one --version prints.
  EXPECT_EQ(r["result"]["serverInfo"],
            (Json{{"name", "korvane"}, {"version", std::string(app::kVersion)}}));
  std::string text = r["result"]["instructions"];
  EXPECT_EQ(text.rfind("korvane is a pre-built index of 1 repo(s), 2 files: ", 0), 0u);
  EXPECT_NE(text.find("Indexed repos: core. Paths are repo-relative. You are in repo \"core\""),
            std::string::npos);

  // A data folder with nothing indexed still answers initialize, here without params. With no
  // current repo the 'You are in repo' sentence is left out, so the next line starting with PREFER
  // follows directly.
  TempDir empty;
  auto engine = query::Engine::open(empty.path());
  McpServer bare(std::move(*engine), nullptr, nullptr);
  r = Json::parse(line(bare, R"({"id":1,"method":"initialize"})"));
  text = r["result"]["instructions"];
  EXPECT_NE(text.find("of 0 repo(s), 0 files"), std::string::npos);
  EXPECT_NE(text.find("Indexed repos: . Paths are repo-relative.\nPREFER"), std::string::npos);
}

TEST_F(ServerTest, UsageLines) {
  unsetenv("KORVANE_NO_USAGE");
  auto s = server("core");
  // Three calls are made: a find_symbol notification, a call missing the name argument, and a
  // tools/call with no params. The log must hold one line for each, so a call that gets no reply
  // is still logged.
  line(*s,
       R"({"method":"tools/call","params":{"name":"find_symbol","arguments":{"name":"alpha"}}})");
  line(*s, R"({"id":1,"method":"tools/call","params":{"name":"find_symbol","arguments":{}}})");
  line(*s, R"({"id":2,"method":"tools/call"})");
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(data_ / "usage"))
    files.push_back(e.path());
  // All three calls must go to exactly one file in the usage folder, with one JSON object per
  // line.
  ASSERT_EQ(files.size(), 1u);
  std::istringstream in(read_all(files[0]));
  std::vector<Json> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(Json::parse(l));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["tool"], "find_symbol");
  EXPECT_EQ(lines[0]["ok"], true);
  EXPECT_EQ(lines[0]["repo"], "core");
  EXPECT_TRUE(lines[0]["builtin"].is_number_unsigned());
  // A failed call records a null builtin count, and bytes holds the length of the error message it
  // returned.
  EXPECT_EQ(lines[1]["ok"], false);
  EXPECT_TRUE(lines[1]["builtin"].is_null());
  EXPECT_EQ(lines[1]["bytes"], std::string("missing or invalid 'name' parameter").size());
  // When no tool name could be read, the tool is logged as '?'.
  EXPECT_EQ(lines[2]["tool"], "?");
  EXPECT_EQ(lines[2]["pid"], uint64_t(::getpid()));
  // A usage folder that is a file: the call still answers.
  std::filesystem::remove_all(data_ / "usage");
  write_file(data_ / "usage", "x");
  EXPECT_EQ(call(*s, "find_symbol", Json{{"name", "alpha"}}).count("result"), 1u);
}

TEST_F(ServerTest, EditsAreSeenByTheNextCall) {
  auto s = server("core");
  // Each round rewrites src/live.rs without any reindex, and the search must find that round's
  // token. So the server refreshes from the working tree before answering, including a file that
  // did not exist when the index was built.
  for (int i = 0; i < 3; ++i) {
    const std::string token = "edit_token_" + std::to_string(i);
    write_file(repo_ / "src/live.rs", "pub fn " + token + "() {}\n");
    Json r = call(*s, "code_search", Json{{"query", token}});
    EXPECT_EQ(text_of(r), "core:src/live.rs\n  1: pub fn " + token + "() {}\n-- 1 hits in 1 file");
  }
  // An unregistered current repository is dropped at the next call.
  std::filesystem::remove(ingest::state_path(data_.path(), "core"));
  call(*s, "list_files", Json::object());
  EXPECT_EQ(s->current(), std::nullopt);
}

// The working tree as it stands is what the tools see: at the first call of a session started
// after uncommitted edits, and after another process indexed the repository from its last commit.
TEST_F(ServerTest, TheWorkingTreeIsSeenAtTheFirstCallAndAfterAnotherWriter) {
  // These edits come before the server starts: beta is renamed and an untracked file is added. An
  // answer from the committed index would still list beta and would miss untracked_helper.
  write_file(
      repo_ / "src/lib.rs",
      "pub fn alpha() -> u32 {\n    2\n}\n\npub fn edited_before_start() {\n    alpha();\n}\n");
  write_file(repo_ / "src/untracked.rs", "pub fn untracked_helper() {}\n");
  auto s = server("core");
  auto expect_worktree = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(text_of(call(*s, "code_search", Json{{"query", "edited_before_start"}})),
              "core:src/lib.rs\n  5: pub fn edited_before_start() {\n-- 1 hits in 1 file");
    EXPECT_EQ(text_of(call(*s, "code_grep", Json{{"pattern", "untracked_helper"}})),
              "core:src/untracked.rs\n  1: pub fn untracked_helper() {}\n-- 1 matches in 1 file");
    EXPECT_EQ(
        text_of(call(*s, "read_span",
                     Json{{"repo", "core"}, {"path", "src/lib.rs"}, {"start", 2}, {"end", 2}})),
        "core:src/lib.rs L2-2\n2\t    2");
    EXPECT_EQ(text_of(call(*s, "find_symbol", Json{{"name", "beta"}})), "no definitions");
  };
  expect_worktree("first call");
  expect_worktree("second call");

  // Another process indexes the repository from its last commit (`reindex --all`).
  auto cas = ingest::cas::Cas::open(data_ / "cas");
  ASSERT_TRUE(cas.ok());
  // reindex_repo indexes the last commit, which puts the committed lib.rs back into the index;
  // added + deleted > 0 proves it changed something. The server must still answer from the working
  // tree afterwards.
  auto report = ingest::reindex_repo("core", data_.path(), *cas);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  ASSERT_GT(report->added + report->deleted, 0u);
  expect_worktree("after a re-index from the last commit");
}

// A repository argument that names nothing indexed is refused, rather than answered as a search
// that found nothing; a repository that is indexed but holds no match still answers.
TEST_F(ServerTest, ARepositoryThatIsNotIndexedIsRefused) {
  auto s = server("core");
  struct Case {
    const char* tool;
    Json args;
    const char* answer;  // the text, or the error message
  };
  // 'Nope' is reported lowercased as 'nope', while list_files reports 'Core' as given and does not
  // accept it for core. The search filters pick core from the substrings 'COR' and 'cor'.
  const Case cases[] = {
      {"code_grep", Json{{"pattern", "alpha"}, {"repo", "nope"}}, "repo 'nope' is not indexed"},
      {"find_symbol", Json{{"name", "alpha"}, {"repo", "Nope"}}, "repo 'nope' is not indexed"},
      {"who_calls", Json{{"name", "alpha"}, {"repo", "nope"}}, "repo 'nope' is not indexed"},
      {"list_files", Json{{"repo", "nope"}}, "repo 'nope' is not indexed"},
      {"list_files", Json{{"repo", "Core"}}, "repo 'Core' is not indexed"},
      {"file_outline", Json{{"repo", "nope"}, {"path", "src/lib.rs"}},
       "repo 'nope' is not indexed"},
      {"read_span", Json{{"repo", "nope"}, {"path", "src/lib.rs"}}, "repo 'nope' is not indexed"},
      // Indexed repositories (a substring picks one for the filters that take one).
      {"code_grep", Json{{"pattern", "no_such_text"}, {"repo", "COR"}}, "no matches"},
      {"find_symbol", Json{{"name", "no_such_name"}, {"repo", "cor"}}, "no definitions"},
      {"who_calls", Json{{"name", "no_such_name"}, {"repo", "core"}}, "no call sites"},
      {"list_files", Json{{"pattern", "*.zig"}, {"repo", "core"}}, "no files match"},
      {"read_span", Json{{"repo", "core"}, {"path", "src/none.zig"}},
       "core:src/none.zig is not indexed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + dump_json(c.args));
    Json r = call(*s, c.tool, c.args);
    // Any expected answer containing 'not indexed' must come back as a -32602 error. This includes
    // read_span on a missing file in an indexed repo; the 'no ...' answers are normal results.
    if (std::string_view(c.answer).find("not indexed") != std::string_view::npos) {
      ASSERT_TRUE(r.contains("error")) << r;
      EXPECT_EQ(r["error"]["code"], -32602);
      EXPECT_EQ(r["error"]["message"], c.answer);
    } else {
      ASSERT_TRUE(r.contains("result")) << r;
      EXPECT_EQ(text_of(r), c.answer);
    }
  }
}

// While another process holds the current repository's lock (it re-indexes it), a call waits a
// bounded time for it; when it still holds it, the answer says it may lag the working tree and
// the change is indexed by a later call; when it lets go within the wait, the call indexes the
// change and answers from it.
TEST_F(ServerTest, AnAnswerWhileAnotherProcessReindexesSaysItMayLag) {
  auto s = server("core");
  // A 50 ms wait keeps this half fast: the lock is never released during it, so the call gives up
  // and answers with the note.
  s->set_other_reindex_wait(std::chrono::milliseconds(50));
  EXPECT_EQ(call(*s, "code_search", Json{{"query", "alpha"}}).count("result"), 1u);
  // host is zeroed and gethostname is given one byte less than the buffer, so the name stays
  // null-terminated even if it is cut. The lock names the test's parent process on this host, a
  // holder that stays alive for the whole test.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string lock = data_ / "repos/core.lock";
  const std::string note =
      "[korvane: repo 'core' is being re-indexed by another process; this answer may lag its "
      "working tree]";

  write_file(repo_ / "src/live.rs", "pub fn lag_token() {}\n");
  write_file(lock, std::to_string(::getppid()) + "@" + host);
  // The lock holds off the refresh, so the edit to live.rs is not seen yet; in text format the
  // note follows the answer after a blank line.
  EXPECT_EQ(text_of(call(*s, "code_search", Json{{"query", "lag_token"}})), "no hits\n\n" + note);
  // In JSON format the first item stays parseable JSON and the note is a separate second content
  // item.
  Json json = call(*s, "code_search", Json{{"query", "lag_token"}, {"format", "json"}});
  ASSERT_EQ(json["result"]["content"].size(), 2u) << json;
  EXPECT_TRUE(Json::accept(text_of(json))) << json;
  EXPECT_EQ(json["result"]["content"][1]["text"], note);

  // Once the lock is gone, the next call indexes the pending edit and finds lag_token with no
  // note.
  std::filesystem::remove(lock);
  EXPECT_EQ(text_of(call(*s, "code_search", Json{{"query", "lag_token"}})),
            "core:src/live.rs\n  1: pub fn lag_token() {}\n-- 1 hits in 1 file");

  // Let go during the wait (bounded here by a minute, not by how long the holder takes).
  write_file(repo_ / "src/live.rs", "pub fn later_token() {}\n");
  write_file(lock, std::to_string(::getppid()) + "@" + host);
  // With a minute's wait, the thread removes the lock after 100 ms and the call answers from the
  // refreshed index. The minute only bounds how long a broken run would hang.
  s->set_other_reindex_wait(std::chrono::minutes(1));
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::filesystem::remove(lock);
  });
  const std::string text = text_of(call(*s, "code_search", Json{{"query", "later_token"}}));
  // Joined before checking, so the thread never outlives the lock path and TempDir it captures.
  holder.join();
  EXPECT_EQ(text, "core:src/live.rs\n  1: pub fn later_token() {}\n-- 1 hits in 1 file");
}

TEST_F(ServerTest, FileToolsAndReadCache) {
  auto s = server("core");
  Json r = call(*s, "read_span", Json{{"repo", "core"}, {"path", "core:src/lib.rs"}, {"start", 5}});
  EXPECT_EQ(text_of(r), "core:src/lib.rs L5-7\n5\tpub fn beta() {\n\t    alpha();\n7\t}");
  // With end below start, the answer is an empty span reported as 20 to 19 with empty text; lines
  // still gives the file's 7 lines.
  r = call(*s, "read_span",
           Json{{"repo", "core"},
                {"path", "src/lib.rs"},
                {"start", 50},
                {"end", 20},
                {"format", "json"}});
  EXPECT_EQ(Json::parse(text_of(r)), (Json{{"repo", "core"},
                                           {"path", "src/lib.rs"},
                                           {"start", 20},
                                           {"end", 19},
                                           {"text", ""},
                                           {"lines", 7}}));
  // Huge lines saturate instead of wrapping.
  r = call(*s, "read_span",
           Json{{"repo", "core"}, {"path", "src/lib.rs"}, {"start", 18446744073709551615ull}});
  EXPECT_EQ(text_of(r),
            "core:src/lib.rs L4294967295-4294967294\n(past the end: the file has 7 lines)");
  r = call(*s, "file_outline", Json{{"repo", "core"}, {"path", "src/lib.rs"}});
  EXPECT_EQ(text_of(r), "core:src/lib.rs  2 definitions\n1-3 fn alpha\n5-7 fn beta");
  // An unknown path is an error. When an indexed file ends with the given path, the message
  // suggests it, as for lib.rs; .env gets no suggestion.
  r = call(*s, "file_outline", Json{{"repo", "core"}, {"path", "lib.rs"}});
  EXPECT_EQ(r["error"]["message"], "core:lib.rs is not indexed; did you mean src/lib.rs");
  r = call(*s, "file_outline", Json{{"repo", "core"}, {"path", ".env"}});
  EXPECT_EQ(r["error"]["message"], "core:.env is not indexed");

  // These values are pinned: adding the empty third line raises the count from 11 to 15, and empty
  // text counts 0.
  EXPECT_EQ(read_baseline("a\nbb\n\n"), 15u);
  EXPECT_EQ(read_baseline("a\nbb\n"), 11u);
  EXPECT_EQ(read_baseline(""), 0u);
}

TEST_F(ServerTest, ToolArmsCountBuiltinBytesOncePerVersion) {
  auto engine = query::Engine::open(data_.path());
  ASSERT_TRUE(engine.ok());
  ReadCache cache;
  const std::optional<std::string> current = "core";
  // Calls call_tool directly with one shared ReadCache and returns the builtin count that the call
  // filled in.
  auto builtin_of = [&](const std::string& tool, const Json& args) {
    std::optional<uint64_t> builtin;
    ToolResult<Json> r = mcp::call_tool(ToolCall{**engine, nullptr, nullptr, tool, args,
                                                 OutputFormat::kText, current, cache, builtin});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return builtin;
  };
  const Json span{{"repo", "core"}, {"path", "src/lib.rs"}};
  // The first read of a file counts read_baseline of its indexed content. Later read_span or
  // file_outline calls on the same unchanged file through the same cache count 0.
  EXPECT_EQ(builtin_of("read_span", span),
            read_baseline(*(*engine)->file_content("core", "src/lib.rs")));
  EXPECT_EQ(builtin_of("read_span", span), 0u);
  EXPECT_EQ(builtin_of("file_outline", span), 0u);
  // For each of the two files, list_files counts the repo folder's path length plus 2 plus the
  // file's own path length.
  EXPECT_EQ(builtin_of("list_files", Json::object()), 2 * (repo_.path().size() + 2) +
                                                          std::string("src/lib.rs").size() +
                                                          std::string("notes.md").size());
  // A grep with no match counts 0, and impact_of_symbol leaves the count unset.
  EXPECT_EQ(builtin_of("code_grep", Json{{"pattern", "no_such_thing_anywhere"}}), 0u);
  EXPECT_EQ(builtin_of("impact_of_symbol", Json{{"names", "alpha"}}), std::nullopt);
}

TEST_F(ServerTest, SearchArms) {
  auto s = server("core");
  // Several lines per file, the regex retry, and a code_grep repair.
  Json r = call(*s, "code_search", Json{{"query", "alpha"}, {"lines", 500}});
  EXPECT_EQ(text_of(r).rfind("core:", 0), 0u);
  // 'alphx|beta' has no literal match, so it is retried as a regex. The text answer announces
  // this, and the JSON answer marks it with fallback 'regex'.
  r = call(*s, "code_search", Json{{"query", "alphx|beta"}});
  EXPECT_EQ(text_of(r).rfind("no literal match; treated as a regex:\ncore:src/lib.rs\n", 0), 0u);
  r = call(*s, "code_search", Json{{"query", "alphx|beta"}, {"format", "json"}});
  EXPECT_EQ(Json::parse(text_of(r))["fallback"], "regex");
  // An unbalanced parenthesis makes code_grep search the pattern literally, with a note, instead
  // of failing; both alpha lines of lib.rs match.
  r = call(*s, "code_grep", Json{{"pattern", "alpha("}});
  EXPECT_EQ(text_of(r).rfind("unbalanced parenthesis treated as literal:\ncore:src/lib.rs\n  1: "
                             "pub fn alpha() -> u32 {\n  6: alpha();",
                             0),
            0u);
  // head_limit 1 cuts the file at one matching line, and the advice is to raise lines, up to 100.
  r = call(*s, "code_grep",
           Json{{
                    "pattern",
                    "fn",
                },
                {"head_limit", 1}});
  EXPECT_EQ(
      text_of(r),
      "core:src/lib.rs\n  1: pub fn alpha() -> u32 {\n-- 1 matches in 1 file\n+1 file cut at 1 "
      "matching line (raise lines, up to 100, to see more)");
  // Semantic mode is refused with -32603 rather than the -32602 used for bad arguments.
  r = call(*s, "code_search", Json{{"query", "x"}, {"mode", "semantic"}});
  EXPECT_EQ(r["error"]["code"], -32603);
  r = call(*s, "list_files", Json{{"pattern", "*.md"}});
  EXPECT_EQ(text_of(r), "core: notes.md\n-- 1 file");
  r = call(*s, "who_calls", Json{{"name", "alpha"}});
  EXPECT_EQ(text_of(r), "core:src/lib.rs\n  6: alpha();\n-- 1 call sites in 1 file");
  // find_symbol also takes its name as 'symbol' and shows the definition's line range, 1-3.
  r = call(*s, "find_symbol", Json{{"symbol", "alpha"}});
  EXPECT_EQ(text_of(r),
            "core:src/lib.rs\n  1-3: pub fn alpha() -> u32 {\n-- 1 definitions in 1 file");
}

TEST_F(ServerTest, CostlyPatternsAreAnsweredOrRefusedAndTheNextCallAnswers) {
  auto s = server("core");
  struct Case {
    const char* pattern;
    bool refused;
  };
  // The first three nested repetitions are answered. \w{50} and a{1000}{1000} exceed a size limit
  // and are refused with -32602.
  const Case cases[] = {
      {"(.*){1000}", false}, {"(.+){1000}", false},   {"((.*){10}){100}", false},
      {"\\w{50}", true},     {"a{1000}{1000}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Json r = call(*s, "code_grep", Json{{"pattern", c.pattern}});
    if (c.refused) {
      EXPECT_EQ(r["error"]["code"], -32602);
      EXPECT_NE(r["error"]["message"].get<std::string>().find("size limit"), std::string::npos);
    } else {
      EXPECT_FALSE(r.contains("error")) << r.dump();
    }
    // The same pattern wrapped in slashes through code_search must be refused exactly when grep
    // refused it. After each case a plain grep must still answer, so a costly pattern leaves the
    // server usable.
    r = call(*s, "code_search", Json{{"query", "/" + std::string(c.pattern) + "/"}});
    EXPECT_EQ(r.contains("error"), c.refused) << r.dump();
    r = call(*s, "code_grep", Json{{"pattern", "fn alpha"}});
    EXPECT_EQ(text_of(r).rfind("core:src/lib.rs\n  1: pub fn alpha()", 0), 0u);
  }
}

// Blanks at the end of a grep pattern are part of it; only those before a filter word go.
TEST_F(ServerTest, GrepPatternBlanksAreKept) {
  auto s = server("core");
  const std::string notes = "core:notes.md\n  3: alpha is the first.\n-- 1 matches in 1 file";
  struct Case {
    const char* name;
    Json args;
    std::string text;
  };
  const Case cases[] = {
      {"trailing blank", Json{{"pattern", "alpha "}}, notes},
      {"trailing blank with a repo argument", Json{{"pattern", "alpha "}, {"repo", "core"}}, notes},
      {"trailing blank with a path argument", Json{{"pattern", "alpha "}, {"path", "notes"}},
       notes},
      {"blanks before a filter word go with it", Json{{"pattern", "fn alpha  path:src "}},
       "core:src/lib.rs\n  1: pub fn alpha() -> u32 {\n-- 1 matches in 1 file"},
      {"no blank", Json{{"pattern", "alpha"}, {"path", "notes"}}, notes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(call(*s, "code_grep", c.args)), c.text);
  }
}

// A file with more matching lines than `lines` says so, in text and in JSON.
TEST_F(ServerTest, LinesCutPerFileAreNoted) {
  std::string many;
  // 120 matching lines in one file, more than the largest allowed lines value of 100.
  for (int i = 0; i < 120; ++i) many += "// alpha " + std::to_string(i) + "\n";
  write_file(repo_ / "src/many.rs", many);
  auto s = server("core");
  const std::string lib2 =
      "core:src/lib.rs\n  1: pub fn alpha() -> u32 {\n  6: alpha();\n-- 2 matches in 1 file";
  const std::string lib1 =
      "core:src/lib.rs\n  1: pub fn alpha() -> u32 {\n-- 1 matches in 1 file\n+1 file cut at 1 "
      "matching line (raise lines, up to 100, to see more)";
  struct Case {
    const char* name;
    std::string tool;
    Json args;
    std::string text;
  };
  const Case cases[] = {
      {"grep, every line shown", "code_grep", Json{{"pattern", "alpha"}, {"path", "src/lib"}},
       lib2},
      {"grep, lines 1", "code_grep", Json{{"pattern", "alpha"}, {"path", "src/lib"}, {"lines", 1}},
       lib1},
      {"grep, head_limit 1", "code_grep",
       Json{{"pattern", "alpha"}, {"path", "src/lib"}, {"head_limit", 1}}, lib1},
      {"search, lines 2", "code_search", Json{{"query", "alpha path:src/lib"}, {"lines", 2}},
       "core:src/lib.rs\n  1: pub fn alpha() -> u32 {\n  6: alpha();\n-- 2 hits in 1 file"},
      // One line per file is each file's best line: nothing is said to be cut.
      {"search, one best line", "code_search", Json{{"query", "alpha path:src/lib"}},
       "core:src/lib.rs\n  1: pub fn alpha() -> u32 {\n-- 1 hits in 1 file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(call(*s, c.tool, c.args)), c.text);
  }
  // At the largest lines the advice is to narrow the search.
  const std::string text =
      text_of(call(*s, "code_grep",
                   Json{{"pattern", "alpha"}, {"path", "many"}, {"lines", 500}, {"limit", 1000}}));
  EXPECT_TRUE(
      text.ends_with("-- 100 matches in 1 file\n+1 file cut at 100 matching lines (narrow "
                     "the pattern or the path to see more)"))
      << text;
  for (const char* tool : {"code_grep", "code_search"}) {
    SCOPED_TRACE(tool);
    const Json args{{"pattern", "alpha"}, {"query", "alpha path:many"},
                    {"path", "many"},     {"lines", 30},
                    {"limit", 1000},      {"format", "json"}};
    const Json j = Json::parse(text_of(call(*s, tool, args)));
    EXPECT_EQ(j["hits"].size(), 30u);
    EXPECT_EQ(j["truncated"], true);
    EXPECT_EQ(j["lines_cut"], 1);
    const Json all = Json::parse(text_of(call(*s, tool,
                                              Json{{"pattern", "alpha"},
                                                   {"query", "alpha path:src/lib"},
                                                   {"path", "src/lib"},
                                                   {"lines", 2},
                                                   {"format", "json"}})));
    EXPECT_EQ(all["hits"].size(), 2u);
    EXPECT_EQ(all["truncated"], false);
    EXPECT_FALSE(all.contains("lines_cut"));
  }
}

// Arguments of the wrong type are refused as the other tools refuse them.
TEST_F(ServerTest, GrepRefusesArgumentsOfTheWrongType) {
  auto s = server("core");
  struct Case {
    const char* name;
    Json args;
    const char* message;  // nullptr: answered
  };
  // Null repo and path count as absent, and head_limit 0 is accepted. A blank inside, before or
  // after repo or path is refused, with the value quoted as given.
  const Case cases[] = {
      {"repo a number", Json{{"repo", 123}}, "'repo' must be a string"},
      {"repo an array", Json{{"repo", Json::array({"core"})}}, "'repo' must be a string"},
      {"path an object", Json{{"path", Json::object()}}, "'path' must be a string"},
      {"head_limit negative", Json{{"head_limit", -1}},
       "'head_limit' must be a non-negative integer"},
      {"head_limit a string", Json{{"head_limit", "str"}},
       "'head_limit' must be a non-negative integer"},
      {"head_limit a fraction", Json{{"head_limit", 2.5}},
       "'head_limit' must be a non-negative integer"},
      {"head_limit beside lines", Json{{"head_limit", "x"}, {"lines", 3}},
       "'head_limit' must be a non-negative integer"},
      {"head_limit 0", Json{{"head_limit", 0}}, nullptr},
      {"repo and path null", Json{{"repo", nullptr}, {"path", nullptr}}, nullptr},
      {"repo with a blank", Json{{"repo", "my repo"}},
       "'repo' must be one word without blanks, got 'my repo'"},
      {"repo with blanks around it", Json{{"repo", " core"}},
       "'repo' must be one word without blanks, got ' core'"},
      {"path with a trailing blank", Json{{"path", "src/ "}},
       "'path' must be one word without blanks, got 'src/ '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json args = c.args;
    // pattern is added to every case so that only the argument under test can cause a refusal.
    args["pattern"] = "alpha";
    const Json r = call(*s, "code_grep", args);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.contains("result")) << r;
      continue;
    }
    EXPECT_EQ(r["error"]["code"], -32602);
    EXPECT_EQ(r["error"]["message"], c.message);
  }
}

// A cut list of definitions or call sites gives advice the tools' arguments can follow.
TEST_F(ServerTest, CutSymbolListsGiveAdviceTheArgumentsCanFollow) {
  std::string calls = "pub fn run() {\n";
  // 60 calls to alpha in one file, more than the 50 call sites listed.
  for (int i = 0; i < 60; ++i) calls += "    alpha();\n";
  write_file(repo_ / "src/calls.rs", calls + "}\n");
  auto cas = ingest::cas::Cas::open(data_ / "cas");
  ASSERT_TRUE(cas.ok());
  // The new file is indexed before the server opens, and that server has no current repo.
  ASSERT_TRUE(ingest::reindex_worktree_cached("core", data_.path(), *cas, nullptr).ok());
  auto s = server();
  std::string text = text_of(call(*s, "who_calls", Json{{"name", "alpha"}}));
  // Without a repo argument, the cut list advises passing repo:; with one, it says the first 50
  // are shown.
  EXPECT_TRUE(text.ends_with("-- 50 call sites in 1 file (truncated; pass repo: to list one repo)"))
      << text;
  text = text_of(call(*s, "who_calls", Json{{"name", "alpha"}, {"repo", "core"}}));
  EXPECT_TRUE(text.ends_with(" (truncated: the first 50 are shown)")) << text;
  // beta has no callers and alpha has one definition, so neither list is cut or marked truncated.
  text = text_of(call(*s, "who_calls", Json{{"name", "beta"}}));
  EXPECT_EQ(text.find("truncated"), std::string::npos) << text;
  text = text_of(call(*s, "find_symbol", Json{{"name", "alpha"}}));
  EXPECT_EQ(text.find("truncated"), std::string::npos) << text;
}

}  // namespace
}  // namespace korvane::mcp
