// Helpers for the tests of the folder and working-tree indexers: git commands run without a
// shell, on top of the scratch folders of test_util.h.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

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

}  // namespace korvane::ingest::testing
