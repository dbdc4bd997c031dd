#include "ingest/child_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "ingest/git_env.h"

namespace korvane::ingest {
namespace {

TEST(ChildProcessTest, SetAndUnsetEnvironment) {
  ::setenv("KORVANE_CHILD_KEEP", "kept", 1);
  ::setenv("KORVANE_CHILD_DROP", "dropped", 1);
  ::setenv("KORVANE_CHILD_OVER", "old", 1);
  ChildOptions options;
  options.unset_env = {"KORVANE_CHILD_DROP"};
  options.set_env = {{"KORVANE_CHILD_OVER", "new"}, {"KORVANE_CHILD_NEW", "a=b"}};
  auto r = run_child({"sh", "-c",
                      "echo \"$KORVANE_CHILD_KEEP|${KORVANE_CHILD_DROP-unset}|$KORVANE_CHILD_OVER|"
                      "$KORVANE_CHILD_NEW\"; env | grep -c '^KORVANE_CHILD_OVER='"},
                     options);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->out, "kept|unset|new|a=b\n1\n");
  ::unsetenv("KORVANE_CHILD_KEEP");
  ::unsetenv("KORVANE_CHILD_DROP");
  ::unsetenv("KORVANE_CHILD_OVER");
}

TEST(GitEnvTest, ListsWhatGitCallsLocal) {
  // Every variable git itself calls local to a repository is dropped.
  ChildOptions options;
  auto r = run_child({"git", "rev-parse", "--local-env-vars"}, options);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->success()) << r->err;
  const auto& vars = git_local_env_vars();
  size_t start = 0;
  std::string_view out = r->out;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string_view::npos) nl = out.size();
    std::string name(out.substr(start, nl - start));
    if (!name.empty()) {
      EXPECT_NE(std::find(vars.begin(), vars.end(), name), vars.end()) << name;
    }
    start = nl + 1;
  }
}

}  // namespace
}  // namespace korvane::ingest
