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

TEST(ChildProcessTest, InputFromWriterThread) {
  // More than a pipe holds in both directions: the child answers while it reads, so writing
  // everything before reading would stall.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4097) big[i] = '\n';
  ChildOptions options;
  options.input = big;
  auto r = run_child({"cat"}, options);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, big);

  // A child that exits without reading ends the writing; the broken pipe does not end this
  // process, whatever its SIGPIPE disposition.
  r = run_child({"sh", "-c", "exit 3"}, options);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exit_code, 3);

  // Empty input: standard input is at its end at once.
  options.input = std::string_view();
  r = run_child({"wc", "-c"}, options);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::stoi(r->out), 0);
}

TEST(ChildProcessTest, StreamedOutputCanStopTheChild) {
  ChildOptions options;
  size_t seen = 0, calls = 0;
  options.on_stdout = [&](std::string_view piece) {
    seen += piece.size();
    ++calls;
    return seen < (1 << 20);
  };
  // `yes` never ends by itself; stopping kills and reaps it.
  auto r = run_child({"yes"}, options);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->stopped);
  EXPECT_FALSE(r->success());
  EXPECT_TRUE(r->out.empty());
  EXPECT_GE(seen, size_t(1) << 20);

  // Every piece reaches the callback when it keeps going.
  std::string got;
  options.on_stdout = [&](std::string_view piece) {
    got.append(piece);
    return true;
  };
  r = run_child({"sh", "-c", "printf 'a\\nb'; printf c"}, options);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(got, "a\nbc");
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
