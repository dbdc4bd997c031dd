/*
 * Tests serve start-up at two levels. Direct calls check the bind-address choice, the loopback
 * rule with the exposure refusal, and the parsing of the team time-to-live. The ServeBinary
 * fixture spawns the real binary under a controlled environment and waits for its announcement or
 * its exit. It checks serving and SIGTERM, start-up refusals, the IPv6 announcement with the
 * embedder fallback, and the start-up removal of stale overlays.
 */
#include "app/serve/serve_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "app/serve/janitor.h"
#include "app/serve/serve_testing.h"
#include "ingest/team_state.h"

namespace korvane::serve {
namespace {

using namespace std::chrono_literals;

TEST(ServeStartup, BindAddressChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> flag;
    std::optional<std::string> env;
    const char* want;
  };
  const Case cases[] = {
      {"default", std::nullopt, std::nullopt, "127.0.0.1"},
      {"env with blanks", std::nullopt, std::string(" 10.1.2.3 \t"), "10.1.2.3"},
      {"env localhost ignored", std::nullopt, std::string("localhost"), "127.0.0.1"},
      {"env empty ignored", std::nullopt, std::string(""), "127.0.0.1"},
      {"env with port ignored", std::nullopt, std::string("10.1.2.3:80"), "127.0.0.1"},
      {"env not UTF-8 ignored", std::nullopt, std::string("\xff"), "127.0.0.1"},
      {"env v6", std::nullopt, std::string("0:0:0:0:0:0:0:1"), "::1"},
      {"flag wins", std::string("127.8.9.10"), std::string("10.1.2.3"), "127.8.9.10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        choose_bind_address(c.flag, c.env ? std::optional<std::string_view>(*c.env) : std::nullopt),
        c.want);
  }
}

TEST(ServeStartup, LoopbackRule) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {{"127.0.0.1", true},         {"127.8.9.10", true}, {"::1", true},
                        {"0.0.0.0", false},          {"::", false},        {"10.1.2.3", false},
                        {"::ffff:127.0.0.1", false}, {"128.0.0.1", false}};
  // Each address must get the same verdict from is_loopback and from check_exposure under
  // AuthNone, and the refusal text must match exactly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_loopback(c.address), c.loopback);
    Status none = check_exposure(AuthConfig{AuthNone{}}, c.address);
    EXPECT_EQ(none.ok(), c.loopback);
    if (!none.ok()) {
      EXPECT_EQ(none.error().message(),
                std::string("--bind ") + c.address +
                    " is not a loopback address: pass --auth-token (or $KORVANE_AUTH_TOKEN) or "
                    "--acl-file before exposing the index beyond this host");
    }
    // With a token, every address passes, non-loopback ones included.
    EXPECT_TRUE(check_exposure(AuthConfig{AuthToken{"t", token_digest("t")}}, c.address).ok());
  }
  EXPECT_EQ(socket_address_text("::1", 8080), "[::1]:8080");
  EXPECT_EQ(socket_address_text("127.0.0.1", 7717), "127.0.0.1:7717");
}

TEST(ServeStartup, TeamTtlDays) {
  struct Case {
    std::optional<std::string> value;
    uint64_t days;
  };
  // Unset, empty, non-numeric, negative, doubly signed, inner-blank and non-UTF-8 values all give
  // 7. Zero becomes 1, and blanks plus one leading '+' are accepted. 100000 is kept while 100001
  // and a value past 64 bits are capped, so the cap is exactly 100000.
  const Case cases[] = {
      {std::nullopt, 7},
      {std::string(""), 7},
      {std::string("abc"), 7},
      {std::string("-3"), 7},
      {std::string("0"), 1},
      {std::string(" +14 \n"), 14},
      {std::string("++1"), 7},
      {std::string("1 2"), 7},
      {std::string("\xff"), 7},
      {std::string("99999999999999999999999"), kMaxTeamTtlDays},
      {std::string("100001"), kMaxTeamTtlDays},
      {std::string("100000"), 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EXPECT_EQ(team_ttl_days(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt),
              c.days);
  }
}

// The binary, started with `args`, until it announces itself or exits.
class ServeBinary : public testing::ServeFixture {
 protected:
  struct Started {
    pid_t pid = -1;
    // Set to stderr's first line when the process exited before announcing.
    std::string line;  // the announcement, or what the process printed before exiting
    int status = -1;   // exit status when it ended on its own
  };

  // In `env`, a value sets the variable and nullopt removes it from the child's environment.
  Started launch(std::vector<std::string> args,
                 std::map<std::string, std::optional<std::string>> env = {}) {
    const std::string out = tmp_.path() + "/serve.out", err = tmp_.path() + "/serve.err";
    std::vector<std::string> argv_s = {app::testing::korvane_bin(), "--data-dir", data_, "serve"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    // emplace leaves a caller's own entry in place, so these are defaults. Unsetting KORVANE_BIND
    // and KORVANE_AUTH_TOKEN keeps the host's environment from changing the address or the
    // authentication.
    env.emplace("ASAN_OPTIONS", "detect_leaks=0");
    env.emplace("KORVANE_BIND", std::nullopt);
    env.emplace("KORVANE_AUTH_TOKEN", std::nullopt);
    std::vector<std::string> envs;
    // Inherited variables are kept unless the map names them; the map's non-null values are then
    // appended.
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) {
      if (v) envs.push_back(k + "=" + *v);
    }
    std::vector<char*> envp;
    for (std::string& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Each launch truncates both files, so a read sees only this process's output.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Started s;
    // A failed spawn leaves pid -1 and an empty line.
    if (posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) s.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (s.pid < 0) return s;
    for (int i = 0; i < 600; ++i) {  // at most 60 s
      std::ifstream in(out);
      std::string line;
      // good() after getline means the newline was read, so a line still being written is not
      // taken early.
      if (std::getline(in, line) && in.good()) {
        s.line = line;
        return s;
      }
      int status = 0;
      // WNOHANG never blocks; a death by signal maps to 128 plus the signal number, as a shell
      // reports it.
      if (waitpid(s.pid, &status, WNOHANG) == s.pid) {
        s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        s.pid = -1;
        std::ifstream e(err);
        std::getline(e, s.line);
        return s;
      }
      std::this_thread::sleep_for(100ms);
    }
    // On timeout the process is still running and the line is empty, so the caller's assertions
    // fail.
    return s;
  }

  // SIGTERM, then the exit status (a clean stop exits 0).
  int stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST_F(ServeBinary, AnnouncesTheBoundPortAndStopsOnSigterm) {
  Started s = launch({"--port", "0"});
  ASSERT_GT(s.pid, 0) << s.line;
  ASSERT_EQ(s.line.substr(0, 27), "serving on http://127.0.0.1") << s.line;
  const std::string port = s.line.substr(s.line.rfind(':') + 1);
  EXPECT_NE(port, "0");
  testing::Reply r = testing::curl({"http://127.0.0.1:" + port + "/health"});
  EXPECT_EQ(r.body, R"({"ok":true})");
  // The port is taken now: a second server on it fails with the system's message.
  Started second = launch({"--port", port});
  // Only stderr's first line is compared.
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.line, "error: Address already in use");
  EXPECT_EQ(stop(s.pid), 0);
}

// A server stopped right after reloads, with the engines they replaced maybe still queued for
// closing, closes them and exits cleanly: status 0, and nothing reported by a sanitizer
// (leaks included, in an address-sanitizer build).
TEST_F(ServeBinary, StopsCleanlyRightAfterReloads) {
  // Turns leak detection back on, overriding launch's default, because the check here is that
  // closing replaced engines leaves nothing behind.
  Started s = launch({"--port", "0"}, {{"ASAN_OPTIONS", "detect_leaks=1"}});
  ASSERT_GT(s.pid, 0) << s.line;
  const std::string base = "http://127.0.0.1:" + s.line.substr(s.line.rfind(':') + 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(testing::curl({base + "/search?q=parse_config"}).status, 200);
    EXPECT_EQ(testing::curl({"-X", "POST", base + "/admin/reload"}).status, 200);
  }
  EXPECT_EQ(stop(s.pid), 0);
  std::ifstream err(tmp_.path() + "/serve.err");
  std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  // Any sanitizer report names itself with "Sanitizer", so its absence means none was printed.
  EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
}

TEST_F(ServeBinary, StartUpRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string line;
  };
  // The KORVANE_BIND case still reads "--bind", because check_exposure words every address that
  // way whatever its source.
  const Case cases[] = {
      {"exposed without authentication",
       {"--bind", "0.0.0.0"},
       {},
       "error: --bind 0.0.0.0 is not a loopback address: pass --auth-token (or "
       "$KORVANE_AUTH_TOKEN) or --acl-file before exposing the index beyond this host"},
      {"mapped loopback is not loopback",
       {"--bind", "::ffff:127.0.0.1"},
       {},
       "error: --bind ::ffff:127.0.0.1 is not a loopback address: pass --auth-token (or "
       "$KORVANE_AUTH_TOKEN) or --acl-file before exposing the index beyond this host"},
      {"exposed through KORVANE_BIND",
       {},
       {{"KORVANE_BIND", " 10.1.2.3 "}},
       "error: --bind 10.1.2.3 is not a loopback address: pass --auth-token (or "
       "$KORVANE_AUTH_TOKEN) or --acl-file before exposing the index beyond this host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started s = launch(c.args, c.env);
    // A negative pid means the process exited on its own, as every refusal must.
    ASSERT_LT(s.pid, 0) << "still running: " << s.line;
    if (s.pid > 0) stop(s.pid);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.line, c.line);
  }
  // A damaged index names the data directory.
  app::testing::write_file(data_ + "/shards/shard-01JAAAAAAAAAAAAAAAAAAAAAAA.vrsk", "garbage");
  Started s = launch({"--port", "0"});
  ASSERT_LT(s.pid, 0);
  EXPECT_EQ(s.status, 1);
  // 25 is the 24 characters of "error: opening index at " plus the colon after the directory.
  EXPECT_EQ(s.line.substr(0, 25 + data_.size()), "error: opening index at " + data_ + ":");
}

TEST_F(ServeBinary, Ipv6AnnouncementAndEmbedderFallback) {
  // An embeddings endpoint without a model: a warning, then the hash embedder.
  Started s =
      launch({"--bind", "::1", "--port", "0"},
             {{"KORVANE_EMBED_BASE", "http://127.0.0.1:9"}, {"KORVANE_EMBED_MODEL", std::nullopt}});
  ASSERT_GT(s.pid, 0) << s.line;
  EXPECT_EQ(s.line.substr(0, 24), "serving on http://[::1]:");
  EXPECT_EQ(stop(s.pid), 0);
  std::ifstream err(tmp_.path() + "/serve.err");
  std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("embedder init failed ("), std::string::npos) << text;
  EXPECT_NE(text.find("); using HashEmbedder"), std::string::npos) << text;
}

TEST_F(ServeBinary, StaleOverlaysGoAtStartUp) {
  auto save = [&](const std::string& user) {
    ingest::OverlayState o;
    o.repo = "alpha";
    o.user = user;
    o.base = std::string(40, 'a');
    o.patch_hash = std::string(64, 'b');
    o.updated_at = "2026-01-01T00:00:00Z";
    EXPECT_TRUE(ingest::save_overlay(data_, o).ok());
    return ingest::overlay_state_path(data_, user, "alpha");
  };
  const std::string stale = save("old"), fresh = save("new");
  // Three days old: stale for a time-to-live of 2 days, not for the default 7.
  const timespec past{::time(nullptr) - 3 * 86400, 0};
  const timespec times[2] = {past, past};
  // Both overlays carry the same saved fields apart from the user, so only this file time makes
  // one of them stale.
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);
  // The blanks around 2 are trimmed, as the TTL cases above show.
  Started s = launch({"--port", "0"}, {{"KORVANE_TEAM_TTL_DAYS", " 2 "}});
  ASSERT_GT(s.pid, 0) << s.line;
  // Polls every 100 ms for up to 30 s, since the janitor removes the file asynchronously.
  for (int i = 0; i < 300 && std::filesystem::exists(stale); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_EQ(stop(s.pid), 0);
}

}  // namespace
}  // namespace korvane::serve
