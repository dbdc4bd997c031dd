// Child processes of the embed tests: this test binary run again on one test (never fork(): a
// forked child of a threaded, sanitized process can inherit another thread's allocator lock). The
// child finds its work in an environment variable, '|'-separated fields; without it the child
// test does nothing.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace korvane::embed::testing {

// Runs `test` of this binary with `var`=`work`; its standard output goes to /dev/null. Gives the
// child's id, or -1.
inline pid_t spawn_test_child(std::string_view test, std::string_view var,
                              const std::string& work) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    // The child runs its one test whatever shard the parent is.
    if (key == var || key.starts_with("GTEST_")) continue;
    env.push_back(kv);
  }
  env.push_back(std::string(var) + "=" + work);
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + std::string(test)};
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The child's work: the fields of `var`; nothing in a test run.
inline std::optional<std::vector<std::string>> test_child_work(const char* var) {
  const char* v = std::getenv(var);
  if (v == nullptr) return std::nullopt;
  std::vector<std::string> out;
  std::string_view s(v);
  for (size_t at = 0;;) {
    size_t bar = s.find('|', at);
    out.emplace_back(s.substr(at, bar == std::string_view::npos ? s.npos : bar - at));
    if (bar == std::string_view::npos) break;
    at = bar + 1;
  }
  return out;
}

}  // namespace korvane::embed::testing
