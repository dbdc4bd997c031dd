// impact_of_diff in a session: the old side of a diff is the diff's base, also once the session
// has brought the index up to the working tree.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "app/mcp/server.h"
#include "app/mcp/stdio.h"
#include "app/test_process.h"
#include "core/temp_dir.h"
#include "ingest/cas.h"
#include "ingest/first_index.h"

namespace korvane::mcp {
namespace {

using app::testing::write_file;

// The fixture commits three Python files with git, then indexes them as "core" into a separate
// data directory before any server exists. The test later changes only the working tree, so HEAD
// and the index can be told apart.
class ImpactOfDiffSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app::testing::make_git_repo(
        repo_.path(), {{"core/names.py", "def old_name():\n    return 1\n"},
                       {"core/gone.py",
                        "def gone_helper():\n    return 2\n\n\ndef gone_other():\n    return 3\n"},
                       {"app.py",
                        "from core.names import old_name\nfrom core import gone\n\n\n"
                        "def use_both():\n    return old_name() + gone.gone_helper()\n\n\n"
                        "def use_other():\n    return gone.gone_other()\n"}}));
    auto cas = ingest::cas::Cas::open(data_ / "cas");
    ASSERT_TRUE(cas.ok());
    ASSERT_TRUE(ingest::index_repo_or_folder(repo_.path(), "core", data_.path(), *cas).ok());
    // Set for each test and removed again in TearDown, so the variable does not reach other tests
    // in the same process.
    setenv("KORVANE_NO_USAGE", "1", 1);
  }
  void TearDown() override { unsetenv("KORVANE_NO_USAGE"); }

  // Wraps one tool call in a JSON-RPC tools/call request and passes it through handle_line as a
  // single serialized line. A line with no reply is parsed as the text "null".
  static Json call(McpServer& s, const std::string& name, const Json& args) {
    Json msg{{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", "tools/call"},
             {"params", Json{{"name", name}, {"arguments", args}}}};
    return Json::parse(handle_line(s, dump_json(msg)).value_or("null"));
  }
  // The answer is the text of the first content item. With format "json" that text is itself a
  // JSON document, which the test parses a second time.
  static std::string text_of(const Json& reply) {
    return reply["result"]["content"][0]["text"].get<std::string>();
  }

  TempDir data_, repo_;
};

// A rename of a function and a deleted file: the report holds the old name and the deleted
// file's definitions beside the new name, and their callers, whether the diff comes from the
// working tree or as text.
TEST_F(ImpactOfDiffSession, OldSideComesFromTheBaseOnceTheIndexHoldsTheWorkingTree) {
  // Renames old_name to new_name and deletes gone.py on disk only, so HEAD still holds both old
  // definitions.
  write_file(repo_ / "core/names.py", "def new_name():\n    return 1\n");
  std::filesystem::remove(repo_ / "core/gone.py");

  // Opened only after the working tree changed, so the index still holds the committed files until
  // the session's first call.
  auto engine = query::Engine::open(data_.path());
  ASSERT_TRUE(engine.ok());
  McpServer s(std::move(*engine), nullptr, nullptr);
  s.with_current_repo("core");
  // The session's first call brings the index up to the working tree.
  EXPECT_EQ(text_of(call(s, "find_symbol", Json{{"name", "old_name"}})), "no definitions");
  // Both lookups find nothing, which shows the index now matches the working tree. Any old name in
  // the impact report must therefore have come from the base.
  EXPECT_EQ(text_of(call(s, "find_symbol", Json{{"name", "gone_helper"}})), "no definitions");

  // The same change written out as a unified diff: gone.py deleted whole (six old lines, none new)
  // and the single line of names.py replaced.
  const std::string diff =
      "diff --git a/core/gone.py b/core/gone.py\ndeleted file mode 100644\n"
      "--- a/core/gone.py\n+++ /dev/null\n@@ -1,6 +0,0 @@\n-def gone_helper():\n-    return 2\n"
      "-\n-\n-def gone_other():\n-    return 3\n"
      "diff --git a/core/names.py b/core/names.py\n--- a/core/names.py\n+++ b/core/names.py\n"
      "@@ -1 +1 @@\n-def old_name():\n+def new_name():\n";
  struct Case {
    std::string_view name;
    Json args;
  };
  // Three ways to ask for one answer. With no 'diff', the tool runs git diff against HEAD. The
  // second case passes the text with the default base, and the third passes the text with an
  // explicit base of HEAD.
  const Case cases[] = {
      {"working tree against HEAD", Json{{"repo", "core"}, {"format", "json"}}},
      {"diff text", Json{{"repo", "core"}, {"diff", diff}, {"format", "json"}}},
      {"diff text and a base",
       Json{{"repo", "core"}, {"diff", diff}, {"base", "HEAD"}, {"format", "json"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = call(s, "impact_of_diff", c.args);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    Json report = Json::parse(text_of(r));
    // Each changed definition is keyed as "path name | signature". The expected set holds both
    // sides of the rename and both definitions of the deleted file.
    std::set<std::string> changed;
    for (const Json& ch : report["changed"]) {
      changed.insert(ch["path"].get<std::string>() + " " + ch["name"].get<std::string>() + " | " +
                     ch["signature"].get<std::string>());
    }
    EXPECT_EQ(changed, (std::set<std::string>{"core/gone.py gone_helper | def gone_helper():",
                                              "core/gone.py gone_other | def gone_other():",
                                              "core/names.py new_name | def new_name():",
                                              "core/names.py old_name | def old_name():"}));
    std::set<std::string> sites;
    for (const Json& site : report["sites"]) {
      sites.insert(site["path"].get<std::string>() + ":" + std::to_string(site["line"].get<int>()) +
                   " " + site["symbol"].get<std::string>());
    }
    EXPECT_EQ(sites, (std::set<std::string>{"app.py:6 old_name", "app.py:6 gone_helper",
                                            "app.py:10 gone_other"}));
    std::set<std::string> importers;
    for (const Json& h : report["importers"]) importers.insert(h["path"].get<std::string>());
    EXPECT_EQ(importers, (std::set<std::string>{"app.py"}));
  }

  // The text answer names them too.
  const std::string text = text_of(call(s, "impact_of_diff", Json{{"repo", "core"}}));
  // Only the presence of each name is checked, so the text form's layout may change without
  // breaking this test.
  for (const char* word : {"old_name", "gone_helper", "gone_other", "app.py"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word << "\n" << text;
  }
}

}  // namespace
}  // namespace korvane::mcp
