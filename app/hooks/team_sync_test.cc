#include "app/hooks/team_sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "app/test_process.h"
#include "core/file_util.h"
#include "core/loopback_http_server.h"

namespace korvane::hooks {
namespace {

using app::testing::git;
using app::testing::ProcessResult;
using app::testing::run_in_process;
using app::testing::run_process;
using app::testing::write_file;

TEST(TeamSync, ScriptPassesShellcheck) {
  if (!std::filesystem::exists("/usr/bin/shellcheck")) GTEST_SKIP() << "shellcheck not installed";
  TempDir tmp;
  write_file(tmp / "korvane-team-sync.sh", std::string(team_sync_script()));
  ProcessResult r = run_process("/usr/bin/shellcheck", {tmp / "korvane-team-sync.sh"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(TeamSync, FragmentEscapesTheCommand) {
  EXPECT_EQ(team_sync_fragment("bash \"/h/a\\\"b/k.sh\""),
            "  \"hooks\": {\n"
            "    \"PreToolUse\": [\n"
            "      {\n"
            "        \"matcher\": \"mcp__korvane__.*\",\n"
            "        \"hooks\": [\n"
            "          { \"type\": \"command\", \"command\": \"bash \\\"/h/a\\\\\\\"b/k.sh\\\"\", "
            "\"timeout\": 60 }\n"
            "        ]\n"
            "      }\n"
            "    ]\n"
            "  }\n");
}

TEST(TeamSync, InstallTwiceAndPrintOnly) {
  TempDir tmp;
  std::string claude = tmp / "claude";
  std::string script = claude + "/hooks/korvane-team-sync.sh";
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"setup",       "claude", "--team-sync", "--print-only",
                                     "--claude-md", "x.md",   "--data-dir",  tmp.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_in_process(args);
  };
  ::setenv("CLAUDE_CONFIG_DIR", claude.c_str(), 1);
  // --print-only describes the script only; install it by the library call.
  ProcessResult p = run({});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("Team worktree sync (nothing written with --print-only): the script would "
                       "go to\n~/.claude/hooks/korvane-team-sync.sh. To use it, the environment "
                       "needs\n"),
            std::string::npos);
  EXPECT_NE(p.out.find("\"command\": \"bash ~/.claude/hooks/korvane-team-sync.sh\""),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(script));

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(install_team_sync_hook(false).ok());
  std::string first = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(first.substr(0, first.find('\n') + 1), "wrote " + script + "\n");
  EXPECT_NE(first.find("({" + script + "}"), 0u);
  EXPECT_NE(first.find("\"command\": \"bash \\\"" + script + "\\\"\", \"timeout\": 60 }"),
            std::string::npos)
      << first;
  EXPECT_EQ(*read_file(script), team_sync_script());
  ::chmod(script.c_str(), 0644);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(install_team_sync_hook(false).ok());
  std::string second = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(second.substr(0, second.find('\n') + 1), script + " is already up to date\n");
  struct stat st;
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ::unsetenv("CLAUDE_CONFIG_DIR");
  std::optional<std::string> home;
  if (const char* h = std::getenv("HOME")) home = h;
  ::unsetenv("HOME");
  Status none = install_team_sync_hook(false);
  if (home) ::setenv("HOME", home->c_str(), 1);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "resolving the Claude config dir (set CLAUDE_CONFIG_DIR)");
}

// The script in a checkout with a bare origin, sending to a server on 127.0.0.1.
class TeamSyncScript : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = tmp_ / "korvane-team-sync.sh";
    write_file(script_, std::string(team_sync_script()));
    ::chmod(script_.c_str(), 0755);
    origin_ = tmp_ / "origin.git";
    work_ = tmp_ / "work";
    ASSERT_EQ(git(tmp_.path(), {"init", "-q", "--bare", "-b", "main", origin_}).status, 0);
    ASSERT_TRUE(app::testing::make_git_repo(work_, {{"a.txt", "one\ntwo\n"}, {"bin.dat", "x"}}));
    ASSERT_EQ(git(work_, {"remote", "add", "origin", origin_}).status, 0);
    ASSERT_EQ(git(work_, {"push", "-q", "origin", "main"}).status, 0);
    ASSERT_EQ(git(work_, {"fetch", "-q", "origin"}).status, 0);
    base_ = git(work_, {"rev-parse", "HEAD"}).out;
    base_.pop_back();
    // Credentials in the remote URL must not travel.
    ASSERT_EQ(git(work_, {"remote", "set-url", "origin",
                          "https://alice:s3cret@git.example.com/team/proj.git"})
                  .status,
              0);
    // A same-size edit that the index's stat data cannot tell from the committed file: git must
    // compare contents because the file is not older than the index. The file's change time
    // cannot be set back, so the fixture's git ignores it; everything else is pinned.
    ASSERT_EQ(git(work_, {"config", "core.trustctime", "false"}).status, 0);
    const time_t past = ::time(nullptr) - 100;
    set_mtime(work_ + "/a.txt", past);
    ASSERT_EQ(git(work_, {"add", "a.txt"}).status, 0);
    write_file(work_ + "/a.txt", "one\nTWO\n");
    set_mtime(work_ + "/a.txt", past);
    set_mtime(work_ + "/.git/index", past);
    write_file(work_ + "/new.txt", "untracked\n");
  }

  static void set_mtime(const std::string& path, time_t when) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  ProcessResult run(const std::string& url,
                    std::map<std::string, std::optional<std::string>> env = {}) {
    env["KORVANE_URL"] = url;
    env["CLAUDE_PROJECT_DIR"] = work_;
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    env["GIT_CONFIG_GLOBAL"] = "/dev/null";
    if (!env.count("PATH")) env["PATH"] = "/usr/bin:/bin";
    return run_process("/bin/bash", {script_}, env, tmp_.path(), "{\"tool_name\":\"x\"}");
  }
  std::string sent() {
    Result<std::string> s = read_file(work_ + "/.git/korvane-team.sent");
    return s.ok() ? *s : "";
  }

  TempDir tmp_;
  std::string script_, origin_, work_, base_;
};

TEST_F(TeamSyncScript, SendsTheWorkOnce) {
  LoopbackHttpServer server;
  ASSERT_GT(server.port(), 0);
  server.script(
      {{200, "{}", "application/json"}, {409, "", "text/plain"}, {404, "", "text/plain"}});
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  ProcessResult r = run(url, {{"KORVANE_TOKEN", "tok-123"}, {"KORVANE_USER", "ann"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  std::vector<LoopbackHttpServer::Request> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const LoopbackHttpServer::Request& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.path, "/team/worktree");
  EXPECT_EQ(q.header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(q.header("X-Korvane-User"), "ann");
  EXPECT_EQ(q.header("X-Korvane-Repo"), "https://git.example.com/team/proj.git");
  EXPECT_EQ(q.header("X-Korvane-Base"), base_);
  EXPECT_EQ(q.header("Content-Type"), "text/x-diff");
  EXPECT_NE(q.body.find("\n+TWO\n"), std::string::npos) << q.body;
  // The body applies over the base in a scratch index.
  write_file(tmp_ / "body.patch", q.body);
  std::map<std::string, std::optional<std::string>> idx = {
      {"GIT_INDEX_FILE", tmp_ / "scratch.index"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  ASSERT_EQ(run_process("/usr/bin/git", {"-C", work_, "read-tree", base_}, idx).status, 0);
  ProcessResult apply =
      run_process("/usr/bin/git", {"-C", work_, "apply", "--cached", tmp_ / "body.patch"}, idx);
  EXPECT_EQ(apply.status, 0) << apply.err;
  ProcessResult files = run_process("/usr/bin/git", {"-C", work_, "ls-files", "--stage"}, idx);
  EXPECT_NE(files.out.find("new.txt"), std::string::npos);
  EXPECT_NE(sent().find(base_ + " "), std::string::npos);
  // The user's own index is untouched: new.txt is still untracked there.
  EXPECT_EQ(git(work_, {"ls-files", "new.txt"}).out, "");

  // Unchanged work: nothing sent.
  std::string first_sent = sent();
  run(url);
  EXPECT_EQ(server.requests().size(), 1u);
  // Changed work answered 409: not recorded, so sent again; then 404 records it.
  write_file(work_ + "/new.txt", "changed\n");
  run(url);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(sent(), first_sent);
  run(url);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_NE(sent(), first_sent);
  EXPECT_TRUE(std::filesystem::is_empty(work_ + "/.git") == false);
  for (const auto& e : std::filesystem::directory_iterator(work_ + "/.git")) {
    EXPECT_EQ(e.path().filename().string().find(".index"), std::string::npos) << e.path();
  }
}

TEST_F(TeamSyncScript, TokenNeverOnTheCommandLineAndNoPlainHttpAway) {
  std::string bin = tmp_ / "bin";
  write_file(bin + "/curl", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + tmp_.path() +
                                "/curl-argv\"\ncat > \"" + tmp_.path() +
                                "/curl-stdin\"\nprintf 200\n");
  ::chmod((bin + "/curl").c_str(), 0755);
  std::string path = bin + ":/usr/bin:/bin";
  auto called = [&] { return std::filesystem::exists(tmp_ / "curl-argv"); };
  run("http://korvane.example.com:7717", {{"PATH", path}, {"KORVANE_TOKEN", "tok-123"}});
  EXPECT_FALSE(called());
  run("HTTP://127.0.0.1.example.com/", {{"PATH", path}, {"KORVANE_TOKEN", "tok-123"}});
  EXPECT_FALSE(called());
  run("https://korvane.example.com:7717/", {{"PATH", path}, {"KORVANE_TOKEN", "tok-123"}});
  ASSERT_TRUE(called());
  std::string argv = *read_file(tmp_ / "curl-argv");
  EXPECT_EQ(argv.find("tok-123"), std::string::npos) << argv;
  EXPECT_NE(argv.find("https://korvane.example.com:7717/team/worktree\n"), std::string::npos)
      << argv;
  EXPECT_NE(read_file(tmp_ / "curl-stdin")->find("Authorization: Bearer tok-123\n"),
            std::string::npos);
  std::filesystem::remove(tmp_ / "curl-argv");
  std::filesystem::remove(work_ + "/.git/korvane-team.sent");
  run("http://korvane.example.com", {{"PATH", path}, {"KORVANE_ALLOW_HTTP", "1"}});
  EXPECT_TRUE(called());
  // No URL: nothing at all.
  std::filesystem::remove(tmp_ / "curl-argv");
  std::filesystem::remove(work_ + "/.git/korvane-team.sent");
  run("", {{"PATH", path}});
  EXPECT_FALSE(called());
}

}  // namespace
}  // namespace korvane::hooks
