// The set-up of the tests of re-indexes stopped between their writes (reindex_interrupted_test.cc)
// and of re-indexes and merges of one folder at once (reindex_publication_test.cc): a repository
// "z" indexed in two shards, and a change for the run under test, for each way a run reaches its
// documents.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "index/merge_testing.h"
#include "index/pending_deletions.h"
#include "index/shard.h"
#include "index/shard_set.h"
#include "index/shard_set_testing.h"
#include "ingest/content_delta.h"
#include "ingest/index_repo.h"
#include "ingest/reindex.h"
#include "ingest/repo_state.h"
#include "ingest/test_support.h"
#include "ingest/worktree.h"

namespace korvane::ingest::testing {

using Docs = std::map<std::string, std::string>;

inline const Docs kBefore = {{"a.go", "package a\n"},
                             {"cmd/x/main.go", "package main\n\nfunc main() { two() }\n"},
                             {"keep.go", "package keep\n"}};
inline const Docs kAfter = {{"a.go", "package a\n\n// MARKER-7f3e\n"},
                            {"keep.go", "package keep\n"},
                            {"new.go", "package added\n"}};
inline const Docs kAfterDeletions = {{"keep.go", "package keep\n"}};

// How the run under test reaches its documents.
enum class Kind {
  kFastForward,  // git: HEAD descends from the saved commit
  kFull,         // git: the saved commit is unknown, every document is replaced
  kBackToHead,   // git: the documents came from the working tree, HEAD is taken by content
  kWorktree,     // git: the working tree by content
  kPlain,        // a folder without git
  kDeletesOnly,  // git fast-forward that only deletes: no new shard
};

// Every kind, in the order of the tests' names.
inline const std::vector<Kind> kKinds = {Kind::kFastForward, Kind::kFull,  Kind::kBackToHead,
                                         Kind::kWorktree,    Kind::kPlain, Kind::kDeletesOnly};

inline std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::kFastForward:
      return "FastForward";
    case Kind::kFull:
      return "Full";
    case Kind::kBackToHead:
      return "BackToHead";
    case Kind::kWorktree:
      return "Worktree";
    case Kind::kPlain:
      return "PlainFolder";
    case Kind::kDeletesOnly:
      return "DeletesOnly";
  }
  return "";
}

inline std::vector<std::string> pending_records(const std::string& data) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(data + "/shards"))
    if (e.path().filename().string().find(".pending") != std::string::npos)
      out.push_back(e.path().filename().string());
  return out;
}

// A copy of a data folder as a process killed now would leave it; the lock file aside.
inline void snapshot(const std::string& from, const std::string& to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
  for (const auto& e : std::filesystem::directory_iterator(to + "/repos"))
    if (e.path().extension() == ".lock") std::filesystem::remove(e.path());
}

class InterruptedReindexFixture : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    auto c = cas::Cas::open(work_ / "cas");
    ASSERT_TRUE(c.ok());
    cas_.emplace(std::move(c).value());
    git_ = GetParam() != Kind::kPlain;
    src_ = work_ / "src";
    data_ = work_ / "data";
    // The documents lie in two shards, so that the run tombstones in each of them.
    write_file(src_ + "/a.go", "package a\n");
    write_file(src_ + "/cmd/x/main.go", "package main\n\nfunc main() {}\n");
    write_file(src_ + "/keep.go", "package keep\n");
    if (git_) {
      git(src_, {"init", "-q"});
      commit("first");
    }
    auto first = index_repo(src_, "z", data_, *cas_);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    write_file(src_ + "/cmd/x/main.go", kBefore.at("cmd/x/main.go"));
    if (GetParam() == Kind::kBackToHead || GetParam() == Kind::kWorktree) {
      ASSERT_TRUE(reindex_worktree_cached("z", data_, *cas_, nullptr).ok());
    } else {
      if (git_) commit("second");
      ASSERT_TRUE(reindex_repo("z", data_, *cas_).ok());
    }
    ASSERT_EQ(visible_contents(data_, "z"), kBefore);
    ASSERT_EQ(shard_count(data_), 2u);

    // The change the run under test takes in.
    std::remove((src_ + "/cmd/x/main.go").c_str());
    if (GetParam() == Kind::kDeletesOnly) {
      std::remove((src_ + "/a.go").c_str());
    } else {
      write_file(src_ + "/a.go", kAfter.at("a.go"));
      write_file(src_ + "/new.go", kAfter.at("new.go"));
    }
    if (git_ && GetParam() != Kind::kWorktree) commit("third");
    if (GetParam() == Kind::kFull) {
      auto st = load_state(data_, "z");
      st->last_commit = std::string(40, '0');
      ASSERT_TRUE(save_state(data_, *st).ok());
    }
  }
  void TearDown() override {
    set_run_step_hook_for_testing(nullptr);
    index::testing::set_merge_step_hook(nullptr);
    index::testing::set_folder_listed_hook(nullptr);
    index::set_tombstone_cut_for_testing(0);
  }

  void commit(const std::string& message) {
    git(src_, {"add", "-A"});
    git(src_, {"commit", "-q", "-m", message});
  }

  Result<IndexReport> run(const std::string& data) {
    if (GetParam() == Kind::kWorktree) return reindex_worktree_cached("z", data, *cas_, nullptr);
    return reindex_repo("z", data, *cas_);
  }
  const Docs& after() const { return GetParam() == Kind::kDeletesOnly ? kAfterDeletions : kAfter; }
  bool writes_shard() const { return GetParam() != Kind::kDeletesOnly; }
  // The steps of the run under test, in order.
  std::vector<std::string> run_steps() const {
    std::vector<std::string> steps;
    if (writes_shard()) steps = {"shard synced", "deletions recorded", "shard in place"};
    if (!writes_shard()) steps = {"deletions found", "deletions recorded"};
    steps.insert(steps.end(),
                 {"shard tombstoned", "shard tombstoned", "tombstones written", "state saved"});
    return steps;
  }
  // Whether a reader of the folder that the run left after `step` sees the run's documents.
  bool published_at(const std::string& step) const {
    if (step == "shard synced" || step == "deletions found") return false;
    return step != "deletions recorded" || !writes_shard();
  }

  // The next run on `data` ends with the documents of an uninterrupted run, one live copy each,
  // no record left and the state taken to where the run was going.
  void expect_finished_by_next_run(const std::string& data) {
    auto next = run(data);
    ASSERT_TRUE(next.ok()) << next.error().to_string();
    EXPECT_EQ(visible_contents(data, "z"), after());
    for (const auto& [path, n] : live_copies(data, "z")) EXPECT_EQ(n, 1) << path;
    EXPECT_EQ(pending_records(data), std::vector<std::string>{});
    auto st = load_state(data, "z");
    ASSERT_TRUE(st.ok());
    if (git_) {
      const std::string head = git(src_, {"rev-parse", "HEAD"}).substr(0, 40);
      EXPECT_EQ(st->last_commit, head);
      EXPECT_EQ(st->worktree, GetParam() == Kind::kWorktree);
    }
  }

  TempDir work_;
  std::string src_, data_;
  bool git_ = true;
  std::optional<cas::Cas> cas_;
};

}  // namespace korvane::ingest::testing
