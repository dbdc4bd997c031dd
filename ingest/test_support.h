// Helpers for the tests of the folder and working-tree indexers: git commands run without a
// shell, on top of the scratch folders of test_util.h.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "index/shard_set.h"
#include "ingest/child_process.h"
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

}  // namespace korvane::ingest::testing
