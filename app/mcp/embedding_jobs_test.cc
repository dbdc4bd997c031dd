// The jobs that embed: the path-embedding job with its back-off, the background sync's embedding
// and coverage repair, and the compactor's vector compaction and re-embed, on real data
// directories with the hash embedder (no network); an embedder that fails on demand stands in
// for an endpoint that is down.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/mcp/compactor.h"
#include "app/mcp/semantic_ops.h"
#include "app/mcp/server.h"
#include "app/mcp/sync_job.h"
#include "app/test_process.h"
#include "core/log.h"
#include "core/temp_dir.h"
#include "embed/hash_embedder.h"
#include "ingest/cas.h"
#include "ingest/first_index.h"
#include "ingest/worktree.h"

namespace korvane::mcp {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Creates the parent folders and replaces the file in binary mode, so the indexed bytes are
// exactly `text`.
void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs git with global and system config disabled and with a fixed identity and default branch, so
// commits behave the same on any machine. Output is discarded, and a nonzero exit fails the test.
void git_in(const std::string& dir, const std::string& args) {
  const std::string cmd = "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C '" + dir +
                          "' -c user.name=t -c user.email=t@e -c init.defaultBranch=main " + args +
                          " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Captures stderr, with korvane::mcp logging at debug, for as long as the object lives. take()
// returns the capture and sets the filter back to warn; the destructor calls it if the test did
// not.
class Logs {
 public:
  Logs() {
    log::set_filter("korvane::mcp=debug");
    ::testing::internal::CaptureStderr();
  }
  std::string take() {
    done_ = true;
    std::string out = ::testing::internal::GetCapturedStderr();
    log::set_filter("warn");
    return out;
  }
  ~Logs() {
    if (!done_) take();
  }

 private:
  bool done_ = false;
};

// Counts matches that may overlap, because each search restarts one character after the last
// match: "aa" occurs twice in "aaa".
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The hash embedder, failing while `down` is set.
class FlakyEmbedder final : public embed::Embedder {
 public:
  const std::string& model_id() const override { return inner_.model_id(); }
  size_t dim() const override { return inner_.dim(); }
  Result<std::vector<embed::Vector>> embed(std::span<const std::string> texts) const override {
    // While `down` is set, every call fails without reaching the inner embedder. The flag is
    // atomic because the test flips it while job threads read it.
    if (down) return Error("embedding endpoint unreachable");
    return inner_.embed(texts);
  }
  bool recompute_is_cheap() const override { return true; }
  std::atomic<bool> down{false};

 private:
  embed::HashEmbedder inner_{64};
};

class EmbeddingJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KORVANE_NO_USAGE", "1", 1);
    // The content store lives under the test's data folder and is shared by every index call the
    // fixture makes.
    cas_ = std::make_unique<ingest::cas::Cas>(*ingest::cas::Cas::open(data_ / "cas"));
  }
  void TearDown() override { ::unsetenv("KORVANE_NO_USAGE"); }
  // Writes main.rs into a new folder under work_, commits it as a git repository unless `git` is
  // false, indexes it under `name` and returns the folder.
  std::string repo(const std::string& name, const std::string& text, bool git = true) {
    const std::string dir = work_ / name;
    put(dir + "/main.rs", text);
    if (git) {
      git_in(dir, "init -q");
      git_in(dir, "add -A");
      git_in(dir, "commit -q -m first");
    }
    EXPECT_TRUE(ingest::index_repo_or_folder(dir, name, data_.path(), *cas_).ok());
    return dir;
  }
  semantic::PlaneStats plane() {
    return semantic::segment_stats(data_.path(), embedder_->model_id());
  }
  // Opens the engine over the data folder as it stands now, so a server made after more indexing
  // reads the newer shards.
  std::unique_ptr<McpServer> server(std::optional<std::string> current) {
    auto engine = query::Engine::open(data_.path());
    auto s = std::make_unique<McpServer>(std::move(*engine), embedder_, nullptr);
    s->with_current_repo(std::move(current));
    return s;
  }
  // Waits (bounded) until the path-embedding thread has ended.
  static void wait_idle(McpServer& s) {
    // Polls every 10 ms, up to 2000 times (about 20 s), before asserting that the job has ended.
    for (int i = 0; i < 2000 && s.jobs().embed_running; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(s.jobs().embed_running);
  }

  TempDir data_, work_;
  std::unique_ptr<ingest::cas::Cas> cas_;
  std::shared_ptr<FlakyEmbedder> embedder_ = std::make_shared<FlakyEmbedder>();
};

TEST_F(EmbeddingJobsTest, DeferredPathsAreKeptAndRetriedAfterTheBackoff) {
  repo("core", "fn alpha() {}\n");
  auto s = server("core");
  JobState& jobs = s->jobs();
  embedder_->down = true;
  Logs logs;
  // With the embedder down the pass fails: main.rs stays pending and no reload is requested, since
  // nothing was written.
  s->embed_current_paths("core", data_.path(), {"main.rs"});
  wait_idle(*s);
  EXPECT_EQ(jobs.pending_embed, (std::set<std::string>{"main.rs"}));
  EXPECT_FALSE(jobs.reload_requested);
  // Within the back-off no pass starts, however often it is asked for.
  s->embed_current_paths("core", data_.path(), {});
  s->embed_current_paths("core", data_.path(), {"main.rs"});
  EXPECT_FALSE(jobs.embed_running);
  // Moving the test clock past the first 30 s delay lets the next request start a pass, without
  // the test having to wait.
  jobs.clock.advance(seconds(30));
  s->embed_current_paths("core", data_.path(), {});  // fails again: 60 s now, no second warning
  wait_idle(*s);
  EXPECT_EQ(jobs.embed_backoff.delay(), seconds(60));
  embedder_->down = false;
  // After the 60 s delay the embedder is back, so the pending path is embedded, the back-off
  // resets to zero and a reload is requested.
  jobs.clock.advance(seconds(60));
  s->embed_current_paths("core", data_.path(), {});
  wait_idle(*s);
  const std::string out = logs.take();
  // There is one WARN across two failed passes: the second failure, inside the back-off episode,
  // logs nothing.
  EXPECT_EQ(occurrences(out,
                        "WARN korvane::mcp: auto-refresh: embed deferred error=embedding "
                        "endpoint unreachable pending=1"),
            1u)
      << out;
  EXPECT_EQ(
      occurrences(out, "DEBUG korvane::mcp: auto-refresh: semantic plane updated paths=1 ms="), 1u)
      << out;
  EXPECT_TRUE(jobs.pending_embed.empty());
  EXPECT_TRUE(jobs.reload_requested);
  EXPECT_EQ(jobs.embed_backoff.delay(), seconds(0));
  EXPECT_GT(plane().rows, 0u);
}

TEST_F(EmbeddingJobsTest, PendingPathsGoWithTheRepositoryThatStopsBeingCurrent) {
  repo("core", "fn alpha() {}\n");
  repo("web", "fn beta() {}\n");
  auto s = server("core");
  embedder_->down = true;
  Logs logs;
  s->embed_current_paths("core", data_.path(), {"main.rs"});
  wait_idle(*s);
  EXPECT_EQ(s->jobs().pending_embed.size(), 1u);
  // Changing the current repository drops the old one's pending paths instead of carrying them
  // over to web.
  s->set_current_repo("web");
  EXPECT_TRUE(s->jobs().pending_embed.empty());
}

TEST_F(EmbeddingJobsTest, SyncEmbedsWhatChangedAndRepairsCoverageOnce) {
  const std::string other = repo("other", "fn other() {}\n");
  repo("plain", "a plain note\n", false);
  auto set = index::ShardSet::open_dir(data_ / "shards");
  // Only `other` is embedded, which leaves the plain folder as a document with no vector rows for
  // the coverage repair to find.
  ASSERT_TRUE(semantic::embed_repos(*set, data_.path(), {"other"}, embedder_).ok());
  const uint64_t rows = plane().rows;
  auto js = std::make_shared<JobState>(embedder_);
  {
    Logs logs;
    js->sync_busy = true;
    // The job runs on the test thread, so its log lines are all captured by the time take() is
    // called.
    run_sync_job({data_.path(), std::nullopt, js, {}});
    const std::string out = logs.take();
    // Nothing moved, but the plain folder has no vector rows yet.
    EXPECT_NE(
        out.find("INFO korvane::mcp: coverage repair: embedded docs without vector rows docs=1"),
        std::string::npos)
        << out;
  }
  EXPECT_TRUE(js->reload_requested);
  EXPECT_GT(plane().rows, rows);

  // A new commit gives the sync a change to find. With the embedder down, both the sync's
  // embedding and the repair of the new document fail.
  put(other + "/more.rs", "fn more() {}\n");
  git_in(other, "add -A");
  git_in(other, "commit -q -m second");
  embedder_->down = true;
  {
    Logs logs;
    run_sync_job({data_.path(), std::nullopt, js, {}});
    const std::string out = logs.take();
    EXPECT_NE(out.find("WARN korvane::mcp: background sync: embed failed error="),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("background sync of other repos probed=1 changed=1"), std::string::npos);
    // The new document has no rows: its repair is tried, and fails with the embedder.
    EXPECT_NE(out.find("WARN korvane::mcp: coverage repair failed error="), std::string::npos);
  }
  // A document is handed to the repair once per server life.
  embedder_->down = false;
  {
    Logs logs;
    run_sync_job({data_.path(), std::nullopt, js, {}});
    // Neither the document already repaired nor the one whose repair failed is handed over again,
    // so no coverage line appears.
    EXPECT_EQ(logs.take().find("coverage repair"), std::string::npos);
  }
  // The sync job leaves no sync.lock behind once it ends.
  EXPECT_FALSE(fs::exists(data_ / "sync.lock"));
}

TEST_F(EmbeddingJobsTest, CompactorMergesSegmentsAndClearsPlanesWithNothingVisible) {
  const std::string core = repo("core", "fn f0() {}\n");
  auto set = index::ShardSet::open_dir(data_ / "shards");
  ASSERT_TRUE(semantic::embed_repos(*set, data_.path(), {"core"}, embedder_).ok());
  // Each of the eight edits is re-indexed and embedded by path, and the assertion below checks
  // that this takes the segment count past 8.
  for (int i = 1; i < 9; ++i) {
    put(core + "/f" + std::to_string(i) + ".rs", "fn f" + std::to_string(i) + "() {}\n");
    ASSERT_TRUE(ingest::reindex_worktree_cached("core", data_.path(), *cas_, nullptr).ok());
    auto s = index::ShardSet::open_dir(data_ / "shards");
    ASSERT_TRUE(semantic::embed_paths(*s, data_.path(), "core", {"f" + std::to_string(i) + ".rs"},
                                      embedder_)
                    .ok());
  }
  ASSERT_GT(plane().segments, 8u);
  auto js = std::make_shared<JobState>(embedder_);
  {
    Logs logs;
    // A shard count of 0 keeps the merge off and reembed is false, so the plan holds only the
    // vector compaction that more than 8 segments call for.
    run_compactor({data_.path(), embedder_->model_id(), plan_compaction(0, plane(), false), js});
    EXPECT_NE(logs.take().find("INFO korvane::mcp: vector segments compacted ms="),
              std::string::npos);
  }
  EXPECT_LE(plane().segments, 8u);
  EXPECT_TRUE(js->reload_requested);

  // Every repository gone: the re-embed clears the model's planes instead of keeping them.
  fs::remove_all(data_ / "shards");
  fs::create_directories(data_ / "shards");
  {
    Logs logs;
    // With the shards removed no document is visible, so the re-embed clears the segments and logs
    // rows=0.
    run_compactor({data_.path(), embedder_->model_id(), plan_compaction(0, plane(), true), js});
    EXPECT_NE(logs.take().find("semantic plane re-embedded (model drift) rows=0"),
              std::string::npos);
  }
  EXPECT_EQ(plane().segments, 0u);
  // Once the compactor has released its lock, no compact.lock file is left.
  EXPECT_FALSE(fs::exists(data_ / "compact.lock"));
}

// Another writer re-indexes an edit of the current repository without embedding it: the Bash
// hook, a command-line re-index, another server's refresh without embedding. The server's own
// re-index then finds nothing changed; refresh_index and the background job still embed the
// edit (the planes' record of their rows' sources says it lags) and report it.
TEST_F(EmbeddingJobsTest, AnEditAnotherWriterIndexedIsEmbeddedByRefreshAndByTheJob) {
  // The edit adds a rare identifier that a BM25 search can find only once the edit is indexed.
  const std::string edited = "fn alpha() {}\n\nfn hookrep1_handler(x: u32) -> u32 {\n    x\n}\n";
  struct Writer {
    std::string_view name;
    std::function<void(const std::string& dir)> reindex;
  };
  const Writer writers[] = {
      {"the Bash hook",
       [&](const std::string& dir) {
         // A PreToolUse Bash payload whose cwd is the repository folder, run through the hook
         // binary as a child process.
         const std::string payload =
             R"({"session_id":"s1","transcript_path":"/nonexistent/t.jsonl","cwd":")" + dir +
             R"(","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":)"
             R"({"command":"grep -rn hookrep1 .","description":"find it"}})";
         // Leak detection is turned off for the child; only its exit status is checked.
         app::testing::ProcessResult r = app::testing::run_process(
             app::testing::korvane_bin(), {"hook", "bash"},
             {{"KORVANE_DATA_DIR", data_.path()}, {"ASAN_OPTIONS", "detect_leaks=0"}}, dir,
             payload);
         ASSERT_EQ(r.status, 0) << r.err;
       }},
      {"a command-line re-index",
       [&](const std::string&) {
         ASSERT_TRUE(ingest::reindex_worktree_cached("core", data_.path(), *cas_, nullptr).ok());
       }},
      {"another server's refresh without embedding",
       [&](const std::string&) {
         // A second server on the same data folder with no current repository. With embed false,
         // its refresh only re-indexes.
         auto other = server(std::nullopt);
         auto r =
             other->refresh_index(Json{{"repo", "core"}, {"embed", false}}, OutputFormat::kText);
         ASSERT_TRUE(r.ok());
       }},
  };
  // True when a BM25-only code_search for the new identifier lists main.rs, which shows that the
  // edit reached the engine of `s`.
  const auto bm25_finds_it = [](McpServer& s) {
    auto r =
        s.call_tool(Json{{"name", "code_search"},
                         {"arguments", Json{{"query", "hookrep1_handler"}, {"mode", "bm25"}}}});
    return r.ok() &&
           r->content["content"][0]["text"].get<std::string>().find("main.rs") != std::string::npos;
  };
  for (const Writer& w : writers) {
    // Each writer is checked twice: once followed by refresh_index, and once by a plain tool call
    // that lets the path-embedding job run.
    for (const bool by_refresh : {true, false}) {
      SCOPED_TRACE(std::string(w.name) + (by_refresh ? ", then refresh_index" : ", then a call"));
      // Both folders are wiped and the content store is reopened, so each round starts from an
      // index without the edit.
      fs::remove_all(data_.path());
      fs::remove_all(work_.path());
      cas_ = std::make_unique<ingest::cas::Cas>(*ingest::cas::Cas::open(data_ / "cas"));
      // Files enough for a rare word to weigh in BM25.
      for (const char* name : {"cache", "limiter", "backoff", "checksum", "merge", "render"}) {
        put(work_ / "core" + "/" + name + ".rs",
            "fn " + std::string(name) + "_step(x: u32) -> u32 {\n    x + 1\n}\n");
      }
      const std::string dir = repo("core", "fn alpha() {}\n");
      {
        auto set = index::ShardSet::open_dir(data_ / "shards");
        // The repository is fully embedded before the edit, so any lag afterwards comes from the
        // edit alone.
        ASSERT_TRUE(semantic::embed_repos(*set, data_.path(), {"core"}, embedder_).ok());
      }
      auto s = server("core");
      // The background sync (whose coverage repair would embed the edit too) is left unstarted.
      s->start_jobs_after_reply(true);
      // Before the edit, no file holds the identifier.
      ASSERT_FALSE(bm25_finds_it(*s));
      put(dir + "/main.rs", edited);
      w.reindex(dir);
      if (by_refresh) {
        auto r = s->refresh_index(Json{{"repo", "core"}}, OutputFormat::kJson);
        ASSERT_TRUE(r.ok()) << r.error().message;
        const Json summary = Json::parse((*r)["content"][0]["text"].get<std::string>());
        // The writer already indexed the edit, so the refresh changes no repository, yet it still
        // embeds the lagging chunks.
        EXPECT_EQ(summary["changed_repos"], Json::array());
        EXPECT_GT(summary["embedded_chunks"].get<uint64_t>(), 0u) << summary.dump();
      } else {
        Logs logs;
        // The call reads the new shard, re-indexes the working tree (nothing changed) and starts
        // the job, which finds the edit lagging.
        ASSERT_TRUE(s->call_tool(Json{{"name", "list_files"}, {"arguments", Json::object()}}).ok());
        wait_idle(*s);
        const std::string out = logs.take();
        EXPECT_NE(out.find("auto-refresh: semantic plane updated paths=1 "), std::string::npos)
            << out;
      }
      // Either way, the server's code_search now finds the identifier in main.rs.
      EXPECT_TRUE(bm25_finds_it(*s));
    }
  }
}

}  // namespace
}  // namespace korvane::mcp
