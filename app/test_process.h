// Test helper: runs a program with arguments and environment changes, capturing its standard
// output and standard error and its exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/main/entry.h"
#include "gtest/gtest.h"
#include "core/temp_dir.h"

extern char** environ;

namespace korvane::app::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// `env`: variables to set (a value) or remove (nothing), over the current environment.
inline ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::optional<std::string>>& env = {},
                                 const std::string& cwd = "", const std::string& input = "") {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (env.count(key)) continue;
    envs.push_back(kv);
  }
  for (const auto& [k, v] : env)
    if (v) envs.push_back(k + "=" + *v);
  std::vector<char*> envp;
  for (std::string& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe(out_pipe) || pipe(err_pipe) || pipe(in_pipe)) return {};
  // posix_spawn, not fork: copying the page tables of a sanitized test process costs more than
  // the child's whole run.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int spawn_err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_err != 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      close(fd);
    }
    return {};
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!input.empty()) {
    ssize_t n = write(in_pipe[1], input.data(), input.size());
    (void)n;
  }
  close(in_pipe[1]);
  ProcessResult r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open_fds;
      } else {
        (k == 0 ? r.out : r.err).append(buf, size_t(n));
      }
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

// Runs one command line inside the test process, as the executable would after start-up, with
// standard output and standard error captured. Faster than a process; the end-to-end tests use
// it for the steps around the ones they run through the executable.
inline ProcessResult run_in_process(const std::vector<std::string>& args) {
  ProcessResult r;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  r.status = run_cli(args);
  std::fflush(stdout);
  std::fflush(stderr);
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

// The korvane binary under test (set by CTest), or the one beside this build.
inline std::string korvane_bin() {
  if (const char* b = std::getenv("KORVANE_BIN"); b && *b) return b;
  return std::string(KORVANE_BINARY_DIR) + "/app/korvane";
}

// `args` in data folder `data_dir` through the executable, killed at the crash point `step`
// (KORVANE_CRASH_AT); the environment's data folder is left out and leak checks are off.
inline ProcessResult run_killed(const std::string& data_dir, std::vector<std::string> args,
                                const std::string& step) {
  args.push_back("--data-dir");
  args.push_back(data_dir);
  return run_process(korvane_bin(), args,
                     {{"KORVANE_DATA_DIR", std::nullopt},
                      {"ASAN_OPTIONS", "detect_leaks=0"},
                      {"KORVANE_CRASH_AT", step}});
}

using korvane::TempDir;

inline void write_file(const std::string& path, const std::string& contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), std::streamsize(contents.size()));
}

// Runs `git ARGS` in `dir` with a pinned identity and no user or system configuration.
inline ProcessResult git(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-C", dir};
  full.insert(full.end(), args.begin(), args.end());
  return run_process("/usr/bin/git", full,
                     {{"GIT_CONFIG_NOSYSTEM", "1"},
                      {"GIT_CONFIG_GLOBAL", "/dev/null"},
                      {"GIT_AUTHOR_NAME", "t"},
                      {"GIT_AUTHOR_EMAIL", "t@t"},
                      {"GIT_COMMITTER_NAME", "t"},
                      {"GIT_COMMITTER_EMAIL", "t@t"}});
}

// Creates a git repository in `dir` holding `files` (path -> content) in one commit; returns
// false when a git step failed.
inline bool make_git_repo(const std::string& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) write_file(dir + "/" + path, content);
  return git(dir, {"init", "-q", "-b", "main"}).status == 0 &&
         git(dir, {"add", "-A"}).status == 0 &&
         git(dir, {"commit", "-q", "-m", "first"}).status == 0;
}

// How to run a program bound by file modes: root reads and writes whatever the modes say, so a
// test of an unreadable or unwritable folder runs its program as the unprivileged user nobody
// (through setpriv) when this process is root. The program and arguments to put before the
// program run: none when this process is no root (modes already bind it); nothing when it is
// root and setpriv is missing (the test cannot be made here and skips).
inline std::optional<std::vector<std::string>> unprivileged_prefix() {
  if (::geteuid() != 0) return std::vector<std::string>{};
  if (::access("/usr/bin/setpriv", X_OK) != 0) return std::nullopt;
  return std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups"};
}

// The uid the unprivileged runs have: nobody's when this process is root, else its own.
inline uid_t unprivileged_uid() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }

// Commands run against a temporary data folder, either through the built executable or in this
// process. Start-up of a sanitized process costs a few tenths of a second, leak checking at exit
// as much again, so the steps around the runs that matter go in-process.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override { data_ = tmp_ / "data"; }

  ProcessResult exe(std::vector<std::string> args, bool check_leaks = false) {
    args.push_back("--data-dir");
    args.push_back(data_);
    std::map<std::string, std::optional<std::string>> env = {{"KORVANE_DATA_DIR", std::nullopt}};
    if (!check_leaks) env["ASAN_OPTIONS"] = "detect_leaks=0";
    return run_process(korvane_bin(), args, env);
  }
  // The executable run as an unprivileged user (see unprivileged_prefix, which the caller
  // checked), against this test's data folder.
  ProcessResult exe_unprivileged(std::vector<std::string> args) {
    std::vector<std::string> full = *unprivileged_prefix();
    full.push_back(korvane_bin());
    full.insert(full.end(), args.begin(), args.end());
    full.push_back("--data-dir");
    full.push_back(data_);
    const std::string program = full.front();
    full.erase(full.begin());
    // Leak checking needs to trace the process, which an unprivileged process may not; the
    // home folder of this process is not that user's (git reads its configuration there).
    return run_process(program, full,
                       {{"KORVANE_DATA_DIR", std::nullopt},
                        {"ASAN_OPTIONS", "detect_leaks=0"},
                        {"HOME", "/nonexistent"}});
  }
  ProcessResult korvane(std::vector<std::string> args) {
    args.push_back("--data-dir");
    args.push_back(data_);
    return run_in_process(args);
  }

  TempDir tmp_;
  std::string data_;
};

}  // namespace korvane::app::testing
