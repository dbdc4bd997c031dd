#include "app/index_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "app/index_stats.h"
#include "app/main/entry.h"
#include "app/test_process.h"
#include "ingest/content_delta.h"

namespace korvane::app {
namespace {

using testing::git;
using testing::korvane_bin;
using testing::make_git_repo;
using testing::run_process;
using testing::TempDir;
using testing::write_file;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(IndexCommandsTest, RepoNameFromPath) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/src/app/", "app"},      {"/src/app", "app"},    {"app", "app"},      {"./app", "app"},
      {"app/.", "app"},          {"a//b", "b"},          {".", std::nullopt}, {"./", std::nullopt},
      {"..", std::nullopt},      {"a/..", std::nullopt}, {"/", std::nullopt}, {"", std::nullopt},
      {"/x/\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(repo_name_from_path(c.path), c.want);
  }
}

TEST(IndexCommandsTest, RegisteredReposAndCasStatsOnMissingFolders) {
  TempDir d;
  auto none = registered_repos(d / "absent");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  CasCounts c = cas_stats(d / "absent");
  EXPECT_EQ(c.entries, 0u);
  EXPECT_EQ(c.bytes, 0u);
  EXPECT_FALSE(exists(d / "absent"));

  for (const char* f : {"b.json", "a.lock", "Z.json", ".x.json.tmp", "A.JSON", ".json"}) {
    write_file(d / (std::string("repos/") + f), "{}");
  }
  auto names = registered_repos(d.path());
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"Z", "b"}));
}

// The commands run through the built executable on a temporary repository and data folder.
class IndexCommandsE2E : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(make_git_repo(tmp_ / "alpha", {{"src/main.rs", "fn main() {\n    greet();\n}\n"},
                                               {"README.md", "# alpha\nhello world\n"}}));
    ASSERT_TRUE(make_git_repo(tmp_ / "beta", {{"lib.py", "def greet():\n    return 1\n"}}));
  }
};

TEST_F(IndexCommandsE2E, IndexCompactAndCasStats) {
  // cas-stats on a data folder that does not exist creates nothing.
  auto cas0 = exe({"cas-stats"});
  EXPECT_EQ(cas0.status, 0) << cas0.err;
  EXPECT_EQ(cas0.out, "cas entries: 0\ncas bytes:   0\n");
  EXPECT_FALSE(exists(data_));

  auto a = exe({"index", tmp_ / "alpha"}, /*check_leaks=*/true);
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_TRUE(RE2::FullMatch(a.out, RE2("repo 'alpha' @ [0-9a-f]{12}\n"
                                        "  docs:    2 added, 0 deleted, 0 unchanged\n"
                                        "  cas:     [0-9]+ hits, [0-9]+ misses\n"
                                        "  bytes:   [0-9]+ indexed\n"
                                        "  elapsed: [0-9]+ ms\n")))
      << a.out;
  EXPECT_EQ(a.err, "");

  auto b = korvane({"index", tmp_ / "beta/", "--name", "bee"});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out.rfind("repo 'bee' @ ", 0), 0u) << b.out;

  auto again = korvane({"index", tmp_ / "alpha"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            "error: repo 'alpha' is already registered; use korvane reindex --repo alpha\n");

  auto cas = korvane({"cas-stats"});
  EXPECT_EQ(cas.status, 0);
  EXPECT_TRUE(RE2::FullMatch(cas.out, RE2("cas entries: [1-9][0-9]*\ncas bytes:   [1-9][0-9]*\n")))
      << cas.out;

  auto keep = korvane({"compact"});
  EXPECT_EQ(keep.status, 0) << keep.err;
  EXPECT_EQ(keep.out,
            "nothing to compact (2 shards, max 4)\n"
            "vector segments: nothing to compact (0 segments, 0/0 tombstoned)\n");
  // A target of no shard is refused before the set is touched.
  auto zero = korvane({"compact", "--max-shards", "0"});
  EXPECT_EQ(zero.status, 2);
  EXPECT_EQ(zero.out, "");
  auto merged = exe({"compact", "--max-shards", "1"}, /*check_leaks=*/true);
  EXPECT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.out,
            "compacted: 2 -> 1 shards\n"
            "vector segments: nothing to compact (0 segments, 0/0 tombstoned)\n");
  auto after = korvane({"compact", "--max-shards", "1"});
  EXPECT_EQ(after.out,
            "nothing to compact (1 shards, max 1)\n"
            "vector segments: nothing to compact (0 segments, 0/0 tombstoned)\n");
}

TEST_F(IndexCommandsE2E, Reindex) {
  auto none = korvane({"reindex", "--all"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no registered repos\n");

  ASSERT_EQ(korvane({"index", tmp_ / "alpha"}).status, 0);
  ASSERT_EQ(korvane({"index", tmp_ / "beta"}).status, 0);

  // A committed change: one document replaced, one left alone.
  write_file(tmp_ / "alpha/README.md", "# alpha\nhello again\n");
  ASSERT_EQ(git(tmp_ / "alpha", {"commit", "-q", "-am", "second"}).status, 0);
  std::string head = git(tmp_ / "alpha", {"rev-parse", "HEAD"}).out.substr(0, 12);
  auto one = exe({"reindex", "--repo", "alpha"}, /*check_leaks=*/true);
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_TRUE(RE2::FullMatch(one.out, "repo 'alpha' @ " + head +
                                          "\n"
                                          "  docs:    1 added, 1 deleted, 1 unchanged\n"
                                          "  cas:     [0-9]+ hits, [0-9]+ misses\n"
                                          "  bytes:   [0-9]+ indexed\n"
                                          "  elapsed: [0-9]+ ms\n"))
      << one.out;

  // Every registered repository, in name order; nothing changed since.
  auto all = korvane({"reindex", "--all"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(RE2::FullMatch(all.out, "repo 'alpha' @ " + head +
                                          "\n  docs:    0 added, 0 deleted, 2 unchanged\n"
                                          "(?s:.*)repo 'beta' @ [0-9a-f]{12}\n"
                                          "  docs:    0 added, 0 deleted, 1 unchanged\n(?s:.*)"))
      << all.out;

  // The working tree: an uncommitted edit.
  write_file(tmp_ / "alpha/src/main.rs", "fn main() {\n    greet_all();\n}\n");
  auto wt = exe({"reindex", "--repo", "alpha", "--worktree"});
  EXPECT_EQ(wt.status, 0) << wt.err;
  EXPECT_EQ(
      wt.out.rfind("repo 'alpha' @ worktree\n  docs:    1 added, 1 deleted, 1 unchanged\n", 0), 0u)
      << wt.out;
  auto found = korvane({"search", "greet_all"});
  EXPECT_NE(found.out.find("alpha:src/main.rs:2:4"), std::string::npos) << found.out;

  auto unknown = korvane({"reindex", "--repo", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err.rfind("error: repo 'nope' is not registered", 0), 0u) << unknown.err;
}

// Two re-indexes of two repositories and a compact at once in one data folder. The other
// re-index and the compact sweep the shard folder's leftovers while the first run's shard waits
// for its name (synced, its deletions being recorded): each of the three finishes, both changes
// are found, and a temporary file that a run killed outright left is swept all the same.
TEST_F(IndexCommandsE2E, TwoRunsAndACompactAtOnceEachFinish) {
  ASSERT_EQ(korvane({"index", tmp_ / "alpha"}).status, 0);
  ASSERT_EQ(korvane({"index", tmp_ / "beta"}).status, 0);
  write_file(tmp_ / "alpha/src/main.rs", "fn main() {\n    greet_alpha_two();\n}\n");
  ASSERT_EQ(git(tmp_ / "alpha", {"commit", "-q", "-am", "second"}).status, 0);
  write_file(tmp_ / "beta/lib.py", "def greet_beta_two():\n    return 2\n");
  ASSERT_EQ(git(tmp_ / "beta", {"commit", "-q", "-am", "second"}).status, 0);

  // A run killed while its shard was being written: its temporary file stays, claimed by no one.
  const std::string killed = data_ + "/shards/shard-01J00000000000000000000000.vrsk.tmp";
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(killed.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) ::flock(fd, LOCK_EX);
    ::_exit(0);
  }
  int child_status = 0;
  ASSERT_EQ(::waitpid(child, &child_status, 0), child);
  ASSERT_TRUE(exists(killed));

  std::optional<int> other, compact;
  bool entered = false;
  ingest::set_run_step_hook_for_testing([&](std::string_view step) {
    if (step != "shard synced" || std::exchange(entered, true)) return;
    other = run_cli(std::vector<std::string>{"reindex", "--repo", "beta", "--data-dir", data_});
    compact =
        run_cli(std::vector<std::string>{"compact", "--max-shards", "1", "--data-dir", data_});
  });
  auto first = korvane({"reindex", "--repo", "alpha"});
  ingest::set_run_step_hook_for_testing(nullptr);
  EXPECT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(other && compact) << first.err;
  EXPECT_EQ(*other, 0) << first.err;
  EXPECT_EQ(*compact, 0) << first.err;

  EXPECT_FALSE(exists(killed));
  for (const auto& e : std::filesystem::directory_iterator(data_ + "/shards"))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  for (const auto& [word, where] :
       {std::pair<std::string, std::string>{"greet_alpha_two", "alpha:src/main.rs:2:"},
        {"greet_beta_two", "beta:lib.py:1:"}}) {
    SCOPED_TRACE(word);
    auto found = korvane({"search", word});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_NE(found.out.find(where), std::string::npos) << found.out;
  }
}

// A compaction killed right after it published, during a re-index, through the command line: a
// run of alpha has recorded its deletions, its shard not yet in place, when beta's run and then a
// `compact --max-shards 1` start, each in a process of its own under strace (the compaction killed
// at its first unlink, right after its compound shard took its name). Both wait for alpha's run,
// which holds the folder's publication lock from its shard's place to its last tombstone: the hook
// lets each go on as soon as strace shows its attempt at the lock failing (or once it ended), and
// the run then. Whatever order the two others then take, the text alpha's run deleted or replaced
// never comes back: `span` of the deleted file fails and a search of the replaced text finds
// nothing, also after `reindex --all` (which has nothing left to do) and another compaction.
TEST_F(IndexCommandsE2E, ACompactionKilledAfterPublishingDuringAReindexShowsNoReplacedText) {
  const std::string strace = "/usr/bin/strace";
  if (::access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  write_file(tmp_ / "alpha/src/main.rs", "fn main() {\n    greet_alpha_before();\n}\n");
  ASSERT_EQ(git(tmp_ / "alpha", {"commit", "-q", "-am", "before"}).status, 0);
  ASSERT_EQ(korvane({"index", tmp_ / "alpha"}).status, 0);
  ASSERT_EQ(korvane({"index", tmp_ / "beta"}).status, 0);
  write_file(tmp_ / "alpha/src/main.rs", "fn main() {\n    greet_alpha_after();\n}\n");
  std::filesystem::remove(tmp_ / "alpha/README.md");
  write_file(tmp_ / "alpha/src/added.rs", "pub fn added_alpha() {}\n");
  ASSERT_EQ(git(tmp_ / "alpha", {"add", "-A"}).status, 0);
  ASSERT_EQ(git(tmp_ / "alpha", {"commit", "-q", "-m", "after"}).status, 0);
  write_file(tmp_ / "beta/lib.py", "def greet_beta_after():\n    return 2\n");
  ASSERT_EQ(git(tmp_ / "beta", {"commit", "-q", "-am", "after"}).status, 0);

  // A command under strace, traced into a pipe: `waited` once its attempt at the publication
  // lock failed.
  struct Traced {
    std::string fifo;
    int trace = -1, ended = -1;  // the pipe's read end, an eventfd written at the end
    std::optional<testing::ProcessResult> result;
    std::thread thread;
    bool waited = false;
  };
  std::vector<std::unique_ptr<Traced>> others;
  auto start = [&](std::vector<std::string> args, const std::string& inject) {
    auto t = std::make_unique<Traced>();
    t->fifo = tmp_ / ("trace-" + std::to_string(others.size()));
    ASSERT_EQ(::mkfifo(t->fifo.c_str(), 0600), 0);
    // Read and written here too, so that it neither blocks an open nor ends while strace starts.
    t->trace = ::open(t->fifo.c_str(), O_RDWR | O_CLOEXEC);
    t->ended = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_TRUE(t->trace >= 0 && t->ended >= 0);
    std::vector<std::string> argv = {"-f", "-qq",   "-y",
                                     "-o", t->fifo, "--trace=flock,unlink,unlinkat"};
    if (!inject.empty()) argv.push_back(inject);
    argv.insert(argv.end(), {korvane_bin(), "--data-dir", data_});
    argv.insert(argv.end(), args.begin(), args.end());
    Traced* raw = t.get();
    t->thread = std::thread([raw, argv, &strace] {
      raw->result = run_process(
          strace, argv, {{"KORVANE_DATA_DIR", std::nullopt}, {"ASAN_OPTIONS", "detect_leaks=0"}});
      const uint64_t one = 1;
      EXPECT_EQ(::write(raw->ended, &one, sizeof one), ssize_t(sizeof one));
    });
    std::string lines;
    while (!t->waited) {
      struct pollfd fds[2] = {{t->trace, POLLIN, 0}, {t->ended, POLLIN, 0}};
      ASSERT_GT(::poll(fds, 2, -1), 0);
      if (fds[1].revents != 0) break;
      char buf[4096];
      const ssize_t n = ::read(t->trace, buf, sizeof buf);
      ASSERT_GT(n, 0);
      lines.append(buf, size_t(n));
      for (size_t nl; !t->waited && (nl = lines.find('\n')) != std::string::npos;) {
        const std::string line = lines.substr(0, nl);
        lines.erase(0, nl + 1);
        t->waited = line.find("publication.lock") != std::string::npos &&
                    line.find("EAGAIN") != std::string::npos;
      }
    }
    others.push_back(std::move(t));
  };
  ingest::set_run_step_hook_for_testing([&](std::string_view step) {
    if (step != "deletions recorded" || !others.empty()) return;
    start({"reindex", "--repo", "beta"}, "");
    start({"compact", "--max-shards", "1"}, "--inject=unlink,unlinkat:signal=KILL:when=1");
  });
  auto first = korvane({"reindex", "--repo", "alpha"});
  ingest::set_run_step_hook_for_testing(nullptr);
  for (auto& t : others) {
    if (t->thread.joinable()) t->thread.join();
    ::close(t->trace);
    ::close(t->ended);
  }
  EXPECT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(others.size(), 2u);
  EXPECT_TRUE(others[0]->waited && others[1]->waited);
  ASSERT_TRUE(others[0]->result && others[1]->result);
  EXPECT_EQ(others[0]->result->status, 0) << others[0]->result->err;
  EXPECT_EQ(others[1]->result->status, 128 + SIGKILL) << others[1]->result->err;

  auto answers_are_the_new_ones = [&](const std::string& when) {
    SCOPED_TRACE(when);
    auto deleted = korvane({"span", "alpha:README.md", "1:2"});
    EXPECT_NE(deleted.status, 0) << deleted.out;
    auto replaced = korvane({"search", "greet_alpha_before"});
    EXPECT_EQ(replaced.out.find("alpha:"), std::string::npos) << replaced.out;
    for (const auto& [word, where] :
         {std::pair<std::string, std::string>{"greet_alpha_after", "alpha:src/main.rs:2:"},
          {"added_alpha", "alpha:src/added.rs:1:"},
          {"greet_beta_after", "beta:lib.py:1:"}}) {
      auto found = korvane({"search", word});
      EXPECT_EQ(found.status, 0) << found.err;
      EXPECT_NE(found.out.find(where), std::string::npos) << word << "\n" << found.out;
    }
  };
  answers_are_the_new_ones("after the three");
  auto all = korvane({"reindex", "--all"});
  EXPECT_EQ(all.status, 0) << all.err;
  answers_are_the_new_ones("after reindex --all");
  ASSERT_EQ(korvane({"compact", "--max-shards", "1"}).status, 0);
  answers_are_the_new_ones("after another compact");
}

// Shard files that are gone (deleted by hand, lost with a disk) while the states still say the
// repositories are indexed: `reindex` writes their documents again and says so for a git HEAD,
// and the answers of symbol, search and stats are then those of an undamaged copy of the data
// folder after the same command. Git repositories at HEAD and from their working tree and a plain
// folder, losing one shard, the newer of a repository's two, or every shard.
TEST_F(IndexCommandsE2E, ReindexRebuildsWhatNoShardHolds) {
  ASSERT_TRUE(make_git_repo(tmp_ / "delta", {{"main.go", "package main\n\nfunc Greet() {}\n"}}));
  write_file(tmp_ / "gamma/notes.md", "# gamma\nhello gamma\n");
  write_file(tmp_ / "gamma/tool.py", "def greet_gamma():\n    return 'hello'\n");
  // Which shard files each step wrote.
  auto shards = [&] {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data_ + "/shards", ec))
      if (e.path().extension() == ".vrsk") out.insert(e.path().filename().string());
    return out;
  };
  std::map<std::string, std::vector<std::string>> written;
  auto step = [&](const std::string& label, const std::vector<std::string>& args) {
    std::set<std::string> before = shards();
    auto r = korvane(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& f : shards())
      if (before.count(f) == 0) written[label].push_back(f);
  };
  step("alpha", {"index", tmp_ / "alpha"});
  step("beta", {"index", tmp_ / "beta"});
  step("gamma", {"index", tmp_ / "gamma"});
  step("delta", {"index", tmp_ / "delta"});
  write_file(tmp_ / "delta/main.go", "package main\n\nfunc Greet() {}\n\nfunc GreetAll() {}\n");
  step("delta worktree", {"reindex", "--repo", "delta", "--worktree"});
  for (const char* label : {"alpha", "beta", "gamma", "delta", "delta worktree"})
    ASSERT_EQ(written[label].size(), 1u) << label;
  const std::string pristine = tmp_ / "pristine";
  std::filesystem::copy(data_, pristine, std::filesystem::copy_options::recursive);

  // What a user sees: lookups, searches, and the repositories and documents of stats. The byte
  // counts of stats take in tombstoned documents, which went with a lost shard as a merge drops
  // them, and its repositories come in shard order.
  auto answers = [&](const std::string& data) {
    data_ = data;
    std::string out;
    for (std::vector<std::string> q : {std::vector<std::string>{"symbol", "greet"},
                                       {"symbol", "Greet"},
                                       {"symbol", "GreetAll"},
                                       {"search", "hello"},
                                       {"search", "greet"}}) {
      auto r = korvane(q);
      out += "$ " + q[0] + " " + q[1] + " -> " + std::to_string(r.status) + "\n" + r.out;
    }
    auto stats = korvane({"stats"});
    std::vector<std::string> lines;
    std::istringstream in(stats.out);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("repos:") || line.starts_with("  - ") || line.starts_with("docs:"))
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    out += "$ stats -> " + std::to_string(stats.status) + "\n";
    for (const std::string& line : lines) out += line + "\n";
    return out;
  };
  struct Case {
    std::string_view name;
    std::vector<std::string> lose;  // labels of the shard files deleted
    std::vector<std::string> reindex;
    std::string said;  // in the damaged run's output
  };
  const Case cases[] = {
      {"git HEAD",
       {"alpha"},
       {"reindex", "--all"},
       "  docs:    2 added, 0 deleted, 0 unchanged\n"
       "  lost:    2 documents were in no shard (a shard file is gone); indexed again\n"},
      {"plain folder", {"gamma"}, {"reindex", "--all"}, "repo 'gamma' @ \n  docs:    2 added"},
      {"working tree, newer shard",
       {"delta worktree"},
       {"reindex", "--repo", "delta", "--worktree"},
       "repo 'delta' @ worktree\n  docs:    1 added"},
      {"working tree back to HEAD",
       {"delta worktree"},
       {"reindex", "--repo", "delta"},
       "repo 'delta' @ "},
      {"every shard",
       {"alpha", "beta", "gamma", "delta", "delta worktree"},
       {"reindex", "--all"},
       "  lost:    1 document was in no shard (a shard file is gone); indexed again\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string damaged = tmp_ / ("damaged-" + std::to_string(n));
    const std::string undamaged = tmp_ / ("undamaged-" + std::to_string(n++));
    std::filesystem::copy(pristine, damaged, std::filesystem::copy_options::recursive);
    std::filesystem::copy(pristine, undamaged, std::filesystem::copy_options::recursive);
    for (const std::string& label : c.lose)
      ASSERT_TRUE(std::filesystem::remove(damaged + "/shards/" + written[label].front()));
    data_ = undamaged;
    auto want = korvane(c.reindex);
    ASSERT_EQ(want.status, 0) << want.err;
    data_ = damaged;
    auto got = korvane(c.reindex);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.out.find(c.said), std::string::npos) << got.out;
    EXPECT_EQ(answers(damaged), answers(undamaged));
    // Mended: the same command again changes nothing.
    data_ = damaged;
    auto again = korvane(c.reindex);
    EXPECT_EQ(again.out.find(" added, 0 deleted, 0 unchanged"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("lost:"), std::string::npos) << again.out;
  }
}

// A repository whose lock another process holds is reported as skipped (not as unchanged), and a
// `reindex --all` goes on with the other repositories.
TEST_F(IndexCommandsE2E, ReindexSkipsABusyRepository) {
  ASSERT_EQ(korvane({"index", tmp_ / "alpha"}).status, 0);
  write_file(data_ + "/repos/alpha.lock", std::to_string(::getpid()));
  ingest::set_repo_lock_wait_for_testing(std::chrono::milliseconds(60));
  ::testing::internal::CaptureStdout();
  Status st = run_reindex(ReindexCmd{std::nullopt, /*all=*/true, /*worktree=*/true}, data_);
  std::string out = ::testing::internal::GetCapturedStdout();
  ingest::set_repo_lock_wait_for_testing(std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "another process is re-indexing repo 'alpha'; skipped");
  EXPECT_EQ(out, "repo 'alpha' skipped: another process is re-indexing it\n");
  EXPECT_TRUE(exists(data_ + "/repos/alpha.lock"));
}

// What the commands say about names that cannot be registered and state files that cannot be
// used: the rule, or the damaged file by name, with status 1 and nothing indexed.
TEST_F(IndexCommandsE2E, NamesAndDamagedStates) {
  ASSERT_EQ(korvane({"index", tmp_ / "alpha"}).status, 0);
  const std::string state = data_ + "/repos/alpha.json";
  std::string good;
  {
    std::ifstream in(state);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  write_file(data_ + "/repos/copy.json", good);
  write_file(data_ + "/repos/broken.json", good.substr(0, 30));
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string want_err;  // a prefix of standard error
  };
  const Case cases[] = {
      {"name of 300 bytes",
       {"index", tmp_ / "beta", "--name", std::string(300, 'n')},
       "error: invalid repository name \"" + std::string(300, 'n') +
           "\": a name must be at most 200 bytes long\n"},
      {"name with a line feed",
       {"index", tmp_ / "beta", "--name", "be\nta"},
       "error: invalid repository name \"be\\nta\": a name must not contain control characters\n"},
      {"name with a colon",
       {"index", tmp_ / "beta", "--name", "b:eta"},
       "error: invalid repository name \"b:eta\": a name must not contain ':'"},
      {"state copied under another name",
       {"reindex", "--repo", "copy"},
       "error: damaged state file " + data_ +
           "/repos/copy.json: it is for repository \"alpha\", not \"copy\" (to replace it, "
           "index the repository again: korvane index PATH --name copy)\n"},
      {"state cut short",
       {"reindex", "--repo", "broken"},
       "error: damaged state file " + data_ + "/repos/broken.json: "},
      {"state cut short, worktree",
       {"reindex", "--repo", "broken", "--worktree"},
       "error: damaged state file " + data_ + "/repos/broken.json: "},
      {"state cut short, impact --diff",
       {"impact", "--diff", "broken"},
       "error: damaged state file " + data_ + "/repos/broken.json: "},
      {"unknown name",
       {"reindex", "--repo", "nope"},
       "error: repo 'nope' is not registered (run korvane index PATH --name nope first): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = korvane(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.want_err, 0), 0u) << r.err;
  }
  // Nothing was indexed under the copy's name or the refused ones.
  auto stats = korvane({"stats"});
  EXPECT_EQ(stats.out.find("copy"), std::string::npos) << stats.out;
  EXPECT_FALSE(exists(data_ + "/repos/b:eta.json"));
}

// A damaged state file (alpha's cut short, and beta's state copied under the name "copy"):
// `reindex --all` brings the other repositories up to date and fails naming every damaged file,
// whose messages name `korvane index PATH --name NAME`; that command replaces the state and the
// documents indexed before, and `reindex --all` then succeeds.
TEST_F(IndexCommandsE2E, DamagedStateFileStopsNoOtherRepository) {
  ASSERT_EQ(korvane({"index", tmp_ / "alpha"}).status, 0);
  ASSERT_EQ(korvane({"index", tmp_ / "beta"}).status, 0);
  ASSERT_TRUE(make_git_repo(tmp_ / "gamma", {{"main.go", "package main\n"}}));
  ASSERT_EQ(korvane({"index", tmp_ / "gamma"}).status, 0);
  // alpha and gamma move on after their index.
  write_file(tmp_ / "alpha/README.md", "# alpha\nhello again\n");
  ASSERT_EQ(git(tmp_ / "alpha", {"commit", "-q", "-am", "second"}).status, 0);
  write_file(tmp_ / "gamma/more.go", "package main\n\nfunc more() {}\n");
  ASSERT_EQ(git(tmp_ / "gamma", {"add", "-A"}).status, 0);
  ASSERT_EQ(git(tmp_ / "gamma", {"commit", "-q", "-m", "second"}).status, 0);
  const std::string alpha_state = data_ + "/repos/alpha.json";
  const std::string copy_state = data_ + "/repos/copy.json";
  std::string good;
  {
    std::ifstream in(alpha_state);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  write_file(alpha_state, good.substr(0, 30));
  {
    std::ifstream in(data_ + "/repos/beta.json");
    write_file(copy_state, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  const std::string alpha_damage = "damaged state file " + alpha_state + ": ";
  const std::string alpha_command =
      " (to replace it, index the repository again: korvane index PATH --name alpha)";
  auto ends_with = [](const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
  };

  auto all = korvane({"reindex", "--all"});
  EXPECT_EQ(all.status, 1);
  EXPECT_TRUE(RE2::FullMatch(all.out,
                             "repo 'beta' @ [0-9a-f]{12}\n"
                             "  docs:    0 added, 0 deleted, 1 unchanged\n(?s:.*)"
                             "repo 'gamma' @ [0-9a-f]{12}\n"
                             "  docs:    1 added, 0 deleted, 1 unchanged\n(?s:.*)"))
      << all.out;
  EXPECT_EQ(all.err.rfind("error: 2 repos were not re-indexed: repo 'alpha': " + alpha_damage, 0),
            0u)
      << all.err;
  EXPECT_NE(all.err.find(alpha_command + "; repo 'copy': damaged state file " + copy_state +
                         ": it is for repository \"beta\", not \"copy\" (to replace it, index "
                         "the repository again: korvane index PATH --name copy)\n"),
            std::string::npos)
      << all.err;

  auto one = korvane({"reindex", "--repo", "alpha"});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.out, "");
  EXPECT_EQ(one.err.rfind("error: " + alpha_damage, 0), 0u) << one.err;
  EXPECT_TRUE(ends_with(one.err, alpha_command + "\n")) << one.err;

  // The command the message names.
  std::string head = git(tmp_ / "alpha", {"rev-parse", "HEAD"}).out.substr(0, 12);
  auto index = korvane({"index", tmp_ / "alpha", "--name", "alpha"});
  ASSERT_EQ(index.status, 0) << index.err;
  EXPECT_EQ(index.out.rfind("repo 'alpha' @ " + head + "\n  docs:    2 added, 0 deleted", 0), 0u)
      << index.out;
  // Only the new documents answer: the README as first indexed is gone.
  auto found = korvane({"search", "hello"});
  EXPECT_NE(found.out.find("hello again"), std::string::npos) << found.out;
  EXPECT_EQ(found.out.find("hello world"), std::string::npos) << found.out;
  auto stats = korvane({"stats"});
  EXPECT_TRUE(RE2::PartialMatch(stats.out, "docs: +5\n")) << stats.out;

  // Left alone, the other damaged file alone fails the run.
  auto still = korvane({"reindex", "--all"});
  EXPECT_EQ(still.status, 1);
  EXPECT_EQ(
      still.err.rfind(
          "error: repo 'copy' was not re-indexed: damaged state file " + copy_state + ": ", 0),
      0u)
      << still.err;
  ASSERT_EQ(::unlink(copy_state.c_str()), 0);
  auto mended = korvane({"reindex", "--all"});
  EXPECT_EQ(mended.status, 0) << mended.err;
  EXPECT_TRUE(RE2::PartialMatch(
      mended.out, "repo 'alpha' @ " + head + "\n  docs:    0 added, 0 deleted, 2 unchanged\n"))
      << mended.out;
}

TEST_F(IndexCommandsE2E, IndexErrors) {
  auto dot = korvane({"index", "."});
  EXPECT_EQ(dot.status, 1);
  EXPECT_EQ(dot.err, "error: cannot derive repo name from path; pass --name\n");
  EXPECT_FALSE(exists(data_));

  auto missing = korvane({"index", tmp_ / "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("error: ", 0), 0u);
  EXPECT_EQ(missing.err.find('\n'), missing.err.size() - 1) << missing.err;
}

}  // namespace
}  // namespace korvane::app
