#include "ingest/index_repo.h"

#include <filesystem>
#include <functional>

#include "core/log.h"
#include "gtest/gtest.h"
#include "index/publication_lock.h"
#include "index/shard.h"
#include "ingest/reindex.h"
#include "ingest/repo_state.h"
#include "ingest/test_util.h"
#include "ingest/worktree.h"
#include "symbols/parse_budget_testing.h"

namespace korvane::ingest {
namespace {

using testing::read_whole;
using testing::sh;
using testing::TempDir;
using testing::write_file;

// The files of a folder but the shard folder's publication lock, which stays once created.
std::vector<std::string> shard_files(const std::string& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename() != index::kPublicationLockName) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct DocView {
  std::string path;
  Lang lang;
  bool operator==(const DocView&) const = default;
};

std::vector<DocView> docs_of(const std::string& shard_path, std::string* repo = nullptr) {
  auto shard = index::Shard::open(shard_path);
  EXPECT_TRUE(shard.ok());
  std::vector<DocView> out;
  if (!shard.ok()) return out;
  if (repo) *repo = std::string(shard->repo_name(0).value_or(""));
  for (uint32_t i = 0; i < shard->doc_count(); ++i)
    out.push_back({shard->doc(i)->path, shard->doc(i)->lang});
  return out;
}

// A repository with two commits, nested folders and every kind of file the listing and the
// extraction rules pass over.
class IndexRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = cas::Cas::open(data_ / "cas");
    ASSERT_TRUE(c.ok());
    cache_.emplace(std::move(c).value());
    repo_ = work_ / "repo";
    std::filesystem::create_directories(repo_);
    write_file(repo_ + "/README.md", "# Project\n");
    write_file(repo_ + "/src/main.rs", "fn main() {\n    helper();\n}\n");
  }

  // Adds every kind of file the listing and the extraction rules pass over, a symbolic link and
  // a nested checkout (a submodule entry), in two commits.
  void build_full_repo() {
    write_file(repo_ + "/src/deep/nested/mod.py", "def helper():\n    return 1\n");
    write_file(repo_ + "/.github/ci.yml", "on: push\n");
    write_file(repo_ + "/docs/big.md", std::string(300 * 1024, 'w'));       // over the text cap
    write_file(repo_ + "/huge.rs", std::string(4 * 1024 * 1024 + 1, 'x'));  // over 4 MiB
    write_file(repo_ + "/data/blob.rs", std::string("fn x\0y", 6));         // binary
    write_file(repo_ + "/assets/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    write_file(repo_ + "/.env", "API_TOKEN=secret-value-123\n");              // secret
    write_file(repo_ + "/keys/server.pem", "-----BEGIN PRIVATE KEY-----\n");  // secret
    write_file(repo_ + "/notes.unknownext", "plain words\n");
    write_file(repo_ + "/node_modules/dep/index.js", "module.exports = 1;\n");
    write_file(work_ / "sub/lib.rs", "pub fn lib() {}\n");
    sh(work_ / "sub", "git init -q -b main . && git add -A && git commit -q -m sub");
    sh(repo_,
       "git init -q -b main . && git add -A && git commit -q -m one && "
       "ln -s src/main.rs link.rs && cp -r ../sub third_party && git add link.rs third_party && "
       "echo '// two' >> src/main.rs && git add -A && git commit -q -m two && "
       "git rev-parse HEAD > ../head.txt");
    head_ = read_whole(work_ / "head.txt").substr(0, 40);
  }

  void commit_small_repo() {
    sh(repo_, "git init -q -b main . && git add -A && git commit -q -m one");
  }

  TempDir work_, data_;
  std::string repo_, head_;
  std::optional<cas::Cas> cache_;
};

TEST_F(IndexRepo, FirstIndexWritesOneShardAndTheState) {
  build_full_repo();
  korvane::log::set_filter("korvane_ingest=debug");
  ::testing::internal::CaptureStderr();
  // A path with a detour is stored in its canonical form.
  auto report = index_repo(repo_ + "/../repo/.", "proj", data_.path(), *cache_);
  std::string log_text = ::testing::internal::GetCapturedStderr();
  korvane::log::set_filter("warn");
  ASSERT_TRUE(report.ok()) << report.error().to_string();

  const std::vector<DocView> want = {{".github/ci.yml", Lang::kText},
                                     {"README.md", Lang::kText},
                                     {"src/deep/nested/mod.py", Lang::kPython},
                                     {"src/main.rs", Lang::kRust}};
  EXPECT_EQ(report->repo, "proj");
  EXPECT_EQ(report->commit, head_);
  EXPECT_EQ(report->paths, (std::vector<std::string>{".github/ci.yml", "README.md",
                                                     "src/deep/nested/mod.py", "src/main.rs"}));
  EXPECT_EQ(report->added, 4u);
  EXPECT_EQ(report->deleted, 0u);
  EXPECT_EQ(report->unchanged, 0u);
  EXPECT_EQ(report->cas_hits, 0u);
  EXPECT_EQ(report->cas_misses, 4u);
  EXPECT_EQ(report->bytes, 9u + 10u + 28u + 34u);

  auto shards = shard_files(data_ / "shards");
  ASSERT_EQ(shards.size(), 1u);
  std::string repo_name;
  EXPECT_EQ(docs_of(shards[0], &repo_name), want);
  EXPECT_EQ(repo_name, "proj");

  for (std::string_view line :
       {"skip: text file over the cap path=docs/big.md", "skip: >4MiB path=huge.rs",
        "skip: binary path=data/blob.rs", "skip: unknown language path=assets/logo.png",
        "skip: unknown language path=.env", "skip: unknown language path=keys/server.pem",
        "skip: unknown language path=notes.unknownext"})
    EXPECT_NE(log_text.find(line), std::string::npos) << line << "\n" << log_text;
  for (std::string_view never : {"link.rs", "third_party", "node_modules"})
    EXPECT_EQ(log_text.find(never), std::string::npos) << never;

  std::string canonical = std::filesystem::canonical(repo_).string();
  std::string state = read_whole(data_ / "repos/proj.json");
  auto parsed = state_from_json(state);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->path, canonical);
  EXPECT_EQ(parsed->last_commit, head_);
  EXPECT_EQ(state, "{\n  \"name\": \"proj\",\n  \"path\": " + json_quote(canonical) +
                       ",\n  \"last_commit\": \"" + head_ + "\",\n  \"indexed_at\": \"" +
                       parsed->indexed_at + "\",\n  \"plain\": false,\n  \"worktree\": false\n}");

  // Registered now: a second first index of the name is refused and changes nothing.
  auto again = index_repo(repo_, "proj", data_.path(), *cache_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "repo 'proj' is already registered; use korvane reindex --repo proj");
  EXPECT_EQ(shard_files(data_ / "shards").size(), 1u);

  // The same content under another name (here its bare clone) comes from the cache.
  sh(work_.path(), "git clone -q --bare repo repo.git");
  auto copy = index_repo(work_ / "repo.git", "proj-copy", data_.path(), *cache_);
  ASSERT_TRUE(copy.ok()) << copy.error().to_string();
  EXPECT_EQ(copy->added, 4u);
  EXPECT_EQ(copy->cas_hits, 4u);
  EXPECT_EQ(copy->cas_misses, 0u);
  EXPECT_EQ(copy->commit, head_);
  shards = shard_files(data_ / "shards");
  ASSERT_EQ(shards.size(), 2u);
}

// A file that the grammar cannot parse (its parse would take time growing with the square of its
// size) is indexed at its parse budget: its text is searchable, it has no symbols or calls, a
// note names it; the files around it get their symbols. So for the first index, a re-index of
// HEAD and a re-index of the working tree alike.
TEST_F(IndexRepo, UnparsableFileIsIndexedWithoutSymbolsAlongTheRest) {
  symbols::testing::ScopedParseAllowance small(std::chrono::milliseconds(50));
  auto unparsable = [](size_t kib, std::string_view tag) {
    return "// " + std::string(tag) + "\n" + symbols::testing::unparsable_as_cpp(kib << 10);
  };
  WorktreeCache wt_cache;
  struct Case {
    std::string_view name;
    std::string bad_path, bad, good_path, good, good_symbol;
    std::function<void()> prepare;
    std::function<Result<IndexReport>()> run;
  };
  const Case cases[] = {
      {"first index", "data/dump.c", unparsable(128, "first"), "src/util.c",
       "int util(void) { return 1; }\n", "util", [&] { commit_small_repo(); },
       [&] { return index_repo(repo_, "proj", data_.path(), *cache_); }},
      {"re-index of HEAD", "data/more.c", unparsable(96, "head"), "src/next.py",
       "def next_step():\n    pass\n", "next_step",
       [&] { sh(repo_, "git add -A && git commit -q -m two"); },
       [&] { return reindex_repo("proj", data_.path(), *cache_); }},
      {"re-index of the working tree", "data/local.c", unparsable(80, "worktree"), "src/app.go",
       "package app\nfunc Run() {}\n", "Run", [] {},
       [&] { return reindex_worktree_cached("proj", data_.path(), *cache_, &wt_cache); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(repo_ + "/" + c.bad_path, c.bad);
    write_file(repo_ + "/" + c.good_path, c.good);
    c.prepare();
    ::testing::internal::CaptureStderr();
    Result<IndexReport> report = c.run();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    for (const std::string& path : {c.bad_path, c.good_path}) {
      EXPECT_NE(std::find(report->paths.begin(), report->paths.end(), path), report->paths.end())
          << path;
    }
    EXPECT_NE(err.find("no symbols: the parse ran out of time path=" + c.bad_path),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("path=" + c.good_path), std::string::npos) << err;

    std::optional<ExtractedArtifact> bad = cache_->get(BlobId::from_content(c.bad));
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->lang, Lang::kCpp);
    EXPECT_FALSE(bad->grams.empty());
    EXPECT_TRUE(bad->symbols.empty());
    EXPECT_TRUE(bad->calls.empty());
    std::optional<ExtractedArtifact> good = cache_->get(BlobId::from_content(c.good));
    ASSERT_TRUE(good.has_value());
    ASSERT_EQ(good->symbols.size(), 1u);
    EXPECT_EQ(good->symbols[0].name, c.good_symbol);
  }
}

TEST_F(IndexRepo, RefusalsLeaveNoShardAndNoState) {
  struct Case {
    std::string_view name;
    std::string path;
    std::string repo_name;
    std::string message;  // the error's outermost message begins with this
  };
  commit_small_repo();
  write_file(work_ / "file.txt", "x");
  const Case cases[] = {
      {"missing folder", work_ / "missing", "a", "opening " + (work_ / "missing")},
      {"regular file", work_ / "file.txt", "b", "opening " + (work_ / "file.txt")},
      {"file inside a checkout", repo_ + "/README.md", "c", "opening " + repo_ + "/README.md"},
      {"name with a separator", repo_, "x/y", "invalid repository name"},
      {"name with a leading dot", repo_, "..", "invalid repository name"},
      {"empty name", repo_, "", "invalid repository name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = index_repo(c.path, c.repo_name, data_.path(), *cache_);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().to_string();
  }
  EXPECT_TRUE(shard_files(data_ / "shards").empty());
  EXPECT_TRUE(shard_files(data_ / "repos").empty());
}

TEST_F(IndexRepo, PathThatCannotBeStoredIsRefusedBeforeTheShard) {
  commit_small_repo();
  std::string odd = work_ / "odd\xff";
  std::filesystem::rename(repo_, odd);
  auto r = index_repo(odd, "odd", data_.path(), *cache_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("path contains invalid UTF-8 characters"),
            std::string::npos);
  EXPECT_TRUE(shard_files(data_ / "shards").empty());
  EXPECT_FALSE(std::filesystem::exists(data_ / "repos/odd.json"));
  EXPECT_EQ(cache_->stats().entries, 0u);
}

TEST_F(IndexRepo, NothingIndexableRegistersWithoutShard) {
  TempDir other;
  write_file(other / "logo.png", "\x89PNG");
  write_file(other / "blob.rs", std::string("\0\0", 2));
  sh(other.path(), "git init -q -b main . && git add -A && git commit -q -m only");
  auto r = index_repo(other.path(), "empty", data_.path(), *cache_);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->added, 0u);
  EXPECT_TRUE(r->paths.empty());
  EXPECT_TRUE(shard_files(data_ / "shards").empty());
  EXPECT_TRUE(std::filesystem::exists(data_ / "repos/empty.json"));

  TempDir unborn;
  sh(unborn.path(), "git init -q -b main .");
  auto u = index_repo(unborn.path(), "unborn", data_.path(), *cache_);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().message(), "repo has no HEAD commit");
  EXPECT_FALSE(std::filesystem::exists(data_ / "repos/unborn.json"));
}

TEST_F(IndexRepo, FolderWithoutGitIsAPlainFolder) {
  // repo_ has files but no .git yet; it is given relative to the working folder.
  std::string relative = std::filesystem::relative(repo_).string();
  ASSERT_NE(relative.front(), '/');
  auto r = index_repo(relative, "plain", data_.path(), *cache_);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->commit, "");
  EXPECT_EQ(r->added, 2u);
  EXPECT_EQ(shard_files(data_ / "shards").size(), 1u);
  auto state = load_state(data_.path(), "plain");
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->plain);
  EXPECT_FALSE(state->last_commit);
  EXPECT_TRUE(state->skip.empty());
  EXPECT_FALSE(state->pdf_text);
  EXPECT_EQ(state->path, std::filesystem::canonical(repo_).string());
}

}  // namespace
}  // namespace korvane::ingest
