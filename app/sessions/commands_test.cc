#include "app/sessions/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/test_process.h"

namespace korvane::sessions {
namespace {

namespace fs = std::filesystem;
using app::testing::CommandTest;
using app::testing::korvane_bin;
using app::testing::run_process;

class SessionsCommand : public CommandTest {
 protected:
  app::testing::ProcessResult sessions(std::vector<std::string> args) {
    args.insert(args.begin(), "sessions");
    args.push_back("--data-dir");
    args.push_back(data_);
    return run_process(korvane_bin(), args,
                       {{"HOME", tmp_.path()},
                        {"CLAUDE_CONFIG_DIR", std::nullopt},
                        {"KORVANE_DATA_DIR", std::nullopt},
                        {"KORVANE_RETAIN_DAYS", std::nullopt},
                        {"ASAN_OPTIONS", "detect_leaks=0"}});
  }
};

TEST_F(SessionsCommand, ImportsIndexesAndStoresNoSecret) {
  std::string dir = tmp_ / ".claude/projects/-w-app";
  fs::create_directories(dir);
  std::ofstream(dir + "/s1.jsonl")
      << R"({"type":"user","cwd":"/w/app","message":{"content":"why is the frobnicator slow? my key is AKIAIOSFODNN7EXAMPLE"}})"
      << "\n"
      << R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"curl -H 'Authorization: Bearer abcdefghijklmnopqrstuvwxyz' x"}}]}})"
      << "\n";
  auto r = sessions({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('(')), "sessions: 1 seen, 1 imported ");
  EXPECT_NE(r.out.find("indexed: +"), std::string::npos) << r.out;

  auto again = sessions({});
  EXPECT_EQ(again.out, "sessions: 1 seen, 0 imported (0 parts, 0 KB)\n");
  EXPECT_EQ(sessions({"--quiet"}).out, "");

  auto found = exe({"search", "frobnicator"});
  EXPECT_NE(found.out.find("sessions"), std::string::npos) << found.out << found.err;
  for (auto& e : fs::recursive_directory_iterator(data_ + "/sessions")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos) << e.path();
    EXPECT_EQ(text.find("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << e.path();
  }
}

TEST_F(SessionsCommand, NoClaudeDirectory) {
  auto r = run_process(korvane_bin(), {"sessions", "--data-dir", data_},
                       {{"HOME", std::nullopt},
                        {"USERPROFILE", std::nullopt},
                        {"CLAUDE_CONFIG_DIR", std::nullopt},
                        {"ASAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: cannot locate the Claude config dir; pass --claude-dir\n");
}

TEST_F(SessionsCommand, RunAndUsageThroughTheBinary) {
  auto r = run_process(korvane_bin(), {"run", "--data-dir", data_, "--", "sh", "-c", "echo hi; exit 3"},
                       {{"SHELL", "/usr/bin/fish"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "hi\n[korvane run] exit 3\n");
  r = run_process(korvane_bin(), {"run", "--data-dir", data_, "--", "kill -9 $$"},
                  {{"ASAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_EQ(r.status, 1);
  r = exe({"usage", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 22), R"({"days":7,"repos":[],")");
}

}  // namespace
}  // namespace korvane::sessions
