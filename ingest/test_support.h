// Helpers for the tests of the folder and working-tree indexers: git commands run without a
// shell, on top of the scratch folders of test_util.h.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "index/shard_set.h"
#include "ingest/cas.h"
#include "ingest/child_process.h"
#include "ingest/index_repo.h"
#include "ingest/test_util.h"

namespace korvane::ingest::testing {

// Runs a command (no shell) and returns its standard output; fails the test when it fails.
inline std::string run_ok(const std::vector<std::string>& argv) {
  ChildOptions options;
  auto r = run_child(argv, options);
  if (!r.ok()) {
    ADD_FAILURE() << "starting " << argv[0] << ": " << r.error().to_string();
    return {};
  }
  if (!r->success()) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    ADD_FAILURE() << "command failed: " << cmd << "\n" << r->err;
  }
  return r->out;
}

// `git -C dir args...` with a fixed identity and no user or system configuration.
inline std::string git(const std::string& dir, std::vector<std::string> args) {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  std::vector<std::string> argv = {"git",
                                   "-C",
                                   dir,
                                   "-c",
                                   "user.name=t",
                                   "-c",
                                   "user.email=t@example.com",
                                   "-c",
                                   "commit.gpgsign=false",
                                   "-c",
                                   "init.defaultBranch=main",
                                   "-c",
                                   "core.autocrlf=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_ok(argv);
}

// The visible documents of `repo` in <data_dir>/shards: path -> content.
inline std::map<std::string, std::string> visible_contents(const std::string& data_dir,
                                                           std::string_view repo) {
  std::map<std::string, std::string> out;
  auto set = index::ShardSet::open_dir(data_dir + "/shards");
  if (!set.ok()) {
    ADD_FAILURE() << set.error().to_string();
    return out;
  }
  for (const index::VisibleDoc& d : set->cache().docs) {
    if (set->shard(d.shard).repo_name(d.meta.repo_id) != repo) continue;
    auto content = set->shard(d.shard).content(d.docid);
    if (!content.ok()) {
      ADD_FAILURE() << content.error().to_string();
      continue;
    }
    out[std::string(d.meta.path)] = *content;
  }
  return out;
}

// The live (not tombstoned) copies of each path of `repo` across every shard. After a correct
// run each path that is indexed has exactly one.
inline std::map<std::string, int> live_copies(const std::string& data_dir, std::string_view repo) {
  std::map<std::string, int> out;
  auto set = index::ShardSet::open_dir(data_dir + "/shards");
  if (!set.ok()) {
    ADD_FAILURE() << set.error().to_string();
    return out;
  }
  for (const index::Shard& shard : set->shards()) {
    for (uint32_t id = 0; id < shard.doc_count(); ++id) {
      if (shard.is_deleted(id)) continue;
      auto meta = shard.doc(id);
      if (meta && shard.repo_name(meta->repo_id) == repo) ++out[meta->path];
    }
  }
  return out;
}

// Number of shard files in <data_dir>/shards.
inline size_t shard_count(const std::string& data_dir) {
  auto set = index::ShardSet::open_dir(data_dir + "/shards");
  return set.ok() ? set->size() : 0;
}

// A data folder with its extraction cache and a git repository indexed as "r": the set-up of the
// re-indexing tests.
class IndexedRepoTest : public ::testing::Test {
 protected:
  // Opens the cache, writes `files` into a new repository, commits them and indexes "r".
  void index_first(const std::map<std::string, std::string>& files) {
    auto c = cas::Cas::open(data_ / "cas");
    ASSERT_TRUE(c.ok());
    cas_.emplace(std::move(c).value());
    git(repo_.path(), {"init", "-q"});
    for (const auto& [path, text] : files) write_file(repo_ / path, text);
    commit("first");
    auto r = index_repo(repo_.path(), "r", data_.path(), *cas_);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }

  void commit(const std::string& message) {
    git(repo_.path(), {"add", "-A"});
    git(repo_.path(), {"commit", "-q", "-m", message});
  }

  // The visible documents of "r" equal `want`, each with one live copy.
  void expect_docs(const std::map<std::string, std::string>& want) {
    EXPECT_EQ(visible_contents(data_.path(), "r"), want);
    for (const auto& [path, n] : live_copies(data_.path(), "r")) EXPECT_EQ(n, 1) << path;
  }

  TempDir data_, repo_;
  std::optional<cas::Cas> cas_;
};

}  // namespace korvane::ingest::testing
