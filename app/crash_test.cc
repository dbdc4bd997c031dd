// Crash behaviour of the writing commands: `index`, `reindex`, `compact`, `embed`, `embed --repo`
// and `compact --vectors` killed with SIGKILL
// at an fsync, rename or unlink they make (strace's fault injection stops the process right at
// the system call, before it takes effect). After every such crash the same command runs again
// and must complete at once (no lock of the dead process in its way), leave no temporary or lock
// file behind, and leave an index whose visible documents and statistics equal those of a run that
// was never interrupted; for the semantic commands, whose semantic and BM25 answers to a fixed
// list of queries equal those of the uninterrupted run.
//
// By default each command is killed at the few calls that separate what lies on disk in a
// different way (a shard written but not in place, a shard in place without its state, a lock
// left behind, a merge with one input removed); the semantic commands at every call they make.
// KORVANE_CRASH_POINTS=all kills the others at every
// fsync, rename and unlink it makes, one run each (a minute or more under the sanitizer).
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/embedder_selection.h"
#include "app/test_process.h"
#include "index/merge_lock.h"
#include "index/publication_lock.h"
#include "index/shard_set.h"
#include "query/engine.h"

namespace korvane::app {
namespace {

using testing::git;
using testing::korvane_bin;
using testing::make_git_repo;
using testing::ProcessResult;
using testing::run_in_process;
using testing::run_process;
using testing::TempDir;
using testing::write_file;

const char* const kStrace = "/usr/bin/strace";
const char* const kTracedCalls = "fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat";
// Writes in place (a shard's TOMBSTONES), traced for the commands that delete documents.
const char* const kInPlaceWrites = "pwrite64";

bool every_point() {
  const char* v = std::getenv("KORVANE_CRASH_POINTS");
  return v && std::string(v) == "all";
}

ProcessResult run_korvane(const std::string& data, std::vector<std::string> args) {
  args.insert(args.begin(), {"--data-dir", data});
  return run_in_process(args);
}

// A point strace can kill a run at: the `nth` call of `call` in one thread (strace counts each
// call of each thread on its own), with the file the call acts on, as an uninterrupted run made it.
struct CrashPoint {
  std::string call;
  int nth = 0;
  std::string target;
};

std::ostream& operator<<(std::ostream& os, const CrashPoint& p) {
  return os << p.call << " #" << p.nth << " (" << p.target << ")";
}

// The file a traced line acts on: the descriptor's path of fsync and pwrite64 ("fsync(3</a/b>)")
// or the first quoted path of rename and unlink.
std::string call_target(const std::string& line) {
  if (line.find(" fsync(") != std::string::npos || line.find(" fdatasync(") != std::string::npos ||
      line.find(" pwrite64(") != std::string::npos) {
    size_t lt = line.find('<');
    size_t gt = line.find('>', lt);
    return lt == std::string::npos || gt == std::string::npos ? ""
                                                              : line.substr(lt + 1, gt - lt - 1);
  }
  size_t q = line.find('"');
  size_t end = line.find('"', q + 1);
  return q == std::string::npos || end == std::string::npos ? "" : line.substr(q + 1, end - q - 1);
}

// The crash points of an uninterrupted run, in the order they were reached. A point is listed
// where the first thread reaches the n-th call of its kind, which is where strace kills.
std::vector<CrashPoint> parse_trace(std::istream& in) {
  std::vector<CrashPoint> out;
  std::map<std::pair<std::string, std::string>, int> per_thread;  // (tid, call) -> count
  std::map<std::string, int> reached;                             // call -> largest n reached
  for (std::string line; std::getline(in, line);) {
    // "TID name(args) = ret", the TID padded with spaces; resumed halves ("<... name resumed>")
    // are not counted.
    size_t sp = line.find(' ');
    size_t name = line.find_first_not_of(' ', sp);
    size_t open = line.find('(');
    if (sp == std::string::npos || open == std::string::npos || name >= open) continue;
    std::string tid = line.substr(0, sp);
    std::string call = line.substr(name, open - name);
    int n = ++per_thread[{tid, call}];
    if (n <= reached[call]) continue;
    reached[call] = n;
    out.push_back({call, n, call_target(line)});
  }
  return out;
}

// Where a run is killed by default: the first (or last) traced call of the kind `call` whose file
// matches `target`, and what lies on disk at that moment.
struct Chosen {
  std::string call;
  std::string target;  // shell pattern over the whole path (fnmatch)
  bool last = false;
  std::string why;
};

// The visible documents of a data folder: "repo:path" -> content id.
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
  ProcessResult r = run_korvane(data, {"stats"});
  std::string out;
  size_t at = r.out.find("docs:");
  if (at != std::string::npos) out = r.out.substr(0, r.out.find('\n', at));
  return out;
}

// Files that only a run in progress may leave: temporaries, locks (but the plane lock and the
// shard folder's publication and merge locks, whose files stay in place by design), unfinished
// publications and merges, and parked files.
std::vector<std::string> leftovers(const std::string& data) {
  std::vector<std::string> out;
  if (std::filesystem::exists(data + "/compact.lock")) out.push_back("/compact.lock");
  for (const char* sub : {"/shards", "/repos", "/vec", "/bm25", "/sem"}) {
    std::string dir = data + sub;
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (name == index::kPublicationLockName || name == index::kMergeLockName) continue;
      if (name.find(".tmp") != std::string::npos || name.ends_with(".lock") ||
          name.find(".stale") != std::string::npos || name.ends_with(".publish") ||
          name.ends_with(".pending") || name.ends_with(".merging")) {
        out.push_back(std::string(sub) + "/" + name);
      }
    }
  }
  return out;
}

const std::vector<Chosen> kIndexPoints = {
    {"fsync", "*/shards/shard-*.vrsk.tmp", false, "the shard written, not in place"},
    {"fsync", "*/repos/repo.json.tmp.*", false, "the shard in place, the state not saved"},
    {"unlink", "*/repos/repo.lock", false, "everything saved, the lock left behind"},
};

// A re-index that changes one file, removes one and adds one: its new shard, the record of its
// deletions, the shard's rename, its tombstones, its state, the record's removal.
const std::vector<Chosen> kReindexPoints = {
    {"fsync", "*/shards/shard-*.vrsk.tmp", false, "the shard written, not in place"},
    {"fsync", "*/shards/deletions-*.pending.tmp.*", false, "the deletions being recorded"},
    {"renameat2", "*/shards/shard-*.vrsk.tmp", false,
     "the deletions recorded, the shard not in place"},
    {"fsync", "*/shards", true, "the shard renamed into place, the folder not synced"},
    {"pwrite64", "*/shards/shard-*.vrsk", false, "the shard in place, no tombstone written"},
    {"fdatasync", "*/shards/shard-*.vrsk", true, "the last tombstone rewrite under way"},
    {"fsync", "*/repos/repo.json.tmp.*", false, "the tombstones written, the state not saved"},
    {"unlink", "*/shards/deletions-*.pending", false, "the state saved, the record left"},
    {"unlink", "*/repos/repo.lock", false, "everything saved, the lock left behind"},
};

// The same for a plain folder, whose state (its path, its time to the second) a run within the
// second of the first index leaves as it is: no state is written.
std::vector<Chosen> without_state(std::vector<Chosen> points) {
  std::erase_if(points, [](const Chosen& c) { return c.target.starts_with("*/repos/repo.json"); });
  return points;
}

// A compaction after a re-index killed with its shard in place and none of its tombstones
// written: the record's anchor is the newest input, which goes first.
const std::vector<Chosen> kCompactAfterKilledReindexPoints = {
    {"renameat2", "*/shards/shard-*.vrsk.tmp", false, "the merged shard's rename"},
    {"pwrite64", "*/shards/shard-*.vrsk", false, "the first tombstone write of the merge"},
    {"unlink", "*/shards/shard-*.vrsk", false, "no input removed"},
    {"unlink", "*/shards/shard-*.vrsk", true, "the record's anchor removed, an older input not"},
    {"fsync", "*/shards", true, "every input removed, the folder not synced"},
};

const std::vector<Chosen> kCompactPoints = {
    {"fsync", "*/shards/shard-*.vrsk.tmp", false, "the merged shard written, not in place"},
    {"fsync", "*/shards", false, "the merge recorded, its shard not in place"},
    {"unlink", "*/shards/shard-*.vrsk", false, "the merged shard in place beside all its inputs"},
    {"unlink", "*/shards/shard-*.vrsk", true, "one input removed, the other not yet"},
};

// The semantic and BM25 answers of a data folder to a fixed list of queries, one line a hit.
std::vector<std::string> semantic_answers(const std::string& data,
                                          const std::optional<std::string>& embedder_name) {
  std::vector<std::string> out;
  auto engine = query::Engine::open(data);
  auto embedder = select_embedder(embedder_name, data);
  if (!engine.ok() || !embedder.ok()) {
    ADD_FAILURE() << "cannot open " << data;
    return out;
  }
  auto line = [](std::string_view leg, std::string_view q, const SearchHit& h) {
    return std::string(leg) + " " + std::string(q) + ": " + h.repo + ":" + h.path + ":" +
           std::to_string(h.line) + " " + std::to_string(h.score);
  };
  for (std::string_view q : {"helper", "main function", "other helper call", "demo"}) {
    auto sem = (*engine)->search_semantic_in(q, 40, **embedder, std::nullopt);
    auto bm = (*engine)->search_bm25_in(q, 40, (*embedder)->model_id(), std::nullopt);
    EXPECT_TRUE(sem.ok() && bm.ok()) << q;
    if (sem.ok()) {
      for (const SearchHit& h : *sem) out.push_back(line("semantic", q, h));
    }
    if (bm.ok()) {
      for (const SearchHit& h : *bm) out.push_back(line("bm25", q, h));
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

  // A second commit: one file changed, one removed, one added (the files alone in a plain
  // folder).
  void commit_change() {
    write_file(repo_ + "/src/lib.rs", "pub fn helper() {\n    other();\n}\n");
    std::filesystem::remove(repo_ + "/README.md");
    write_file(repo_ + "/src/other.rs", "pub fn other() {}\n");
    if (!std::filesystem::exists(repo_ + "/.git")) return;  // a plain folder
    ASSERT_EQ(git(repo_, {"add", "-A"}).status, 0);
    ASSERT_EQ(git(repo_, {"commit", "-q", "-m", "second"}).status, 0);
  }

  // A fresh copy of `start` (an empty folder when empty).
  std::string copy_of(const std::string& start) {
    std::string data = tmp_ / ("run-" + std::to_string(++runs_));
    if (!start.empty())
      std::filesystem::copy(start, data, std::filesystem::copy_options::recursive);
    return data;
  }

  // `args` under strace: traced into `trace` when it is given, killed at `kill` when that is.
  // With `in_place`, writes in place are traced too.
  ProcessResult traced(const std::string& data, const std::vector<std::string>& args,
                       const std::string& trace, const CrashPoint* kill, bool in_place = false) {
    std::vector<std::string> argv = {"-f", "-qq", "-y", "-o", trace.empty() ? "/dev/null" : trace};
    if (kill) {
      argv.push_back("--inject=" + kill->call + ":signal=KILL:when=" + std::to_string(kill->nth));
    } else {
      argv.push_back(std::string("--trace=") + kTracedCalls +
                     (in_place ? std::string(",") + kInPlaceWrites : std::string()));
    }
    argv.insert(argv.end(), {korvane_bin(), "--data-dir", data});
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(kStrace, argv,
                       {{"KORVANE_DATA_DIR", std::nullopt}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  }

  // The crash points of an uninterrupted run traced into `trace`: every one with
  // KORVANE_CRASH_POINTS=all, else the `chosen` ones (each must be found).
  std::vector<CrashPoint> crash_points(const std::string& trace,
                                       const std::vector<Chosen>& chosen) {
    std::ifstream in(trace);
    std::vector<CrashPoint> all = parse_trace(in);
    if (every_point()) return all;
    std::vector<CrashPoint> out;
    for (const Chosen& c : chosen) {
      const CrashPoint* found = nullptr;
      for (const CrashPoint& p : all) {
        if (p.call != c.call || ::fnmatch(c.target.c_str(), p.target.c_str(), 0) != 0) continue;
        found = &p;
        if (!c.last) break;
      }
      if (!found) {
        ADD_FAILURE() << "no " << c.call << " of " << c.target << " (" << c.why << ") in the trace";
        continue;
      }
      out.push_back(*found);
    }
    return out;
  }

  // Kill `args` run on a copy of `start` at each crash point, run the command again (a re-index
  // once the first index got as far as saving the state), and compare with `want`. With
  // `finish`, that command follows the command (the killed one's repeat, and the uninterrupted
  // one) before the comparison.
  void crash_at(const std::string& start, const std::vector<std::string>& args,
                const std::vector<Chosen>& chosen, const std::vector<std::string>& finish = {}) {
    // The uninterrupted run gives the answer to compare with and the calls it makes.
    std::string clean = copy_of(start);
    std::string trace = tmp_ / "trace";
    const bool in_place = std::any_of(chosen.begin(), chosen.end(),
                                      [](const Chosen& c) { return c.call == kInPlaceWrites; });
    ProcessResult r = traced(clean, args, trace, nullptr, in_place);
    ASSERT_EQ(r.status, 0) << r.err;
    if (!finish.empty()) {
      ASSERT_EQ(run_korvane(clean, finish).status, 0);
    }
    // Killed anywhere, a run leaves the documents as they were before it or as it leaves them.
    const std::map<std::string, std::string> before =
        start.empty() ? std::map<std::string, std::string>{} : visible_docs(start);
    const std::map<std::string, std::string> want = visible_docs(clean);
    const std::string want_stats = stats_docs(clean);
    ASSERT_FALSE(want.empty());
    const bool semantic = chosen.empty();
    std::vector<std::string> want_answers;
    if (semantic) {
      want_answers = semantic_answers(clean, embedder_);
      ASSERT_FALSE(want_answers.empty());
    }
    std::vector<CrashPoint> points;
    if (semantic) {
      std::ifstream in(trace);
      points = parse_trace(in);
    } else {
      points = crash_points(trace, chosen);
    }
    for (const CrashPoint& point : points) {
      SCOPED_TRACE(::testing::PrintToString(point));
      std::string data = copy_of(start);
      ProcessResult killed = traced(data, args, "", &point);
      if (killed.status != 128 + SIGKILL) {
        // Threads may reach their calls in another order than in the traced run; a run that is
        // not killed must simply succeed.
        EXPECT_TRUE(every_point() || semantic)
            << "not killed: " << killed.status << " " << killed.err;
        EXPECT_EQ(killed.status, 0) << killed.err;
      } else {
        const std::map<std::string, std::string> now = visible_docs(data);
        EXPECT_TRUE(now == before || now == want)
            << "a reader of the killed run's folder sees " << ::testing::PrintToString(now);
        std::vector<std::string> next = args;
        if (args[0] == "index" && std::filesystem::exists(data + "/repos/repo.json"))
          next = {"reindex", "--repo", "repo"};
        ProcessResult again = run_korvane(data, next);
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_EQ(again.err.find("skipped"), std::string::npos) << again.err;
        EXPECT_EQ(again.out.find("skipped"), std::string::npos) << again.out;
      }
      if (!finish.empty()) {
        ProcessResult finished = run_korvane(data, finish);
        EXPECT_EQ(finished.status, 0) << finished.out << finished.err;
      }
      EXPECT_EQ(leftovers(data), std::vector<std::string>{});
      EXPECT_EQ(visible_docs(data), want);
      EXPECT_EQ(stats_docs(data), want_stats);
      if (semantic) {
        EXPECT_EQ(semantic_answers(data, embedder_), want_answers);
      }
      std::filesystem::remove_all(data);
    }
  }

  TempDir tmp_;
  std::string repo_;
  int runs_ = 0;
  std::optional<std::string> embedder_;  // of the semantic commands and their answers
};

// strace pads thread ids shorter than five digits; calls resumed on another line count once; a
// call is a crash point where the first thread reaches its n-th call of that name.
TEST(CrashTrace, PointsOfATrace) {
  std::istringstream trace(
      "812   rename(\"/d/cas/.put-1\", \"/d/cas/ab\") = 0\n"
      "812   rename(\"/d/cas/.put-2\", \"/d/cas/cd\") = 0\n"
      "12345 fsync(3</d/shards/shard-1.vrsk.tmp> <unfinished ...>\n"
      "812   <... fsync resumed>) = 0\n"
      "12345 rename(\"/d/repos/r.json.tmp.1\", \"/d/repos/r.json\") = 0\n"
      "12345 rename(\"/d/repos/r.json.tmp.2\", \"/d/repos/r.json\") = 0\n"
      "12345 rename(\"/d/repos/r.json.tmp.3\", \"/d/repos/r.json\") = 0\n"
      "12345 unlink(\"/d/repos/r.lock\") = 0\n");
  std::vector<std::string> got;
  for (const CrashPoint& p : parse_trace(trace)) got.push_back(::testing::PrintToString(p));
  EXPECT_EQ(got, (std::vector<std::string>{"rename #1 (/d/cas/.put-1)", "rename #2 (/d/cas/.put-2)",
                                           "fsync #1 (/d/shards/shard-1.vrsk.tmp)",
                                           "rename #3 (/d/repos/r.json.tmp.3)",
                                           "unlink #1 (/d/repos/r.lock)"}));
}

TEST_F(CrashTest, IndexKilledWhileWriting) {
  crash_at("", {"index", repo_, "--name", "repo"}, kIndexPoints);
}

TEST_F(CrashTest, ReindexKilledWhileWriting) {
  std::string before = tmp_ / "before";
  ASSERT_EQ(run_korvane(before, {"index", repo_, "--name", "repo"}).status, 0);
  commit_change();
  crash_at(before, {"reindex", "--repo", "repo"}, kReindexPoints);
}

TEST_F(CrashTest, PlainFolderReindexKilledWhileWriting) {
  std::filesystem::remove_all(repo_ + "/.git");
  std::string before = tmp_ / "before";
  ASSERT_EQ(run_korvane(before, {"index", repo_, "--name", "repo"}).status, 0);
  commit_change();
  crash_at(before, {"reindex", "--repo", "repo"}, without_state(kReindexPoints));
}

// A repository embedded once, then changed (one file edited, one removed, one added) and
// re-indexed: `embed` replaces the planes, `embed --repo` adds a pair and retires old rows, and
// `compact --vectors` merges the two pairs an incremental run leaves. The embedding commands use
// the hash embedder, whose vectors depend on the text alone: the random-indexing model learns
// from what it embeds, and a run killed after saving it would embed with another model than the
// run it is compared with. Compaction copies vectors, so it runs on the default model's planes.
class SemanticCrashTest : public CrashTest {
 protected:
  void prepare(const std::vector<std::string>& embed_args) {
    before_ = tmp_ / "before";
    ASSERT_EQ(run_korvane(before_, {"index", repo_, "--name", "repo"}).status, 0);
    ProcessResult embedded = run_korvane(before_, with_embedder(embed_args));
    ASSERT_EQ(embedded.status, 0) << embedded.err;
    commit_change();
    ASSERT_EQ(run_korvane(before_, {"reindex", "--repo", "repo"}).status, 0);
  }
  std::vector<std::string> with_embedder(std::vector<std::string> args) {
    if (embedder_) args.insert(args.end(), {"--embedder", *embedder_});
    return args;
  }
  std::string before_;
};

TEST_F(SemanticCrashTest, EmbedKilledWhileWriting) {
  embedder_ = "hash";
  prepare({"embed"});
  crash_at(before_, with_embedder({"embed"}), {});
}

TEST_F(SemanticCrashTest, EmbedRepoKilledWhileWriting) {
  embedder_ = "hash";
  prepare({"embed"});
  crash_at(before_, with_embedder({"embed", "--repo", "repo"}), {});
}

// With the random-indexing model: its model file and seen-list are published together and
// before the segments, so a run killed at any call embeds again with the model it saved and
// learns no text twice, nor leaves one unlearned.
TEST_F(SemanticCrashTest, EmbedWithTheLearningModelKilledWhileWriting) {
  prepare({"embed"});
  crash_at(before_, {"embed"}, {});
}

TEST_F(SemanticCrashTest, EmbedRepoWithTheLearningModelKilledWhileWriting) {
  prepare({"embed"});
  crash_at(before_, {"embed", "--repo", "repo"}, {});
}

TEST_F(SemanticCrashTest, CompactVectorsKilledWhileWriting) {
  prepare({"embed"});
  ProcessResult embedded = run_korvane(before_, {"embed", "--repo", "repo"});
  ASSERT_EQ(embedded.status, 0) << embedded.err;
  crash_at(before_, {"compact", "--vectors"}, {});
}

TEST_F(CrashTest, CompactKilledWhileWriting) {
  std::string before = tmp_ / "before";
  ASSERT_EQ(run_korvane(before, {"index", repo_, "--name", "repo"}).status, 0);
  commit_change();
  ASSERT_EQ(run_korvane(before, {"reindex", "--repo", "repo"}).status, 0);
  ASSERT_EQ(visible_docs(before).size(), 3u);
  crash_at(before, {"compact", "--max-shards", "1"}, kCompactPoints);
}

// The re-index is killed at its first tombstone write, leaving its shard and the record of its
// deletions in place; a compaction killed anywhere after that answers as before it began, as
// does the whole compaction that follows it, and the next re-index finishes the record.
TEST_F(CrashTest, CompactAfterAKilledReindexKilledWhileWriting) {
  std::string before = tmp_ / "before";
  ASSERT_EQ(run_korvane(before, {"index", repo_, "--name", "repo"}).status, 0);
  commit_change();
  std::string clean = copy_of(before);
  ASSERT_EQ(
      traced(clean, {"reindex", "--repo", "repo"}, tmp_ / "reindex-trace", nullptr, true).status,
      0);
  std::ifstream in(tmp_ / "reindex-trace");
  const std::vector<CrashPoint> all = parse_trace(in);
  auto first_tombstone = std::find_if(all.begin(), all.end(), [](const CrashPoint& p) {
    return p.call == kInPlaceWrites && ::fnmatch("*/shards/shard-*.vrsk", p.target.c_str(), 0) == 0;
  });
  ASSERT_NE(first_tombstone, all.end());
  ASSERT_EQ(traced(before, {"reindex", "--repo", "repo"}, "", &*first_tombstone).status,
            128 + SIGKILL);
  ASSERT_EQ(visible_docs(before), visible_docs(clean));
  crash_at(before, {"compact", "--max-shards", "1"}, kCompactAfterKilledReindexPoints,
           {"reindex", "--repo", "repo"});
}

}  // namespace
}  // namespace korvane::app
