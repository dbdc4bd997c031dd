// The run after a re-index killed once readers see its documents (its shard in place) and before
// it saved the repository's state. For each kind of run that can be killed there (a git
// fast-forward, one that only adds files, a reset to an older commit, a working tree, `sync`, the
// MCP server's refresh, a plain folder), the source is taken to each kind of next target (the
// killed run's own, the one it started from, a side branch of that, the working tree after a HEAD
// run and HEAD after a working-tree run) and the next run made: `search`, `span` and `stats` then
// answer as over a fresh index of that target, the run reports a change exactly when the killed
// run left other documents than the target's, and the run after it reports none.
//
// The kill is the project's own: the data folder is copied at the run's step "shard in place",
// which is what a run killed at its next write leaves (its lock aside: the next run takes over a
// dead holder's lock).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "app/mcp/server.h"
#include "app/test_process.h"
#include "index/shard_set.h"
#include "ingest/content_delta.h"
#include "query/engine.h"

namespace korvane::app {
namespace {

using testing::git;
using testing::ProcessResult;
using testing::run_in_process;
using testing::TempDir;
using testing::write_file;

using Files = std::map<std::string, std::string>;

// The history of the git repository: an older commit (tag "older"), the start (branch "main"),
// a fast-forward from it ("ff": one file edited, one removed, one added), one that only adds
// ("adds"), a side branch ("side"), and edits of the start's working tree.
const Files kOlder = {
    {"util/hash.go", "package util\n\n// Hash of nothing.\nfunc Hash() int { return 0 }\n"},
    {"util/crc.go", "package util\n\nfunc Crc() int { return 2 }\n"},
    {"main.go", "package main\n\nfunc main() { util.Hash() }\n"},
    {"old.go", "package old // older_only_marker\n"}};
const Files kStart = {{"util/hash.go",
                       "package util\n\n// Hash of the start.\nfunc Hash() int { return 1 } // "
                       "start_marker\n"},
                      {"util/crc.go", "package util\n\nfunc Crc() int { return 2 }\n"},
                      {"main.go", "package main\n\nfunc main() { util.Hash() }\n"},
                      {"keep.go", "package keep\n\nfunc Keep() {}\n"}};
const Files kFastForward = {
    {"util/hash.go", "package util\n\nfunc Hash() int { return 2 } // ff_marker\n"},
    {"main.go", "package main\n\nfunc main() { util.Hash() }\n"},
    {"keep.go", "package keep\n\nfunc Keep() {}\n"},
    {"new.go", "package added\n\nfunc Fresh() {} // ff_new_marker\n"}};
const Files kSide = {
    {"util/hash.go", "package util\n\n\n\nfunc Hash() int { return 3 } // side_marker\n"},
    {"util/crc.go", "package util\n\nfunc Crc() int { return 2 }\n"},
    {"main.go", "package main\n\nfunc main() { util.Hash() }\n"},
    {"keep.go", "package keep\n\nfunc Keep() {}\n"},
    {"side.go", "package side // side_marker_file\n"}};
const std::pair<std::string, std::string> kAdded = {
    "added.go", "package added\n\nfunc Added() {} // add_only_marker\n"};
// The working tree over the start: an edit, a removal and an untracked file.
const std::string kWorktreeEdit = "// wt_only_marker\n";
const std::pair<std::string, std::string> kUntracked = {"wt.go",
                                                        "package wt // wt_untracked_marker\n"};

// Every path some target has: the spans asked for.
const std::vector<std::string> kPaths = {"util/hash.go", "util/crc.go", "main.go",
                                         "old.go",       "keep.go",     "new.go",
                                         "added.go",     "side.go",     "wt.go"};

// Where the source is taken before a run.
enum class Target { kOlder, kStart, kFastForward, kAdds, kSide, kWorktree };

std::string target_name(Target t) {
  switch (t) {
    case Target::kOlder:
      return "the older commit";
    case Target::kStart:
      return "the start";
    case Target::kFastForward:
      return "the fast-forward";
    case Target::kAdds:
      return "the commit that only adds";
    case Target::kSide:
      return "the side branch";
    case Target::kWorktree:
      return "the working tree";
  }
  return "";
}

// How a run is made.
enum class Command { kReindex, kReindexAll, kWorktree, kSync, kMcpWorktree, kMcpHead };

std::string command_name(Command c) {
  switch (c) {
    case Command::kReindex:
      return "reindex";
    case Command::kReindexAll:
      return "reindex --all";
    case Command::kWorktree:
      return "reindex --worktree";
    case Command::kSync:
      return "sync";
    case Command::kMcpWorktree:
      return "the MCP refresh";
    case Command::kMcpHead:
      return "the MCP refresh of HEAD";
  }
  return "";
}

struct Next {
  Target target;
  Command command;
};

struct Kind {
  std::string_view name;
  bool plain = false;  // a plain folder: its targets are kStart, the killed one's and kSide
  Target killed_target;
  Command killed_command;
  std::vector<Next> next;
};

const std::vector<Kind> kKinds = {
    {"FastForward",
     false,
     Target::kFastForward,
     Command::kReindex,
     {{Target::kFastForward, Command::kReindex},
      {Target::kStart, Command::kReindex},
      {Target::kSide, Command::kReindex},
      {Target::kWorktree, Command::kWorktree}}},
    {"FastForwardThatOnlyAdds",
     false,
     Target::kAdds,
     Command::kReindex,
     {{Target::kAdds, Command::kReindex},
      {Target::kStart, Command::kReindex},
      {Target::kSide, Command::kReindex},
      {Target::kWorktree, Command::kWorktree}}},
    {"ResetToAnOlderCommit",
     false,
     Target::kOlder,
     Command::kReindex,
     {{Target::kOlder, Command::kReindexAll},
      {Target::kStart, Command::kReindexAll},
      {Target::kSide, Command::kReindexAll},
      {Target::kWorktree, Command::kWorktree}}},
    {"Worktree",
     false,
     Target::kWorktree,
     Command::kWorktree,
     {{Target::kWorktree, Command::kWorktree},
      {Target::kStart, Command::kReindex},
      {Target::kSide, Command::kReindex},
      {Target::kFastForward, Command::kReindex}}},
    {"Sync",
     false,
     Target::kFastForward,
     Command::kSync,
     {{Target::kFastForward, Command::kSync},
      {Target::kStart, Command::kSync},
      {Target::kSide, Command::kSync},
      {Target::kWorktree, Command::kWorktree}}},
    {"McpRefresh",
     false,
     Target::kWorktree,
     Command::kMcpWorktree,
     {{Target::kWorktree, Command::kMcpWorktree},
      {Target::kStart, Command::kReindex},
      {Target::kSide, Command::kMcpHead},
      {Target::kFastForward, Command::kSync}}},
    {"PlainFolder",
     true,
     Target::kFastForward,
     Command::kReindex,
     {{Target::kFastForward, Command::kReindex},
      {Target::kStart, Command::kReindex},
      {Target::kSide, Command::kSync}}},
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

// A copy of a data folder as a process killed now would leave it; lock files aside.
void snapshot(const std::string& from, const std::string& to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
  for (const auto& e : std::filesystem::directory_iterator(to + "/repos"))
    if (e.path().extension() == ".lock") std::filesystem::remove(e.path());
}

// The visible documents: "repo:path" -> content id.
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

std::vector<std::string> pending_records(const std::string& data) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(data + "/shards"))
    if (e.path().extension() == ".pending") out.push_back(e.path().filename().string());
  return out;
}

ProcessResult korvane(const std::string& data, std::vector<std::string> args) {
  args.insert(args.begin(), {"--data-dir", data});
  return run_in_process(args);
}

// What a user asks of the index, and what it answers: searches, a symbol, every path's span and
// the statistics of the documents (the shard count, and the sizes of the shards, tombstoned
// documents included, of index and cache aside: they tell how the documents lie in shards).
std::vector<std::string> answers(const std::string& data, const std::string& repo) {
  std::vector<std::string> out;
  auto ask = [&](std::vector<std::string> args) {
    std::string question;
    for (const std::string& a : args) question += a + " ";
    ProcessResult r = korvane(data, args);
    out.push_back(question + "-> " + std::to_string(r.status) + "\n" + r.out + r.err);
  };
  // Scores depend on how the documents lie in shards, and the order of equal scores with them:
  // hits are compared without their scores, in the order of their lines.
  for (const char* q : {"marker", "func", "return"}) {
    ProcessResult r = korvane(data, {"search", q});
    static const std::regex score(R"(^(\S+)\s+[0-9.]+\s+)");
    std::vector<std::string> hits;
    for (size_t at = 0; at < r.out.size();) {
      const size_t nl = r.out.find('\n', at);
      const std::string line = r.out.substr(at, nl == std::string::npos ? nl : nl - at);
      hits.push_back(std::regex_replace(line, score, "$1 "));
      at = nl == std::string::npos ? r.out.size() : nl + 1;
    }
    std::sort(hits.begin(), hits.end());
    std::string text;
    for (const std::string& h : hits) text += h + "\n";
    out.push_back(std::string("search ") + q + " -> " + std::to_string(r.status) + "\n" + text +
                  r.err);
  }
  ask({"symbol", "Hash"});
  for (const std::string& path : kPaths) ask({"span", repo + ":" + path, "1:10"});
  ProcessResult stats = korvane(data, {"stats"});
  std::string kept;
  for (const char* key : {"repos:", "  - ", "docs:"}) {
    for (size_t at = stats.out.find(key); at != std::string::npos;
         at = stats.out.find(key, at + 1)) {
      if (at != 0 && stats.out[at - 1] != '\n') continue;
      kept += stats.out.substr(at, stats.out.find('\n', at) - at) + "\n";
    }
  }
  out.push_back("stats -> " + std::to_string(stats.status) + "\n" + kept);
  return out;
}

// The documents a run reports as added and deleted, summed over the lines that report them.
std::pair<uint64_t, uint64_t> reported_change(const std::string& out) {
  uint64_t added = 0, deleted = 0;
  // `reindex`: "docs:    1 added, 2 deleted, 3 unchanged"; `sync`: "+1 -2"; the MCP refresh:
  // "r: +1 -2 =3 (…)".
  static const std::regex report(R"((\d+) added, (\d+) deleted|\+(\d+) -(\d+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), report); it != std::sregex_iterator();
       ++it) {
    const std::smatch& m = *it;
    added += std::stoull(m[1].matched ? m[1].str() : m[3].str());
    deleted += std::stoull(m[2].matched ? m[2].str() : m[4].str());
  }
  return {added, deleted};
}

class KilledReindex : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    ::setenv("KORVANE_NO_USAGE", "1", 1);
    src_ = tmp_ / (GetParam().plain ? "p" : "r");
    repo_ = GetParam().plain ? "p" : "r";
    if (GetParam().plain) {
      put_files(kStart);
    } else {
      build_history();
    }
    start_ = tmp_ / "start";
    ASSERT_EQ(korvane(start_, {"index", src_, "--name", repo_}).status, 0);
  }
  void TearDown() override {
    ingest::set_run_step_hook_for_testing(nullptr);
    ::unsetenv("KORVANE_NO_USAGE");
  }

  void run_git(std::vector<std::string> args) {
    ProcessResult r = git(src_, args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void commit(const std::string& message) {
    run_git({"add", "-A"});
    run_git({"commit", "-q", "-m", message});
  }
  // Makes the folder hold exactly `files` (a git checkout's .git aside).
  void put_files(const Files& files) {
    if (std::filesystem::exists(src_)) {
      for (const auto& e : std::filesystem::directory_iterator(src_))
        if (e.path().filename() != ".git") std::filesystem::remove_all(e.path());
    }
    for (const auto& [path, text] : files) write_file(src_ + "/" + path, text);
  }
  void build_history() {
    put_files(kOlder);
    run_git({"init", "-q", "-b", "main"});
    commit("older");
    run_git({"tag", "older"});
    put_files(kStart);
    commit("start");
    run_git({"checkout", "-q", "-b", "ff"});
    put_files(kFastForward);
    commit("fast-forward");
    run_git({"checkout", "-q", "-b", "adds", "main"});
    write_file(src_ + "/" + kAdded.first, kAdded.second);
    commit("adds");
    run_git({"checkout", "-q", "-b", "side", "main"});
    put_files(kSide);
    commit("side");
    run_git({"checkout", "-q", "main"});
  }

  // Takes the source to `t`.
  void go_to(Target t) {
    if (GetParam().plain) {
      Files files = t == Target::kStart ? kStart : t == Target::kSide ? kSide : kFastForward;
      put_files(files);
      return;
    }
    const char* ref = t == Target::kOlder         ? "older"
                      : t == Target::kFastForward ? "ff"
                      : t == Target::kAdds        ? "adds"
                      : t == Target::kSide        ? "side"
                                                  : "main";
    run_git({"checkout", "-q", "-f", ref});
    run_git({"clean", "-q", "-f", "-d"});
    if (t != Target::kWorktree) return;
    write_file(src_ + "/util/hash.go", kStart.at("util/hash.go") + kWorktreeEdit);
    std::filesystem::remove(src_ + "/util/crc.go");
    write_file(src_ + "/" + kUntracked.first, kUntracked.second);
  }

  // Makes a run of the kind `c` on `data`; its output.
  ProcessResult run(const std::string& data, Command c) {
    switch (c) {
      case Command::kReindex:
        return korvane(data, {"reindex", "--repo", repo_});
      case Command::kReindexAll:
        return korvane(data, {"reindex", "--all"});
      case Command::kWorktree:
        return korvane(data, {"reindex", "--repo", repo_, "--worktree"});
      case Command::kSync:
        return korvane(data, {"sync", "--no-embed"});
      case Command::kMcpWorktree:
      case Command::kMcpHead: {
        auto engine = query::Engine::open(data);
        if (!engine.ok()) return ProcessResult{1, "", engine.error().to_string()};
        mcp::McpServer server(std::move(*engine), nullptr, nullptr);
        server.with_current_repo(repo_);
        auto r =
            server.refresh_index(Json{{"repo", repo_}, {"worktree", c == Command::kMcpWorktree}},
                                 mcp::OutputFormat::kText);
        server.finish_background_work();
        if (!r.ok()) return ProcessResult{1, "", r.error().message};
        return ProcessResult{0, (*r)["content"][0]["text"].get<std::string>(), ""};
      }
    }
    return {};
  }

  // The answers of a fresh index of `t` (the source is there already).
  const std::vector<std::string>& fresh(Target t) {
    auto it = fresh_.find(t);
    if (it != fresh_.end()) return it->second;
    const std::string data = tmp_ / ("fresh-" + std::to_string(int(t)));
    EXPECT_EQ(korvane(data, {"index", src_, "--name", repo_}).status, 0);
    if (t == Target::kWorktree) {
      EXPECT_EQ(run(data, Command::kWorktree).status, 0);
    }
    fresh_visible_[t] = visible_docs(data);
    return fresh_[t] = answers(data, repo_);
  }

  TempDir tmp_;
  std::string src_, repo_, start_;
  std::map<Target, std::vector<std::string>> fresh_;
  std::map<Target, std::map<std::string, std::string>> fresh_visible_;
};

TEST_P(KilledReindex, TheNextRunLeavesWhatAFreshIndexOfItsTargetWould) {
  const Kind& kind = GetParam();
  // The run killed once its shard is in place.
  go_to(kind.killed_target);
  const std::string killed = tmp_ / "killed";
  ingest::set_run_step_hook_for_testing([&](std::string_view step) {
    if (step == "shard in place" && !std::filesystem::exists(killed)) snapshot(start_, killed);
  });
  ProcessResult uninterrupted = run(start_, kind.killed_command);
  ingest::set_run_step_hook_for_testing(nullptr);
  ASSERT_EQ(uninterrupted.status, 0) << uninterrupted.out << uninterrupted.err;
  ASSERT_TRUE(std::filesystem::exists(killed));
  EXPECT_EQ(answers(killed, repo_), fresh(kind.killed_target))
      << "a reader of the killed run's folder sees its target";

  int n = 0;
  for (const Next& next : kind.next) {
    SCOPED_TRACE("then " + command_name(next.command) + " of " + target_name(next.target));
    go_to(next.target);
    const std::vector<std::string>& want = fresh(next.target);
    const std::string data = tmp_ / ("next-" + std::to_string(++n));
    snapshot(killed, data);
    const bool differs = visible_docs(data) != fresh_visible_[next.target];

    ProcessResult r = run(data, next.command);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(answers(data, repo_), want);
    auto [added, deleted] = reported_change(r.out);
    EXPECT_EQ(added + deleted > 0, differs) << r.out;
    EXPECT_EQ(pending_records(data), std::vector<std::string>{});

    ProcessResult again = run(data, next.command);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(reported_change(again.out), (std::pair<uint64_t, uint64_t>{0, 0})) << again.out;
    EXPECT_EQ(visible_docs(data), fresh_visible_[next.target]);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, KilledReindex, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace korvane::app
