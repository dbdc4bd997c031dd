#include "ingest/worktree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "core/file_util.h"
#include "ingest/index_repo.h"
#include "ingest/test_support.h"

namespace korvane::ingest {
namespace {

using testing::git;
using testing::live_copies;
using testing::shard_count;
using testing::TempDir;
using testing::visible_contents;
using testing::write_file;
using Docs = std::map<std::string, std::string>;

class WorktreeTest : public testing::IndexedRepoTest {
 protected:
  void SetUp() override {
    index_first({{"a.rs", "fn a() {}\n"},
                 {"b.py", "def b():\n    pass\n"},
                 {"README.md", "# readme\n"},
                 {".gitignore", "ignored.rs\n"}});
  }

  Result<IndexReport> worktree(WorktreeCache* cache = nullptr) {
    return reindex_worktree_cached("r", data_.path(), *cas_, cache);
  }
};

TEST_F(WorktreeTest, ScenarioOfEditsAddsDeletesRenamesAndLineEnds) {
  Docs docs = {
      {"README.md", "# readme\n"}, {"a.rs", "fn a() {}\n"}, {"b.py", "def b():\n    pass\n"}};
  // Unchanged tree: nothing written, state switched to the working tree.
  auto r = worktree();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->added, 0u);
  EXPECT_EQ(r->deleted, 0u);
  EXPECT_EQ(r->unchanged, 3u);
  EXPECT_EQ(r->commit, "worktree");
  auto state = load_state(data_.path(), "r");
  EXPECT_TRUE(state->worktree);
  EXPECT_TRUE(state->last_commit.has_value());
  expect_docs(docs);

  // Edit one tracked file.
  write_file(repo_ / "a.rs", "fn a() { edited(); }\n");
  r = worktree();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->added, 1u);
  EXPECT_EQ(r->deleted, 1u);
  EXPECT_EQ(r->paths, std::vector<std::string>{"a.rs"});
  docs["a.rs"] = "fn a() { edited(); }\n";
  expect_docs(docs);

  // An untracked file is indexed, an ignored one is not; a deleted file's document goes.
  write_file(repo_ / "c.go", "package c\n");
  write_file(repo_ / "ignored.rs", "fn ignored() {}\n");
  std::remove((repo_ / "b.py").c_str());
  r = worktree();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->paths, (std::vector<std::string>{"b.py", "c.go"}));
  docs.erase("b.py");
  docs["c.go"] = "package c\n";
  expect_docs(docs);

  // A rename (git mv, uncommitted) and a CR LF file.
  ::mkdir((repo_ / "docs").c_str(), 0700);
  git(repo_.path(), {"mv", "README.md", "docs/README.md"});
  write_file(repo_ / "win.ts", "let a = 1;\r\nlet b = 2;\r\n");
  r = worktree();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->paths, (std::vector<std::string>{"README.md", "docs/README.md", "win.ts"}));
  docs.erase("README.md");
  docs["docs/README.md"] = "# readme\n";
  docs["win.ts"] = "let a = 1;\nlet b = 2;\n";  // indexed in its LF form
  expect_docs(docs);
  // Unchanged CR LF file: nothing new.
  r = worktree();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->added, 0u);
  EXPECT_EQ(r->deleted, 0u);
  expect_docs(docs);
}

TEST_F(WorktreeTest, SizeCapCacheDirsSkippedDirsAndLinks) {
  TempDir outside;
  write_file(outside / "config", "Host secret\n");
  write_file(outside / "leak.rs", "fn leaked() {}\n");
  ::mkdir((repo_ / "gen").c_str(), 0700);
  write_file(repo_ / "gen/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55\n");
  write_file(repo_ / "gen/cached.rs", "fn cached() {}\n");
  write_file(repo_ / "node_modules/m.js", "m\n");
  git(repo_.path(), {"add", "-f", "gen/cached.rs", "node_modules/m.js"});
  write_file(repo_ / "big.md", std::string(262145, 'x'));  // Text has its own, lower cap
  write_file(repo_ / "exact.rs", std::string(4194304, 'x'));
  write_file(repo_ / "over.rs", std::string(4194305, 'x'));
  // Links: to a file inside (indexed with its target's bytes), to a folder (skipped), to files
  // outside the checkout (never read, tracked or not).
  ASSERT_EQ(::symlink("a.rs", (repo_ / "inside_link.rs").c_str()), 0);
  ASSERT_EQ(::symlink("gen", (repo_ / "dir_link.rs").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "config").c_str(), (repo_ / "ssh_config.md").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "leak.rs").c_str(), (repo_ / "leak.rs").c_str()), 0);
  commit("links");
  // A tracked folder replaced by a link to a folder outside: its tracked paths now lead out.
  write_file(repo_ / "sub/leak.rs", "fn inside() {}\n");
  commit("sub");
  ASSERT_EQ(std::remove((repo_ / "sub/leak.rs").c_str()), 0);
  ASSERT_EQ(::rmdir((repo_ / "sub").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (repo_ / "sub").c_str()), 0);

  WorktreeCache cache;
  auto r = worktree(&cache);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(cache.count("big.md"), 0u);  // not even read
  Docs docs = visible_contents(data_.path(), "r");
  EXPECT_EQ(docs.count("exact.rs"), 1u);
  EXPECT_EQ(docs.count("over.rs"), 0u);
  EXPECT_EQ(docs.count("big.md"), 0u);
  EXPECT_EQ(docs.count("gen/cached.rs"), 0u);
  EXPECT_EQ(docs.count("node_modules/m.js"), 0u);
  EXPECT_EQ(docs.count("dir_link.rs"), 0u);
  ASSERT_EQ(docs.count("inside_link.rs"), 1u);
  EXPECT_EQ(docs["inside_link.rs"], "fn a() {}\n");
  EXPECT_EQ(docs.count("ssh_config.md"), 0u);
  EXPECT_EQ(docs.count("leak.rs"), 0u);
  EXPECT_EQ(docs.count("sub/leak.rs"), 0u);
  for (const auto& [path, content] : docs) {
    EXPECT_EQ(content.find("secret"), std::string::npos) << path;
    EXPECT_EQ(content.find("leaked"), std::string::npos) << path;
  }

  // One byte more and the file is no longer listed: its document goes.
  write_file(repo_ / "exact.rs", std::string(4194305, 'x'));
  r = worktree();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(visible_contents(data_.path(), "r").count("exact.rs"), 0u);
}

// Sets the modification time of `path` to `secs` seconds since the epoch.
void set_mtime(const std::string& path, time_t secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(WorktreeTest, CacheSkipsUnchangedFiles) {
  // Times well in the past: the entries are settled and stand for their files.
  for (const char* f : {"a.rs", "b.py", "README.md"}) set_mtime(repo_ / f, 1700000000);
  WorktreeCache cache;
  ASSERT_TRUE(worktree(&cache).ok());
  EXPECT_EQ(cache.size(), 3u);
  // Same size and modification time: not read, so a change that keeps both is not seen.
  struct stat st;
  ASSERT_EQ(::stat((repo_ / "a.rs").c_str(), &st), 0);
  write_file(repo_ / "a.rs", "fn z() {}\n");
  struct timespec times[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (repo_ / "a.rs").c_str(), times, 0), 0);
  auto r = worktree(&cache);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->added, 0u);
  // A new time with the same content: read, same id, no document.
  write_file(repo_ / "b.py", "def b():\n    pass\n");
  times[0].tv_sec = times[1].tv_sec = st.st_mtim.tv_sec + 10;
  ASSERT_EQ(::utimensat(AT_FDCWD, (repo_ / "b.py").c_str(), times, 0), 0);
  r = worktree(&cache);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->added, 0u);
  EXPECT_EQ(cache.at("b.py").mtime->first, st.st_mtim.tv_sec + 10);
  // A removed file leaves the cache.
  std::remove((repo_ / "README.md").c_str());
  ASSERT_TRUE(worktree(&cache).ok());
  EXPECT_EQ(cache.count("README.md"), 0u);
  EXPECT_EQ(visible_contents(data_.path(), "r").count("README.md"), 0u);
  // One file removed and another added in one run: the cache holds just the listed files.
  std::remove((repo_ / "b.py").c_str());
  write_file(repo_ / "c.rs", "fn c() {}\n");
  ASSERT_TRUE(worktree(&cache).ok());
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.count("b.py"), 0u);
  EXPECT_EQ(cache.count("c.rs"), 1u);
}

// A listing of many files, some cached: in listing order, the cached files without content, the
// others read and hashed (line ends normalised) in their place.
TEST_F(WorktreeTest, ManyFilesKeepTheirOrderAndIds) {
  Docs files;
  for (int i = 0; i < 150; ++i) {
    std::string text = "fn f" + std::to_string(i) + "() {}\n";
    if (i % 7 == 0) text = "fn crlf" + std::to_string(i) + "() {}\r\n";
    files["d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".rs"] = text;
  }
  for (const auto& [path, text] : files) write_file(repo_ / path, text);
  for (const char* f : {"a.rs", "b.py", "README.md"}) files[f] = read_file(repo_ / f).value();
  for (const auto& [path, text] : files) set_mtime(repo_ / path, 1700000000);
  WorktreeCache cache;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "empty cache" : "warm cache, every third file edited");
    if (round == 1) {
      int i = 0;
      for (auto& [path, text] : files) {
        if (i++ % 3 == 0) {
          text += "// edited\n";
          write_file(repo_ / path, text);
        }
      }
    }
    Result<std::vector<WtFile>> listed = read_worktree(repo_.path(), &cache);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), files.size());  // .gitignore is of no language
    size_t read = 0;
    auto want = files.begin();
    for (const WtFile& f : *listed) {
      SCOPED_TRACE(f.path);
      EXPECT_EQ(f.path, want->first);
      EXPECT_EQ(f.blob, BlobId::from_content(normalize_crlf(want->second)));
      if (f.content) {
        ++read;
        EXPECT_EQ(*f.content, want->second);
      }
      EXPECT_EQ(cache.at(f.path).blob, f.blob);
      ++want;
    }
    EXPECT_EQ(read, round == 0 ? files.size() : (files.size() + 2) / 3);
  }
}

// A caller's stat lookup stands in for reading a file only with an entry that the stat just
// taken shows current; otherwise, and for a file it does not know, the file is read, as without
// it. What it gives goes into the cache like an entry of a file read.
TEST_F(WorktreeTest, AStatLookupStandsInOnlyForAFileItsEntryShowsCurrent) {
  for (const char* f : {"a.rs", "b.py", "README.md"}) set_mtime(repo_ / f, 1700000000);
  const BlobId claimed = BlobId::from_content("what the caller remembers");
  std::vector<std::string> asked;
  WorktreeHints hints;
  hints.lookup = [&](const std::string& rel, const struct stat& st) -> std::optional<WtCacheEntry> {
    asked.push_back(rel);
    const FileTime mtime{int64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec)};
    if (rel == "a.rs") return WtCacheEntry{mtime, uint64_t(st.st_size), claimed, true};
    if (rel == "b.py") return WtCacheEntry{mtime, uint64_t(st.st_size) + 1, claimed, true};
    if (rel == "README.md") return WtCacheEntry{mtime, uint64_t(st.st_size), claimed, false};
    return std::nullopt;
  };
  Result<std::vector<std::string>> paths = git_ls_files(repo_.path());
  ASSERT_TRUE(paths.ok());
  WorktreeCache cache;
  std::vector<WtFile> files = read_worktree_listed(repo_.path(), *paths, &cache, &hints);
  ASSERT_EQ(files.size(), 3u);
  for (const WtFile& f : files) {
    SCOPED_TRACE(f.path);
    const bool stands_in = f.path == "a.rs";
    EXPECT_EQ(f.content.has_value(), !stands_in);
    EXPECT_EQ(f.blob == claimed, stands_in);
    if (!stands_in) {
      EXPECT_EQ(*f.content, read_file(repo_ / f.path).value());
    }
    EXPECT_EQ(cache.at(f.path).blob, f.blob);
  }
  // Asked once for each file the (empty) cache did not show current, never again once cached.
  EXPECT_EQ(asked, (std::vector<std::string>{"README.md", "a.rs", "b.py"}));
  asked.clear();
  files = read_worktree_listed(repo_.path(), *paths, &cache, &hints);
  EXPECT_TRUE(asked.empty());
  for (const WtFile& f : files) EXPECT_FALSE(f.content.has_value()) << f.path;
}

TEST_F(WorktreeTest, CacheRereadsFilesWrittenInTheTickOfTheirCaching) {
  // A file time that is not older than the run that cached it (here: in the future, as a
  // rewrite within one coarse clock tick would leave it) does not let the entry stand for the
  // file: a rewrite that keeps size and time is still seen.
  const time_t later = ::time(nullptr) + 3600;
  set_mtime(repo_ / "a.rs", later);
  WorktreeCache cache;
  ASSERT_TRUE(worktree(&cache).ok());
  EXPECT_FALSE(cache.at("a.rs").settled);
  write_file(repo_ / "a.rs", "fn z() {}\n");
  set_mtime(repo_ / "a.rs", later);
  auto r = worktree(&cache);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->added, 1u);
  EXPECT_EQ(visible_contents(data_.path(), "r").at("a.rs"), "fn z() {}\n");
}

TEST_F(WorktreeTest, ErrorsAndUntrustedConfiguration) {
  auto r = reindex_worktree_cached("nope", data_.path(), *cas_, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind(
                "repo 'nope' is not registered (run korvane index PATH --name nope first): ", 0),
            0u);

  // The checkout's own configuration names an fsmonitor program: listing must not run it.
  std::string marker = repo_ / "fsmonitor-ran";
  write_file(repo_ / "monitor.sh", "#!/bin/sh\ntouch '" + marker + "'\nexit 1\n");
  ::chmod((repo_ / "monitor.sh").c_str(), 0700);
  git(repo_.path(), {"config", "core.fsmonitor", repo_ / "monitor.sh"});
  // So must a GIT_DIR of this process pointing elsewhere be ignored.
  TempDir other;
  git(other.path(), {"init", "-q"});
  ::setenv("GIT_DIR", (other / ".git").c_str(), 1);
  auto files = git_ls_files(repo_.path());
  ::unsetenv("GIT_DIR");
  ASSERT_TRUE(files.ok()) << files.error().to_string();
  EXPECT_EQ(*files,
            (std::vector<std::string>{".gitignore", "README.md", "a.rs", "b.py", "monitor.sh"}));
  struct stat st;
  EXPECT_NE(::stat(marker.c_str(), &st), 0) << "the checkout's fsmonitor program ran";

  auto bad = git_ls_files(other / "missing");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("git ls-files failed in " + other / "missing" + ": ", 0),
            0u);
}

TEST_F(WorktreeTest, TwoProcessesReindexingAtOnceLoseAndDuplicateNothing) {
  Docs docs = {
      {"README.md", "# readme\n"}, {"a.rs", "fn a() {}\n"}, {"b.py", "def b():\n    pass\n"}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string a = "fn a() { " + std::to_string(round) + " }\n";
    std::string n = "pub fn n" + std::to_string(round) + "() {}\n";
    write_file(repo_ / "a.rs", a);
    write_file(repo_ / ("n" + std::to_string(round) + ".rs"), n);
    docs["a.rs"] = a;
    docs["n" + std::to_string(round) + ".rs"] = n;
    pid_t kids[2];
    for (pid_t& kid : kids) {
      kid = ::fork();
      ASSERT_GE(kid, 0);
      if (kid == 0) {
        auto c = cas::Cas::open(data_ / "cas");
        WorktreeCache cache;
        auto r = reindex_worktree_cached("r", data_.path(), *c, &cache);
        ::_exit(r.ok() ? 0 : is_repo_busy(r.error()) ? 2 : 1);
      }
    }
    for (pid_t kid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(kid, &status, 0), kid);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    expect_docs(docs);
  }
}

}  // namespace
}  // namespace korvane::ingest
