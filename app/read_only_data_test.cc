// A data folder that the process cannot write (a read-only mount, a team's index in another
// user's folder, a container's read-only volume) still answers every read command as the same
// folder does when writable: shards, the semantic planes, the model and the caches are opened
// read-only, and a cache that cannot be written is a warning, not a failure. The commands that
// write say at once what they cannot write, and why, instead of waiting for a lock.
//
// The folder is a copy with every folder mode 0555 and every file mode 0444, read by the user
// nobody when the test runs as root (root ignores modes); the test skips where that cannot be
// arranged.
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "app/test_process.h"
#include "gtest/gtest.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::write_file;

// Sets every mode below `root` (itself included): folders `dirs`, files `files`.
void set_modes(const std::string& root, fs::perms dirs, fs::perms files) {
  std::vector<fs::path> all = {root};
  for (const auto& e : fs::recursive_directory_iterator(root)) all.push_back(e.path());
  for (const fs::path& p : all)
    fs::permissions(p, fs::is_directory(fs::symlink_status(p)) ? dirs : files,
                    fs::perm_options::replace);
}

class ReadOnlyData : public testing::CommandTest {
 protected:
  void TearDown() override {
    // Writable again, so that the scratch folder can be removed by a user that is not root.
    if (!read_only_.empty() && fs::exists(read_only_))
      set_modes(read_only_, fs::perms::owner_all, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string read_only_;
};

TEST_F(ReadOnlyData, EveryReadCommandAnswersAsOnTheWritableFolder) {
  if (!testing::unprivileged_prefix())
    GTEST_SKIP() << "running as root without setpriv: no user bound by file modes";
  // The scratch folder is the test's own (mode 0700): the unprivileged user must reach into it.
  fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  const std::string repo = tmp_.sub("repo");
  ASSERT_TRUE(testing::make_git_repo(
      repo, {{"src/widget.py",
              "class Widget:\n    def greet(self, name):\n        return helper(name)\n\n\n"
              "def helper(name):\n    return 'hello ' + name\n"},
             {"src/main.py",
              "from widget import Widget\n\n\ndef main():\n"
              "    print(Widget().greet('world'))\n"},
             {"README.md", "# Widgets\n\nA widget greets whoever asks it to.\n"}}));
  ASSERT_EQ(korvane({"index", repo, "--name", "w"}).status, 0);
  ProcessResult embedded = korvane({"embed"});
  ASSERT_EQ(embedded.status, 0) << embedded.err;
  for (const char* plane : {"vec", "bm25", "sem", "embcas", "cas"})
    EXPECT_TRUE(fs::exists(data_ + "/" + plane)) << plane;

  const std::vector<std::vector<std::string>> reads = {
      {"search", "greet"},
      {"search", "/def \\w+/ lang:python"},
      {"search", "widget greets", "--mode", "bm25"},
      {"search", "say hello to someone", "--mode", "semantic"},
      {"search", "greet a widget", "--mode", "hybrid"},
      {"search", "greet", "--json"},
      {"symbol", "helper"},
      {"calls", "helper"},
      {"outline", "w:src/widget.py"},
      {"span", "w:src/widget.py", "1:3"},
      {"impact", "--symbol", "helper"},
      {"stats"},
  };
  std::vector<ProcessResult> writable;
  for (const auto& args : reads) {
    writable.push_back(exe(args));
    ASSERT_EQ(writable.back().status, 0) << args[0] << ": " << writable.back().err;
  }

  read_only_ = tmp_ / "read-only";
  fs::copy(data_, read_only_, fs::copy_options::recursive);
  set_modes(read_only_,
            fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string writable_data = data_;
  data_ = read_only_;
  for (size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(reads[i][0] + " " + (reads[i].size() > 1 ? reads[i][1] : ""));
    ProcessResult r = exe_unprivileged(reads[i]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;
    // Outputs name no data folder, except stats, which names where it reads.
    std::string expected = writable[i].out;
    for (size_t at = expected.find(writable_data); at != std::string::npos;
         at = expected.find(writable_data, at + read_only_.size()))
      expected.replace(at, writable_data.size(), read_only_);
    // Times differ from run to run.
    static const std::regex took(R"(took \d+ ?ms|"took_ms":\d+)");
    EXPECT_EQ(std::regex_replace(r.out, took, "took"), std::regex_replace(expected, took, "took"));
  }

  // A command that writes says at once what it cannot write: no wait for a lock that nobody
  // holds, no "another process" in the message.
  struct Write {
    std::vector<std::string> args;
  };
  for (const Write& w :
       {Write{{"reindex", "--repo", "w"}}, Write{{"reindex", "--repo", "w", "--worktree"}},
        Write{{"index", repo, "--name", "other"}}, Write{{"compact"}}}) {
    SCOPED_TRACE(w.args[0]);
    ProcessResult r = exe_unprivileged(w.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(read_only_), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("another process"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("another process"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace korvane::app
