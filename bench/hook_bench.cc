// The Bash hook as Claude Code runs it: one `korvane hook bash` process per shell command. An
// allowed command must cost little more than process start-up; a denied `cat` in an unchanged
// 20,000-file repository pays for opening the index and the working-tree re-index that keeps
// the suggested tool current.
//
//   build/release/bench/hook_bench [--benchmark_filter=...]
// The binary is build/release/app/korvane beside this benchmark (override with KORVANE_BIN).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string korvane_bin() {
  if (const char* b = std::getenv("KORVANE_BIN"); b && *b) return b;
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "app/korvane").string();
}

// Runs the program with `input` on standard input and its output discarded; the exit status.
int run(const std::vector<std::string>& args, const std::string& input, const std::string& cwd,
        const std::vector<std::string>& extra_env) {
  int in_pipe[2];
  if (::pipe(in_pipe) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> envs(extra_env);
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> a(args);
  std::vector<char*> argv;
  for (std::string& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    return -1;
  }
  ssize_t n = ::write(in_pipe[1], input.data(), input.size());
  (void)n;
  ::close(in_pipe[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string input(const std::string& command, const std::string& cwd) {
  return "{\"session_id\":\"bench\",\"cwd\":\"" + cwd +
         "\",\"hook_event_name\":\"PreToolUse\",\"tool_name\":\"Bash\",\"tool_input\":{\"command\":"
         "\"" +
         command + "\",\"description\":\"bench\"}}";
}

void timed_hook(benchmark::State& state, const std::string& data, const std::string& command,
                const std::string& cwd) {
  const std::string bin = korvane_bin();
  const std::string in = input(command, cwd);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int status = run({bin, "hook", "bash"}, in, cwd, {"KORVANE_DATA_DIR=" + data});
    auto t1 = std::chrono::steady_clock::now();
    if (status != 0) state.SkipWithError("hook bash failed");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

// An allowed command: the gate needs nothing but the text.
void BM_HookBashAllowed(benchmark::State& state) {
  korvane::TempDir tmp("hookbench");
  timed_hook(state, tmp / "data", "git status --short", tmp.path());
}
BENCHMARK(BM_HookBashAllowed)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5);

// A repository of 20,000 small files, indexed once.
struct BigRepo {
  korvane::TempDir tmp{"hookbench-big"};
  std::string root = tmp / "big";
  std::string data = tmp / "data";
  bool ok = false;
  BigRepo() {
    for (int d = 0; d < 200; ++d) {
      std::string dir = root + "/src/d" + std::to_string(d);
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        std::ofstream out(dir + "/f" + std::to_string(f) + ".rs");
        out << "pub fn item_" << d << "_" << f << "(x: u32) -> u32 {\n    x + " << f << "\n}\n";
      }
    }
    std::vector<std::string> git_env = {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                                        "GIT_AUTHOR_NAME=b",     "GIT_AUTHOR_EMAIL=b@b",
                                        "GIT_COMMITTER_NAME=b",  "GIT_COMMITTER_EMAIL=b@b"};
    ok = run({"git", "init", "-q", "-b", "main"}, "", root, git_env) == 0 &&
         run({"git", "add", "-A"}, "", root, git_env) == 0 &&
         run({"git", "commit", "-qm", "x"}, "", root, git_env) == 0 &&
         run({korvane_bin(), "index", root, "--data-dir", data}, "", root, {}) == 0;
  }
};

void BM_HookBashDeniedCat20k(benchmark::State& state) {
  static BigRepo repo;
  if (!repo.ok) {
    state.SkipWithError("could not build the repository");
    return;
  }
  timed_hook(state, repo.data, "cat src/d7/f42.rs", repo.root);
}
BENCHMARK(BM_HookBashDeniedCat20k)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
