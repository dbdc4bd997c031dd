// POST /impact/diff through the server on 127.0.0.1: what a diff's new side is made of, and
// what a diff may ask for.
#include <gtest/gtest.h>

#include <set>

#include "app/serve/routes.h"
#include "app/serve/serve_testing.h"

namespace korvane::serve {
namespace {

using testing::curl;
using testing::Reply;

// A marker placed only in the ignored file on disk; any reply containing it would show the server
// read its checkout.
const char* kSecret = "sk-live-4f9a77c0";

// Beside the fixture's repositories, gamma: a Python checkout whose git-ignored
// secret_config.py the index leaves out.
class ImpactDiffRoute : public testing::ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    gamma_ = tmp_.path() + "/gamma";
    // secret_config.py is written only after the repository is made, so it exists on disk while
    // .gitignore keeps it out of git.
    ASSERT_TRUE(app::testing::make_git_repo(
        gamma_, {{".gitignore", "secret_config.py\n"},
                 {"app.py",
                  "import secret_config\n\n\ndef main():\n    value = secret_config.load_key()\n"
                  "    return value\n"}}));
    app::testing::write_file(
        gamma_ + "/secret_config.py",
        "def load_key(default=\"" + std::string(kSecret) + "\"):\n    return default\n");
    // Indexing runs before the disk edit below, so the index holds app.py with main, never
    // disk_only_name.
    ASSERT_EQ(app::testing::run_in_process({"--data-dir", data_, "index", gamma_}).status, 0);
    // An edit on the server's disk that the index does not hold.
    app::testing::write_file(gamma_ + "/app.py",
                             "import secret_config\n\n\ndef disk_only_name():\n"
                             "    value = secret_config.load_key()\n    return value\n");
  }

  Reply post(const Json& body, const std::vector<std::string>& headers = {}) {
    std::vector<std::string> args = {"-H", "Content-Type: application/json"};
    for (const std::string& h : headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    // Through a file: one argument of a command line holds at most 128 KiB.
    const std::string file = tmp_.path() + "/body.json";
    app::testing::write_file(file, dump_json(body));
    args.push_back("--data-binary");
    // The leading "@" makes curl read the body from the file.
    args.push_back("@" + file);
    args.push_back(url("/impact/diff"));
    return curl(args);
  }

  // "path name | signature" of each changed definition.
  static std::set<std::string> changed(const Reply& r) {
    std::set<std::string> out;
    const Json body = r.json();
    for (const Json& c : body["changed"]) {
      out.insert(c["path"].get<std::string>() + " " + c["name"].get<std::string>() + " | " +
                 c["signature"].get<std::string>());
    }
    return out;
  }

  std::string gamma_;
};

TEST_F(ImpactDiffRoute, NewSideIsTheIndexWithTheHunksAppliedNeverTheServersDisk) {
  start();
  struct Case {
    std::string_view name;
    std::string diff;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"ignored file, a line inside a definition",
       "--- a/secret_config.py\n+++ b/secret_config.py\n@@ -2 +2 @@\n-    return default\n"
       "+    return default.strip()\n",
       {}},
      {"ignored file, the diff carries the definition's first line",
       "--- a/secret_config.py\n+++ b/secret_config.py\n@@ -1,2 +1,2 @@\n-def load_key(x):\n"
       "-    return x\n+def load_key(default=None):\n+    return default\n",
       {"secret_config.py load_key | def load_key(default=None):"}},
      {"indexed file edited on the server's disk",
       "--- a/app.py\n+++ b/app.py\n@@ -5 +5 @@\n-    value = secret_config.load_key()\n"
       "+    value = secret_config.load_key() or 1\n",
       {"app.py main | def main():"}},
      {"hunks placed by their old lines",
       "--- a/app.py\n+++ b/app.py\n@@ -0,0 +1,2 @@\n+# header\n+\n@@ -5 +7 @@\n"
       "-    value = secret_config.load_key()\n+    value = 2\n",
       {"app.py main | def main():"}},
      {"added file",
       "--- /dev/null\n+++ b/fresh.py\n@@ -0,0 +1,2 @@\n+def fresh():\n+    return 1\n",
       {"fresh.py fresh | def fresh():"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = post(Json{{"repo", "gamma"}, {"diff", c.diff}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(changed(r), c.want);
    // Checked on every case: neither the marker nor the disk-only name may leak.
    EXPECT_EQ(r.body.find(kSecret), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("disk_only_name"), std::string::npos) << r.body;
  }
}

// The caller's overlay is the version its diff applies to.
TEST_F(ImpactDiffRoute, NewSideOfAnOverlayCallerIsItsOverlay) {
  start();
  const std::string client = tmp_.path() + "/client";
  ASSERT_EQ(app::testing::git(tmp_.path(), {"clone", "-q", alpha_, client}).status, 0);
  // The clone's HEAD, stripped of its trailing newline, is the base the overlay is uploaded
  // against.
  std::string base = app::testing::git(client, {"rev-parse", "HEAD"}).out;
  while (!base.empty() && base.back() == '\n') base.pop_back();
  // The overlay renames the function on this line to read_settings; the indexed version keeps
  // parse_config there.
  app::testing::write_file(client + "/src/config.rs",
                           "pub fn read_settings(text: &str) -> usize {\n    text.len()\n}\n\n"
                           "pub fn load() -> usize {\n    read_settings(\"a\")\n}\n");
  ASSERT_EQ(app::testing::git(client, {"add", "-A"}).status, 0);
  const auto patch = app::testing::git(client, {"diff", "--cached", "--binary", base});
  ASSERT_EQ(patch.status, 0) << patch.err;
  const std::string patch_file = tmp_.path() + "/work.patch";
  app::testing::write_file(patch_file, patch.out);
  // Uploads the staged patch as alice's worktree overlay on alpha, so only her requests see
  // read_settings.
  Reply up =
      curl({"-H", "X-Korvane-User: alice", "-H", "X-Korvane-Repo: alpha", "-H",
            "X-Korvane-Base: " + base, "--data-binary", "@" + patch_file, url("/team/worktree")});
  ASSERT_EQ(up.status, 200) << up.body;

  const std::string diff =
      "--- a/src/config.rs\n+++ b/src/config.rs\n@@ -2 +2 @@\n-    text.len()\n"
      "+    text.len() + 1\n";
  Reply alice = post(Json{{"repo", "alpha"}, {"diff", diff}}, {"X-Korvane-User: alice"});
  ASSERT_EQ(alice.status, 200) << alice.body;
  EXPECT_EQ(changed(alice),
            (std::set<std::string>{
                "src/config.rs read_settings | pub fn read_settings(text: &str) -> usize {"}));
  // Without the user header the caller has no overlay, so the same diff lands in the indexed
  // parse_config.
  Reply other = post(Json{{"repo", "alpha"}, {"diff", diff}});
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(changed(other),
            (std::set<std::string>{
                "src/config.rs parse_config | pub fn parse_config(text: &str) -> usize {"}));
}

// Diffs beyond the caps are refused before any work, with a reason.
TEST_F(ImpactDiffRoute, DiffsBeyondTheCapsAreRefused) {
  start();
  std::string many_files;
  // Inclusive bound: 5001 files, one over kMaxDiffFiles.
  for (int i = 0; i <= 5000; ++i) {
    const std::string p = "f" + std::to_string(i) + ".py";
    many_files += "--- a/" + p + "\n+++ b/" + p + "\n@@ -1 +1 @@\n-a\n+b\n";
  }
  std::string many_lines = "--- a/app.py\n+++ b/app.py\n";
  // 41 hunks, each with an old span of 5001 lines and an empty new side, placed 6000 lines apart;
  // the hunks carry no body lines, so the refusal rests on the hunk headers alone.
  for (int i = 0; i < 41; ++i) {
    many_lines += "@@ -" + std::to_string(1 + i * 6000) + ",5001 +" + std::to_string(1 + i * 6000) +
                  ",0 @@\n";
  }
  struct Case {
    std::string_view name;
    std::string diff;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"5001 files", many_files, 413,
       "the diff changes 5001 files; at most 5000 are analysed at once"},
      {"205082 changed lines", many_lines, 413,
       "the diff changes 205082 lines; at most 200000 are analysed at once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = post(Json{{"repo", "gamma"}, {"diff", c.diff}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json(), (Json{{"error", c.error}}));
  }
  // The server answers on.
  EXPECT_EQ(curl({url("/health")}).status, 200);
}

}  // namespace
}  // namespace korvane::serve
