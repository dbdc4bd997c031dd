// Crash behaviour of the writing commands: `index`, `reindex` and `compact` killed with SIGKILL
// at each fsync, rename and unlink they make (strace's fault injection stops the process right at
// the system call). After every such crash the same command runs again and must complete at once
// (no lock of the dead process in its way), leave no temporary or lock file behind, and leave an
// index whose visible documents and statistics equal those of a run that was never interrupted.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/test_process.h"
#include "index/shard_set.h"

namespace korvane::app {
namespace {

using testing::git;
using testing::korvane_bin;
using testing::make_git_repo;
using testing::ProcessResult;
using testing::run_process;
using testing::TempDir;
using testing::write_file;

const char* const kStrace = "/usr/bin/strace";

// The system calls a crash is injected at, one group per pass.
const char* const kSyscalls[] = {"fsync,fdatasync", "rename,renameat,renameat2", "unlink,unlinkat"};

ProcessResult run_korvane(const std::string& data, std::vector<std::string> args,
                          const std::string& inject = "") {
  args.insert(args.begin(), {"--data-dir", data});
  std::map<std::string, std::optional<std::string>> env = {{"KORVANE_DATA_DIR", std::nullopt},
                                                           {"ASAN_OPTIONS", "detect_leaks=0"}};
  if (inject.empty()) return run_process(korvane_bin(), args, env);
  std::vector<std::string> traced = {"-f",         "-qq", "-o", "/dev/null", "--inject=" + inject,
                                     korvane_bin()};
  traced.insert(traced.end(), args.begin(), args.end());
  return run_process(kStrace, traced, env);
}

// The visible documents of a data folder: "repo:path" -> content id, and the document count and
// repositories of `stats`.
std::map<std::string, std::string> visible_docs(const std::string& data) {
  std::map<std::string, std::string> out;
  auto set = index::ShardSet::open_dir(data + "/shards");
  if (!set.ok()) {
    ADD_FAILURE() << set.error().to_string();
    return out;
  }
  for (const index::VisibleDoc& d : set->cache().docs) {
    std::string repo(set->shard(d.shard).repo_name(d.meta.repo_id).value_or("?"));
    out[repo + ":" + std::string(d.meta.path)] = d.meta.blob.hex();
  }
  return out;
}

std::string stats_docs(const std::string& data) {
  ProcessResult r = testing::run_in_process({"--data-dir", data, "stats"});
  std::string out;
  size_t at = r.out.find("docs:");
  if (at != std::string::npos) out = r.out.substr(0, r.out.find('\n', at));
  return out;
}

// Files that only a run in progress may leave: temporaries and locks.
std::vector<std::string> leftovers(const std::string& data) {
  std::vector<std::string> out;
  for (const char* sub : {"/shards", "/repos"}) {
    std::string dir = data + sub;
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (name.find(".tmp") != std::string::npos || name.ends_with(".lock") ||
          name.ends_with(".stale")) {
        out.push_back(std::string(sub) + "/" + name);
      }
    }
  }
  return out;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    repo_ = tmp_ / "repo";
    ASSERT_TRUE(make_git_repo(repo_, {{"src/main.rs", "fn main() {\n    helper();\n}\n"},
                                      {"src/lib.rs", "pub fn helper() {}\n"},
                                      {"README.md", "# demo\n"}}));
  }

  // A second commit: one file changed, one removed, one added.
  void commit_change() {
    write_file(repo_ + "/src/lib.rs", "pub fn helper() {\n    other();\n}\n");
    std::filesystem::remove(repo_ + "/README.md");
    write_file(repo_ + "/src/other.rs", "pub fn other() {}\n");
    ASSERT_EQ(git(repo_, {"add", "-A"}).status, 0);
    ASSERT_EQ(git(repo_, {"commit", "-q", "-m", "second"}).status, 0);
  }

  // How often an uninterrupted run of `args` on a copy of `start` makes each group of calls.
  std::vector<int> count_calls(const std::string& start, const std::vector<std::string>& args) {
    std::string data = tmp_ / "count";
    std::string trace = tmp_ / "trace";
    if (!start.empty())
      std::filesystem::copy(start, data, std::filesystem::copy_options::recursive);
    std::vector<std::string> traced = {
        "-f",          "-qq",
        "-o",          trace,
        "-e",          "trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat",
        korvane_bin(), "--data-dir",
        data};
    traced.insert(traced.end(), args.begin(), args.end());
    ProcessResult r = run_process(kStrace, traced, {{"ASAN_OPTIONS", "detect_leaks=0"}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(trace);
    std::vector<int> counts(std::size(kSyscalls), 0);
    for (std::string line; std::getline(in, line);) {
      // "PID name(args) = ret"; resumed halves ("<... name resumed>") are not counted.
      size_t open = line.find('(');
      size_t sp = line.find(' ');
      if (open == std::string::npos || sp == std::string::npos || sp > open) continue;
      std::string name = line.substr(sp + 1, open - sp - 1);
      for (size_t g = 0; g < std::size(kSyscalls); ++g) {
        std::string group = std::string(",") + kSyscalls[g] + ",";
        if (group.find("," + name + ",") != std::string::npos) ++counts[g];
      }
    }
    std::filesystem::remove_all(data);
    return counts;
  }

  // For every injection point of `args` run on a copy of `start` (an empty folder when empty):
  // kill the run there, run the command again (a re-index once the first index got as far as
  // saving the state), and compare with `want`. Returns the number of crashes injected.
  int crash_everywhere(const std::string& start, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& want,
                       const std::string& want_stats) {
    std::vector<int> counts = count_calls(start, args);
    int crashes = 0;
    for (size_t g = 0; g < std::size(kSyscalls); ++g) {
      for (int n = 1; n <= counts[g]; ++n) {
        SCOPED_TRACE(std::string(kSyscalls[g]) + " #" + std::to_string(n));
        std::string data = tmp_ / ("run-" + std::to_string(++runs_));
        if (!start.empty())
          std::filesystem::copy(start, data, std::filesystem::copy_options::recursive);
        ProcessResult killed = run_korvane(
            data, args, std::string(kSyscalls[g]) + ":signal=KILL:when=" + std::to_string(n));
        // The count is per thread: calls spread over threads may never reach the n-th in one.
        if (killed.status != 128 + SIGKILL) {
          EXPECT_EQ(killed.status, 0) << killed.err;
          std::filesystem::remove_all(data);
          continue;
        }
        ++crashes;
        std::vector<std::string> next = args;
        if (args[0] == "index" && std::filesystem::exists(data + "/repos/repo.json"))
          next = {"reindex", "--repo", "repo"};
        ProcessResult again = run_korvane(data, next);
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_EQ(leftovers(data), std::vector<std::string>{});
        EXPECT_EQ(visible_docs(data), want);
        EXPECT_EQ(stats_docs(data), want_stats);
        std::filesystem::remove_all(data);
      }
    }
    return crashes;
  }

  TempDir tmp_;
  std::string repo_;
  int runs_ = 0;
};

TEST_F(CrashTest, IndexKilledAtEveryWrite) {
  std::string clean = tmp_ / "clean";
  ASSERT_EQ(run_korvane(clean, {"index", repo_, "--name", "repo"}).status, 0);
  EXPECT_GT(crash_everywhere("", {"index", repo_, "--name", "repo"}, visible_docs(clean),
                             stats_docs(clean)),
            0);
}

TEST_F(CrashTest, ReindexKilledAtEveryWrite) {
  std::string before = tmp_ / "before";
  ASSERT_EQ(run_korvane(before, {"index", repo_, "--name", "repo"}).status, 0);
  commit_change();
  std::string clean = tmp_ / "clean";
  ASSERT_EQ(run_korvane(clean, {"index", repo_, "--name", "repo"}).status, 0);
  EXPECT_GT(crash_everywhere(before, {"reindex", "--repo", "repo"}, visible_docs(clean),
                             stats_docs(clean)),
            0);
}

TEST_F(CrashTest, CompactKilledAtEveryWrite) {
  std::string before = tmp_ / "before";
  ASSERT_EQ(run_korvane(before, {"index", repo_, "--name", "repo"}).status, 0);
  commit_change();
  ASSERT_EQ(run_korvane(before, {"reindex", "--repo", "repo"}).status, 0);
  std::map<std::string, std::string> want = visible_docs(before);
  ASSERT_EQ(want.size(), 3u);
  EXPECT_GT(crash_everywhere(before, {"compact", "--max-shards", "1"}, want, stats_docs(before)),
            0);
}

}  // namespace
}  // namespace korvane::app
