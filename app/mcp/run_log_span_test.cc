// read_span follows a run digest's pointer: a log is readable the moment its run ends and
// whatever its size, before and after the runs folder is indexed (where the index keeps only a
// name-only entry for a file that large).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/mcp/server.h"
#include "app/mcp/stdio.h"
#include "app/sessions/runs.h"
#include "core/temp_dir.h"
#include "ingest/cas.h"
#include "ingest/first_index.h"

namespace korvane::mcp {
namespace {

class RunLogSpanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_ / "src");
    std::ofstream(folder_ / "src/a.py") << "def a():\n    return 1\n";
    index(folder_.path(), "notes");
    setenv("KORVANE_NO_USAGE", "1", 1);
  }
  void TearDown() override { unsetenv("KORVANE_NO_USAGE"); }

  void index(const std::string& path, std::string_view name) {
    auto cas = ingest::cas::Cas::open(data_ / "cas");
    ASSERT_TRUE(cas.ok());
    auto r = ingest::index_repo_or_folder(path, name, data_.path(), *cas);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }

  // The server's background jobs are left unstarted: its session import indexes the runs folder
  // on its own, which would race the test's own indexing of it (and read the Claude folder of
  // whoever runs the test).
  std::unique_ptr<McpServer> server() {
    auto engine = query::Engine::open(data_.path());
    EXPECT_TRUE(engine.ok());
    auto s = std::make_unique<McpServer>(std::move(*engine), nullptr, nullptr);
    s->start_jobs_after_reply(true);
    return s;
  }

  static Json call(McpServer& s, const Json& args) {
    Json msg{{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", "tools/call"},
             {"params", Json{{"name", "read_span"}, {"arguments", args}}}};
    return Json::parse(handle_line(s, dump_json(msg)).value_or("null"));
  }
  static std::string text_of(const Json& reply) {
    return reply["result"]["content"][0]["text"].get<std::string>();
  }

  // Runs `command` through `korvane run`; returns its digest.
  std::string run(const std::string& command) {
    std::FILE* f = std::tmpfile();
    auto code = runs::run(data_.path(), cwd_.path(), command, f);
    EXPECT_TRUE(code.ok());
    std::rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  }

  TempDir data_, folder_, cwd_;
};

TEST_F(RunLogSpanTest, TheDigestsPointerReadsTheLastLineOfATwelveMegabyteOutput) {
  std::string digest =
      run("i=1; while [ $i -le 150000 ]; do printf 'line %08d of a long build output "
          "..........................................\\n' $i; i=$((i+1)); done; "
          "echo 'ERROR: linking failed at the end'");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(digest, m, std::regex(R"(-> runs:(\S+) \(read_span)"))) << digest;
  const std::string path = m[1];
  ASSERT_TRUE(std::regex_search(digest, m, std::regex(R"(--- last 25 lines \(from (\d+)\))")));
  const uint64_t last = std::stoull(m[1]) + 24;
  const Json ask{{"repo", "runs"}, {"path", path}, {"start", last - 1}, {"end", last}};
  const std::string want = "runs:" + path + " L" + std::to_string(last - 1) + "-" +
                           std::to_string(last) + "\n" + std::to_string(last - 1) +
                           "\tline 00150000 of a long build output "
                           "..........................................\n" +
                           std::to_string(last) + "\tERROR: linking failed at the end";
  // At once, with the runs folder not indexed.
  auto s = server();
  EXPECT_EQ(text_of(call(*s, ask)), want);
  // Indexed: the index holds a name-only entry for a file this large; the log is read all the same.
  index(data_ / "runs", "runs");
  s = server();
  EXPECT_EQ(text_of(call(*s, ask)), want);
  // The log's first lines are its header, and a start past the end says how long it is.
  EXPECT_EQ(text_of(call(*s, Json{{"repo", "runs"}, {"path", path}, {"start", 3}, {"end", 3}})),
            "runs:" + path + " L3-3\n3\tline 00000001 of a long build output " +
                "..........................................");
  EXPECT_EQ(text_of(call(*s, Json{{"repo", "runs"}, {"path", path}, {"start", last + 5}})),
            "runs:" + path + " L" + std::to_string(last + 5) + "-" + std::to_string(last + 4) +
                "\n(past the end: the file has " + std::to_string(last) + " lines)");
  // Paths that would leave the runs folder are never read from it.
  Json r = call(*s, Json{{"repo", "runs"}, {"path", "../repos/notes.json"}});
  EXPECT_EQ(r["error"]["code"], -32602) << r.dump();
}

}  // namespace
}  // namespace korvane::mcp
