// The impact command's helpers, and the command as a user runs it on an indexed git repository
// whose working tree was edited.
#include "app/impact_cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "app/test_process.h"
#include "types/json.h"

namespace korvane::app {
namespace {

using testing::git;
using testing::korvane_bin;
using testing::make_git_repo;
using testing::ProcessResult;
using testing::run_process;
using testing::TempDir;
using testing::write_file;

// Table of target combinations: symbols count as one target and --repo as none. An empty
// want_error means the call must succeed.
TEST(ValidateImpactTarget, ExactlyOneTarget) {
  using Opt = std::optional<std::string>;
  struct Case {
    std::string_view name;
    size_t symbols;
    Opt diff, diff_file, repo, file;
    std::string want_error;  // empty: success
  };
  const std::string one = "select exactly one of --symbol, --diff, --diff-file, --file";
  const Case cases[] = {
      {"nothing", 0, {}, {}, {}, {}, one},
      {"only --repo", 0, {}, {}, "r", {}, one},
      {"symbols", 2, {}, {}, {}, {}, ""},
      {"symbol and file", 1, {}, {}, {}, "r:p", one},
      {"diff and diff-file", 0, "r", "p", "r", {}, one},
      {"diff with another --repo", 0, "r", {}, "q", {}, ""},
      {"diff-file without repo", 0, {}, "-", {}, {}, "--diff-file requires --repo"},
      {"diff-file with repo", 0, {}, "x.patch", "r", {}, ""},
      {"file", 0, {}, {}, {}, "r:p", ""},
  };
  // SCOPED_TRACE tags each failure with its case name, since all cases share one loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = validate_impact_target(c.symbols, c.diff, c.diff_file, c.repo, c.file);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().to_string();
    } else {
      // ASSERT returns from the test, so no error is read from a status that holds none.
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().to_string(), c.want_error);
    }
  }
}

// Builds a one-commit repository, edits a.txt, checks the diff's hunk, then walks each way a base
// can be refused.
TEST(GitDiff, DiffsTheWorkingTreeAndRefusesOptionLikeBases) {
  TempDir tmp;
  const std::string repo = tmp / "repo";
  ASSERT_TRUE(make_git_repo(repo, {{"a.txt", "one\ntwo\n"}}));
  write_file(repo + "/a.txt", "one\nTWO\n");

  Result<std::string> diff = git_diff(repo, "HEAD");
  ASSERT_TRUE(diff.ok()) << diff.error().to_string();
  EXPECT_NE(diff->find("--- a/a.txt\n+++ b/a.txt\n@@ -2 +2 @@"), std::string::npos) << *diff;
  EXPECT_NE(diff->find("\n-two\n+TWO\n"), std::string::npos) << *diff;

  // A base from outside must not become an option of git (--output writes a file).
  for (std::string base :
       {"--output=" + (tmp / "written"), std::string("-p"), std::string("--no-index")}) {
    SCOPED_TRACE(base);
    Result<std::string> refused = git_diff(repo, base);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "invalid base revision '" + base + "': a revision must not start with '-'");
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "written"));

  // No shell sees the base.
  Result<std::string> shell = git_diff(repo, "HEAD;touch " + (tmp / "shell"));
  EXPECT_FALSE(shell.ok());
  EXPECT_FALSE(std::filesystem::exists(tmp / "shell"));

  // A base that names a path and no revision is refused as a revision, not taken as the path.
  std::filesystem::create_directories(repo + "/crates/ignore");
  write_file(repo + "/crates/ignore/x.txt", "x\n");
  // crates/ignore exists as a folder but not as a revision; because of the trailing "--" git fails
  // instead of diffing that folder.
  Result<std::string> path_base = git_diff(repo, "crates/ignore");
  ASSERT_FALSE(path_base.ok()) << *path_base;
  EXPECT_EQ(path_base.error().message().rfind("git diff failed in " + repo + ": fatal:", 0), 0u);
  // A branch named like a file is the branch.
  ASSERT_EQ(git(repo, {"branch", "a.txt"}).status, 0);
  Result<std::string> branch = git_diff(repo, "a.txt");
  ASSERT_TRUE(branch.ok()) << branch.error().to_string();
  EXPECT_NE(branch->find("+++ b/a.txt"), std::string::npos) << *branch;

  Result<std::string> unknown = git_diff(repo, "no-such-revision");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message().rfind("git diff failed in " + repo + ": fatal:", 0), 0u)
      << unknown.error().message();

  // A folder that does not exist makes git exit unsuccessfully rather than fail to start, so the
  // message is the git diff failure for that root.
  Result<std::string> not_repo = git_diff(tmp / "missing", "HEAD");
  ASSERT_FALSE(not_repo.ok());
  EXPECT_EQ(not_repo.error().message().rfind("git diff failed in " + (tmp / "missing"), 0), 0u);
}

// The root holds a file inside, a file outside it, links that point out and in, a folder and a
// FIFO; each path is checked against read_inside's rules.
TEST(WorkingTreeProvider, ReadsOnlyRegularFilesInsideTheRoot) {
  TempDir tmp;
  const std::string root = tmp / "repo";
  write_file(root + "/src/a.py", "inside\n");
  write_file(tmp / "secret.txt", "outside\n");
  std::filesystem::create_directories(root + "/dir");
  std::filesystem::create_symlink(tmp / "secret.txt", root + "/leak.py");
  std::filesystem::create_symlink(tmp.path(), root + "/up");
  std::filesystem::create_symlink("src/a.py", root + "/alias.py");
  ASSERT_EQ(::mkfifo((root + "/pipe.py").c_str(), 0600), 0);

  query::ContentProvider read = working_tree_provider(root);
  struct Case {
    std::string_view path;
    std::optional<std::string> want;
  };
  // "./src/a.py" and the in-tree link resolve inside and are read. "src/a..py" is refused only for
  // holding "..". "up/secret.txt" passes the text checks but resolves outside the root.
  const Case cases[] = {
      {"src/a.py", "inside\n"},      {"./src/a.py", "inside\n"},
      {"alias.py", "inside\n"},  // a link that stays inside
      {"leak.py", std::nullopt},     {"up/secret.txt", std::nullopt},
      {"/etc/passwd", std::nullopt}, {"src/../src/a.py", std::nullopt},
      {"src/a..py", std::nullopt},   {"c:/x.py", std::nullopt},
      {"dir", std::nullopt},         {"pipe.py", std::nullopt},
      {"missing.py", std::nullopt},  {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(read(c.path), c.want);
  }
  // Without a root every path gives nothing.
  EXPECT_EQ(working_tree_provider(std::nullopt)("src/a.py"), std::nullopt);
}

const char* kWidgetPy =
    "class Widget:\n"
    "    def __init__(self, n):\n"
    "        self.n = n\n"
    "\n"
    "    def size(self):\n"
    "        return self.n\n";

const char* kAppPy =
    "from widget import Widget\n"
    "\n"
    "\n"
    "def build():\n"
    "    w = Widget(3)\n"
    "    return w.size()\n"
    "\n"
    "\n"
    "def main():\n"
    "    return build()\n";

// The repository is indexed once by the built executable; its working tree is then edited.
class ImpactCommandTest : public ::testing::Test {
 protected:
  // Indexes three repositories once for the whole suite through the built executable. It records
  // success in ok_, which SetUp asserts before each test, so a failed fixture fails every test
  // with one clear message.
  static void SetUpTestSuite() {
    tmp_ = new TempDir;
    ok_ = make_git_repo(*tmp_ / "demo", {{"widget.py", kWidgetPy}, {"app.py", kAppPy}}) &&
          korvane({"index", *tmp_ / "demo", "--name", "demo"}).status == 0 &&
          // Another repository importing a file of the same name, and a Rust crate.
          make_git_repo(*tmp_ / "other", {{"use.py", "from widget import Widget\n"},
                                          {"src/x.rs", "use self::src;\n"}}) &&
          korvane({"index", *tmp_ / "other", "--name", "other"}).status == 0 &&
          make_git_repo(*tmp_ / "tiny",
                        {{"Cargo.toml", "[package]\nname = \"tiny-crate\"\nversion = \"0.1.0\"\n"},
                         {"src/lib.rs", "pub mod util;\npub fn top() {}\n"},
                         {"src/main.rs", "fn main() {\n    tiny_crate::top();\n}\n"},
                         {"src/util/mod.rs", "pub fn helper() {}\n"},
                         {"src/a.rs", "use self::src;\nuse crate::util::helper;\n"},
                         {"src/bin/tool.rs", "use tiny_crate::top;\n"}}) &&
          korvane({"index", *tmp_ / "tiny", "--name", "tiny"}).status == 0;
    // Edited after indexing, so the working tree and the index differ: the 13 characters of
    // "return self.n" become "return self.n * 2" inside size().
    std::string edited = kWidgetPy;
    edited.replace(edited.find("return self.n"), 13, "return self.n * 2");
    write_file(*tmp_ / "demo/widget.py", edited);
  }
  static void TearDownTestSuite() { delete tmp_; }
  void SetUp() override { ASSERT_TRUE(ok_) << "indexing the fixture repository failed"; }

  // Prepends --data-dir so every run uses the suite's own index; leak detection is turned off for
  // the child, and `input` becomes its standard input.
  static ProcessResult korvane(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--data-dir", *tmp_ / "data"});
    return run_process(korvane_bin(), args, {{"ASAN_OPTIONS", "detect_leaks=0"}}, "", input);
  }
  // Runs the command in this process, capturing standard output; a failure is "error: " and
  // the error's chain, as the executable prints it.
  static ProcessResult in_process(const ImpactCmd& cmd) {
    ::testing::internal::CaptureStdout();
    Status st = run_impact(cmd, *tmp_ / "data");
    // Flushed before the capture ends so buffered output is not lost.
    std::fflush(stdout);
    ProcessResult r;
    r.out = ::testing::internal::GetCapturedStdout();
    // Any error gives status 1, the same status the executable's failures show in Errors.
    r.status = st.ok() ? 0 : 1;
    if (!st.ok()) r.err = "error: " + st.error().to_string() + "\n";
    return r;
  }
  // The report with its last line, "took {n} ms", read as "took N ms".
  static std::string without_time(const std::string& out) {
    // Worked example: for "...took 12 ms\n" the digits start at at + 5, and their length is size -
    // at - 9: 5 for "took " plus 4 for " ms\n", giving "12".
    size_t at = out.rfind("took ");
    if (at == std::string::npos || !out.ends_with(" ms\n")) return out;
    std::string n = out.substr(at + 5, out.size() - at - 9);
    // Anything but digits leaves the output unchanged, so a comparison against "took N ms" fails
    // visibly.
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) return out;
    return out.substr(0, at) + "took N ms\n";
  }

  // Shared by all tests of the suite; created in SetUpTestSuite and deleted in TearDownTestSuite.
  static inline TempDir* tmp_ = nullptr;
  static inline bool ok_ = false;
};

const char* kDiffReport =
    "changed definitions (1):\n"
    "  widget.py  method size  [Widget]  lines 6\n"
    "roots: size\n"
    "call sites (2):\n"
    "  d1  demo:app.py:6  size  in build()  | return w.size()\n"
    "  d2  demo:app.py:10  build  in main()  | return build()\n"
    "files (1):\n"
    "  demo:app.py  sites=2 min_depth=1\n"
    "importers (1):\n"
    "  demo:app.py:1  from widget import Widget\n"
    "took N ms\n";

// The working-tree diff of demo holds only the edit to widget.py.
TEST_F(ImpactCommandTest, DiffOfTheWorkingTree) {
  ProcessResult text = korvane({"impact", "--diff", "demo"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(without_time(text.out), kDiffReport);

  // --repo beside --diff is ignored; --depth 1 keeps the direct caller only.
  ProcessResult json =
      korvane({"impact", "--diff", "demo", "--repo", "other", "--json", "--depth", "1"});
  ASSERT_EQ(json.status, 0) << json.err;
  ASSERT_FALSE(json.out.empty());
  EXPECT_EQ(json.out.back(), '\n');
  // The JSON form is one value followed by a newline.
  std::optional<Json> v = parse_json(json.out);
  ASSERT_TRUE(v.has_value()) << json.out;
  // With --depth 1 only the direct site in build() remains, and main() drops out.
  EXPECT_EQ((*v)["changed"],
            Json::parse(R"j([{"kind":"Method","lines":[6],"name":"size","path":"widget.py",)j"
                        R"j("scope":"Widget","signature":"def size(self):"}])j"));
  EXPECT_EQ((*v)["roots"], Json::parse(R"j(["size"])j"));
  EXPECT_EQ((*v)["sites"],
            Json::parse(R"j([{"caller":"build","depth":1,"lang":"Python","line":6,)j"
                        R"j("path":"app.py","repo":"demo","snippet":"return w.size()",)j"
                        R"j("symbol":"size"}])j"));
  EXPECT_EQ((*v)["importers"].size(), 1u);
  EXPECT_EQ((*v)["importers"][0]["path"], "app.py");
  EXPECT_EQ((*v)["definitions"], Json::array());
  EXPECT_EQ((*v)["truncated"], false);
}

// Feeds by hand the same change the working tree holds, so the report matches the --diff one.
TEST_F(ImpactCommandTest, PatchFromStandardInputAndSymbols) {
  ProcessResult patch = korvane({"impact", "--diff-file", "-", "--repo", "demo"},
                                "--- a/widget.py\n+++ b/widget.py\n@@ -6 +6 @@\n"
                                "-        return self.n\n+        return self.n * 2\n");
  ASSERT_EQ(patch.status, 0) << patch.err;
  EXPECT_EQ(without_time(patch.out), kDiffReport);

  // A diff that touches no source file is an empty report; text that is no diff at all is an
  // error (see PatchInputs).
  ProcessResult other = korvane({"impact", "--diff-file", "-", "--repo", "demo"},
                                "--- a/notes.txt\n+++ b/notes.txt\n@@ -1 +1 @@\n-a\n+b\n");
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(without_time(other.out),
            "changed definitions (0):\nroots: \ncall sites (0):\nfiles (0):\ntook N ms\n");

  // --depth 1 and --max-sites 1 (the least the command line takes): the first call site, then
  // the cap.
  ProcessResult sym = korvane(
      {"impact", "--symbol", "Widget", "--symbol", "build", "--depth", "1", "--max-sites", "1"});
  ASSERT_EQ(sym.status, 0) << sym.err;
  EXPECT_EQ(without_time(sym.out),
            "roots: Widget, build\n"
            "definitions (2):\n"
            "  demo:app.py:4  def build():\n"
            "  demo:widget.py:1  class Widget:\n"
            "call sites (1):\n"
            "  d1  demo:app.py:5  Widget  in build()  | w = Widget(3)\n"
            "files (1):\n"
            "  demo:app.py  sites=1 min_depth=1\n"
            "(truncated: a fan-out cap was hit; raise --max-sites/--max-fanout or lower --depth)\n"
            "took N ms\n");

  // Run in-process. A file target has no "changed" key because the changed list is null, and its
  // roots are every definition in widget.py.
  ImpactCmd file_cmd;
  file_cmd.file = "demo:widget.py";
  file_cmd.json = true;
  ProcessResult file = in_process(file_cmd);
  ASSERT_EQ(file.status, 0) << file.err;
  std::optional<Json> v = parse_json(file.out);
  ASSERT_TRUE(v.has_value()) << file.out;
  EXPECT_FALSE(v->contains("changed"));
  EXPECT_EQ((*v)["roots"], Json::parse(R"j(["Widget","__init__","size"])j"));
  EXPECT_EQ((*v)["sites"].size(), 3u);
}

// A file target must be indexed, and its importers are looked for in its own repository by the
// word that imports it (a Rust crate root: its crate's name).
TEST_F(ImpactCommandTest, FileTargets) {
  struct Case {
    std::string_view name;
    std::string target;
    int status;
    std::string err;
    std::vector<std::string> importers = {};
  };
  // An unindexed file and an unknown repository both give the same not-indexed error; a crate
  // root's importers are found through the crate's name.
  const Case cases[] = {
      {"indexed file", "demo:widget.py", 0, "", {"demo:app.py:1"}},
      {"file the index does not hold", "demo:no/such.h", 1,
       "error: demo:no/such.h is not indexed\n"},
      {"unknown repository", "nosuch:widget.py", 1, "error: nosuch:widget.py is not indexed\n"},
      {"library crate root", "tiny:src/lib.rs", 0, "", {"tiny:src/bin/tool.rs:1"}},
      {"binary crate root", "tiny:src/main.rs", 0, "", {"tiny:src/bin/tool.rs:1"}},
      {"module folder", "tiny:src/util/mod.rs", 0, "", {"tiny:src/a.rs:2", "tiny:src/lib.rs:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = korvane({"impact", "--file", c.target, "--json"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
      continue;
    }
    std::optional<Json> v = parse_json(r.out);
    ASSERT_TRUE(v.has_value()) << r.out;
    std::vector<std::string> got;
    // Each importer is flattened to repo:path:line and sorted, so order does not matter in the
    // comparison.
    for (const Json& h : (*v)["importers"]) {
      got.push_back(h["repo"].get<std::string>() + ":" + h["path"].get<std::string>() + ":" +
                    std::to_string(h["line"].get<uint32_t>()));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.importers);
  }
}

// What --diff-file reads: at most 64 MiB, and only text that has a file header or a hunk.
TEST_F(ImpactCommandTest, PatchInputs) {
  // A text file with no header line, and a git header with a mode change but no hunk, which is
  // accepted.
  const std::string prose = *tmp_ / "prose.txt";
  write_file(prose, "please review my change to widget.py\n");
  const std::string header_only = *tmp_ / "mode.patch";
  write_file(header_only, "diff --git a/widget.py b/widget.py\nold mode 100644\nnew mode 100755\n");
  struct Case {
    std::string_view name;
    std::string file;   // --diff-file
    std::string input;  // standard input
    int status;
    std::string want_err;
  };
  // /dev/zero never ends, so read_capped stops it at 64 MiB rather than reading forever.
  const Case cases[] = {
      {"endless input", "/dev/zero", "", 1,
       "error: reading /dev/zero: the patch is larger than 64 MiB\n"},
      {"prose", prose, "", 1,
       "error: reading " + prose + ": not a unified diff (no file header and no hunk)\n"},
      {"empty standard input", "-", "", 1,
       "error: reading standard input: not a unified diff (no file header and no hunk)\n"},
      {"prose on standard input", "-", "LGTM\n", 1,
       "error: reading standard input: not a unified diff (no file header and no hunk)\n"},
      {"git header alone", header_only, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = korvane({"impact", "--diff-file", c.file, "--repo", "demo"}, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.want_err);
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(ImpactCommandTest, Errors) {
  // From the executable: status 1, nothing on standard output, one error line.
  ProcessResult none = korvane({"impact"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "error: select exactly one of --symbol, --diff, --diff-file, --file\n");
  // The base passes through the executable's own argument parsing and is still refused; no file is
  // written.
  ProcessResult base = korvane({"impact", "--diff", "demo", "--base=--output=" + (*tmp_ / "out")});
  EXPECT_EQ(base.status, 1);
  EXPECT_EQ(base.out, "");
  EXPECT_EQ(base.err, "error: invalid base revision '--output=" + (*tmp_ / "out") +
                          "': a revision must not start with '-'\n");
  EXPECT_FALSE(std::filesystem::exists(*tmp_ / "out"));

  // Builds an ImpactCmd from a lambda that sets its fields, so each case names only what it
  // changes.
  auto cmd = [](auto&& set) {
    ImpactCmd c;
    set(c);
    return c;
  };
  struct Case {
    std::string_view name;
    ImpactCmd cmd;
    std::string want_err;
  };
  const std::string data = *tmp_ / "data";
  // Compared as prefixes, since the unregistered-repository message ends with further error
  // context.
  const Case cases[] = {
      {"two targets", cmd([](ImpactCmd& c) {
         c.symbols = {"x"};
         c.file = "demo:app.py";
       }),
       "error: select exactly one of --symbol, --diff, --diff-file, --file\n"},
      {"patch without repository", cmd([](ImpactCmd& c) { c.diff_file = "-"; }),
       "error: --diff-file requires --repo\n"},
      {"bad file target", cmd([](ImpactCmd& c) { c.file = "app.py"; }),
       "error: expected REPO:PATH, got 'app.py'\n"},
      {"missing patch file", cmd([](ImpactCmd& c) {
         c.diff_file = *tmp_ / "none.patch";
         c.repo = "demo";
       }),
       "error: reading " + (*tmp_ / "none.patch") + ": No such file or directory\n"},
      {"unregistered repository", cmd([](ImpactCmd& c) { c.diff = "nope"; }),
       "error: repo 'nope' is not registered in " + data + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = in_process(c.cmd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.want_err.size()), c.want_err);
  }
}

}  // namespace
}  // namespace korvane::app
