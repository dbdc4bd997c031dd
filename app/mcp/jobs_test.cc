// Background jobs on real data directories: the back-off and clock, the compactor's thresholds
// and lock, the background sync, the session and run import, the model saver, and the end of a
// session waiting for every job so that no lock file stays behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "app/mcp/backoff.h"
#include "app/mcp/compactor.h"
#include "app/mcp/import_job.h"
#include "app/mcp/job_thread.h"
#include "app/mcp/server.h"
#include "app/mcp/shards_stamp.h"
#include "app/mcp/stdio.h"
#include "app/mcp/sync_job.h"
#include "app/sessions/import.h"
#include "core/log.h"
#include "core/temp_dir.h"
#include "embed/rindex_embedder.h"
#include "index/merge_lock.h"
#include "ingest/cas.h"
#include "ingest/first_index.h"
#include "ingest/lock_file.h"
#include "ingest/repo_state.h"

namespace korvane::mcp {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void git(const std::string& dir, const std::string& args) {
  const std::string cmd = "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C '" + dir +
                          "' -c user.name=t -c user.email=t@e -c init.defaultBranch=main " + args +
                          " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Captures the server's log events at every level for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    log::set_filter("korvane::mcp=debug");
    ::testing::internal::CaptureStderr();
  }
  std::string take() {
    std::string out = ::testing::internal::GetCapturedStderr();
    log::set_filter("warn");
    taken_ = true;
    return out;
  }
  ~LogCapture() {
    if (!taken_) take();
  }

 private:
  bool taken_ = false;
};

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(JobClockTest, IntervalsAndBackoff) {
  JobClock clock;
  const auto t0 = clock.now();
  struct Case {
    int after_s;
    bool elapsed;
  };
  for (const Case c : {Case{0, false}, Case{59, false}, Case{60, true}, Case{61, true}}) {
    SCOPED_TRACE(c.after_s);
    EXPECT_EQ(interval_elapsed(t0, t0 + seconds(c.after_s), seconds(60)), c.elapsed);
  }
  EXPECT_TRUE(interval_elapsed(std::nullopt, t0, seconds(60)));
  clock.advance(seconds(600));
  EXPECT_GE(clock.now() - t0, seconds(600));

  Backoff b;
  EXPECT_TRUE(b.ready(t0));
  // 30 s, doubling, capped at 15 min; only the first failure of an episode is reported.
  const int waits[] = {30, 60, 120, 240, 480, 900, 900};
  auto now = t0;
  for (size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b.failed(now), i == 0);
    EXPECT_EQ(b.delay(), seconds(waits[i]));
    EXPECT_FALSE(b.ready(now + seconds(waits[i] - 1)));
    EXPECT_TRUE(b.ready(now + seconds(waits[i])));
    now += seconds(waits[i]);
  }
  b.succeeded();
  EXPECT_TRUE(b.ready(t0));
  EXPECT_TRUE(b.failed(now));  // a new episode
  EXPECT_EQ(b.delay(), seconds(30));
}

TEST(CompactorTest, Thresholds) {
  struct Case {
    const char* name;
    uint64_t shards, segments, rows, deleted;
    bool reembed;
    bool merge, vectors;
  };
  const Case cases[] = {
      {"12 shards, 8 segments", 12, 8, 100, 0, false, false, false},
      {"13 shards", 13, 0, 0, 0, false, true, false},
      {"9 segments", 0, 9, 100, 0, false, false, true},
      {"30 % dead", 0, 1, 100, 30, false, false, false},
      {"31 % dead", 0, 1, 100, 31, false, false, true},
      {"no rows", 0, 1, 0, 50, false, false, false},
      {"drifted model", 0, 1, 100, 0, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactionPlan p = plan_compaction(c.shards, {c.segments, c.rows, c.deleted}, c.reembed);
    EXPECT_EQ(p.merge_shards, c.merge);
    EXPECT_EQ(p.compact_vectors, c.vectors);
    EXPECT_EQ(p.reembed, c.reembed);
    EXPECT_EQ(p.any(), c.merge || c.vectors || c.reembed);
    EXPECT_EQ(p.shard_count, c.shards);
  }
}

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KORVANE_NO_USAGE", "1", 1);
    cas_ = std::make_unique<ingest::cas::Cas>(*ingest::cas::Cas::open(data_ / "cas"));
  }
  void TearDown() override { ::unsetenv("KORVANE_NO_USAGE"); }

  std::string make_git(const std::string& name, const std::string& text) {
    const std::string dir = work_ / name;
    write_file(dir + "/main.rs", text);
    git(dir, "init -q");
    git(dir, "add -A");
    git(dir, "commit -q -m first");
    return dir;
  }
  std::string make_plain(const std::string& name, const std::string& text) {
    const std::string dir = work_ / name;
    write_file(dir + "/notes.md", text);
    return dir;
  }
  void index(const std::string& dir, const std::string& name) {
    auto r = ingest::index_repo_or_folder(dir, name, data_.path(), *cas_);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  std::unique_ptr<McpServer> server(std::optional<std::string> current = std::nullopt) {
    auto engine = query::Engine::open(data_.path());
    EXPECT_TRUE(engine.ok());
    auto s = std::make_unique<McpServer>(std::move(*engine), nullptr, nullptr);
    s->with_current_repo(std::move(current));
    return s;
  }
  JobStatePtr jobs() { return std::make_shared<JobState>(nullptr); }
  uint64_t shard_count() { return shards_stamp(data_ / "shards").count; }
  bool exists(const std::string& rel) { return fs::exists(data_ / rel); }
  // A lock file as a live process on this host holds it.
  void hold_lock(const std::string& rel) {
    write_file(data_ / rel, std::to_string(::getppid()) + "@" + host());
  }
  static std::string host() {
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
  }

  TempDir data_, work_;
  std::unique_ptr<ingest::cas::Cas> cas_;
};

TEST_F(JobsTest, CompactorMergesShardsUnderTheLock) {
  for (int i = 0; i < 13; ++i) {
    index(make_plain("p" + std::to_string(i), "note " + std::to_string(i) + "\n"),
          "p" + std::to_string(i));
  }
  ASSERT_EQ(shard_count(), 13u);
  JobStatePtr js = jobs();
  js->compactor_running = true;
  LogCapture logs;
  run_compactor({data_.path(), "rindex-v2", plan_compaction(13, {}, false), js});
  const std::string out = logs.take();
  EXPECT_EQ(shard_count(), 6u);
  EXPECT_NE(out.find("INFO korvane::mcp: shards compacted from=13 to=6 ms="), std::string::npos)
      << out;
  EXPECT_TRUE(js->reload_requested);
  EXPECT_FALSE(js->compactor_running);
  EXPECT_FALSE(exists("compact.lock"));
}

TEST_F(JobsTest, CompactorSkipsWhileAnotherProcessHoldsTheLock) {
  hold_lock("compact.lock");
  JobStatePtr js = jobs();
  js->compactor_running = true;
  LogCapture logs;
  run_compactor({data_.path(), "rindex-v2", plan_compaction(20, {}, false), js});
  EXPECT_NE(logs.take().find("DEBUG korvane::mcp: compaction skipped: another process holds the "
                             "lock"),
            std::string::npos);
  EXPECT_FALSE(js->reload_requested);
  EXPECT_FALSE(js->compactor_running);
  EXPECT_TRUE(exists("compact.lock"));  // the other holder's file stays
}

// Another process (a `compact`, another session's server) merges the shards: the compactor leaves
// them to it, says so, and counts no failure.
TEST_F(JobsTest, CompactorStepsAsideWhileAnotherMergeIsAtWork) {
  for (int i = 0; i < 13; ++i)
    index(make_plain("p" + std::to_string(i), "y\n"), "p" + std::to_string(i));
  index::MergeLock other;
  ASSERT_TRUE(other.try_acquire(data_ / "shards").ok());
  JobStatePtr js = jobs();
  js->compactor_running = true;
  LogCapture logs;
  run_compactor({data_.path(), "rindex-v2", plan_compaction(13, {}, false), js});
  const std::string out = logs.take();
  EXPECT_NE(out.find("INFO korvane::mcp: shard compaction skipped: another process is merging the "
                     "shards"),
            std::string::npos)
      << out;
  EXPECT_EQ(shard_count(), 13u);
  EXPECT_EQ(js->compact_backoff.delay().count(), 0);
  EXPECT_TRUE(js->reload_requested);
  EXPECT_FALSE(js->compactor_running);
}

TEST_F(JobsTest, FailingMergeBacksOffAndWarnsOncePerEpisode) {
  for (int i = 0; i < 13; ++i)
    index(make_plain("p" + std::to_string(i), "x\n"), "p" + std::to_string(i));
  auto s = server();
  auto t = server();
  // A shard that does not open makes every merge fail.
  write_file(data_ / "shards/shard-00000000000000000000000000.vrsk", "not a shard");
  LogCapture logs;
  s->maybe_compact();
  s->finish_background_work();  // joins the compactor
  EXPECT_EQ(s->jobs().compact_backoff.delay(), seconds(30));
  // Within the back-off nothing starts; once it has passed the next failure stays quiet.
  t->jobs().compact_backoff.failed(t->jobs().clock.now());
  t->maybe_compact();
  EXPECT_FALSE(t->jobs().compactor_running);
  t->jobs().clock.advance(seconds(30));
  t->maybe_compact();
  t->finish_background_work();
  const std::string out = logs.take();
  EXPECT_EQ(count_of(out, "shard compaction: cannot open shards"), 1u) << out;
  EXPECT_EQ(t->jobs().compact_backoff.delay(), seconds(60));
  EXPECT_FALSE(exists("compact.lock"));
}

TEST_F(JobsTest, MaybeCompactStartsFromThirteenShards) {
  for (int i = 0; i < 12; ++i)
    index(make_plain("p" + std::to_string(i), "x\n"), "p" + std::to_string(i));
  auto s = server();
  s->maybe_compact();
  EXPECT_FALSE(s->jobs().compactor_running);
  index(make_plain("p12", "x\n"), "p12");
  s->maybe_compact();
  // The end of the session waits for the running compaction, which leaves no lock behind.
  s->finish_background_work();
  EXPECT_EQ(shard_count(), 6u);
  EXPECT_FALSE(exists("compact.lock"));
}

TEST_F(JobsTest, SyncReindexesMovedAndPlainRepositoriesOnly) {
  const std::string core = make_git("core", "fn core() {}\n");
  const std::string other = make_git("other", "fn other() {}\n");
  const std::string still = make_git("still", "fn still() {}\n");
  const std::string notes = make_plain("notes", "first note\n");
  index(core, "core");
  index(other, "other");
  index(still, "still");
  index(notes, "notes");
  index(make_plain("runs", "run log\n"), "runs");
  index(make_plain("sessions", "session\n"), "sessions");
  write_file(other + "/more.rs", "fn more() {}\n");
  git(other, "add -A");
  git(other, "commit -q -m second");
  write_file(notes + "/two.md", "second note\n");
  write_file(core + "/dirty.rs", "fn dirty() {}\n");  // current: left to its watcher

  JobStatePtr js = jobs();
  js->sync_busy = true;
  LogCapture logs;
  run_sync_job({data_.path(), "core", js, {}});
  const std::string out = logs.take();
  EXPECT_NE(out.find("INFO korvane::mcp: background sync of other repos probed=1 changed=2 ms="),
            std::string::npos)
      << out;
  EXPECT_TRUE(js->reload_requested);
  EXPECT_FALSE(js->sync_busy);
  EXPECT_FALSE(exists("sync.lock"));
  EXPECT_EQ(js->sync_caches.count("notes"), 1u);
  auto engine = query::Engine::open(data_.path());
  EXPECT_TRUE((*engine)->locate_doc("other", "more.rs"));
  EXPECT_TRUE((*engine)->locate_doc("notes", "two.md"));
  EXPECT_FALSE((*engine)->locate_doc("core", "dirty.rs"));

  // Nothing moved since: nothing changes and no reload is asked for.
  js->reload_requested = false;
  LogCapture again;
  run_sync_job({data_.path(), "core", js, {}});
  EXPECT_NE(again.take().find("background sync of other repos probed=0 changed=0"),
            std::string::npos);
  EXPECT_FALSE(js->reload_requested);
}

TEST_F(JobsTest, SyncStopsAtOnceWhenTheLockIsHeldOrTheSessionEnds) {
  const std::string other = make_git("other", "fn other() {}\n");
  index(other, "other");
  write_file(other + "/more.rs", "fn more() {}\n");
  git(other, "add -A");
  git(other, "commit -q -m second");

  hold_lock("sync.lock");
  JobStatePtr js = jobs();
  js->sync_busy = true;
  {
    LogCapture logs;
    run_sync_job({data_.path(), std::nullopt, js, {}});
    EXPECT_EQ(logs.take().find("korvane::mcp"), std::string::npos);
  }
  EXPECT_FALSE(js->sync_busy);
  EXPECT_FALSE(js->reload_requested);
  fs::remove(data_ / "sync.lock");

  // A session that ended re-indexes nothing more and releases the lock.
  js->stop = true;
  js->sync_busy = true;
  run_sync_job({data_.path(), std::nullopt, js, {}});
  EXPECT_FALSE(js->sync_busy);
  EXPECT_FALSE(exists("sync.lock"));
  auto engine = query::Engine::open(data_.path());
  EXPECT_FALSE((*engine)->locate_doc("other", "more.rs"));
}

std::string transcript_line(const std::string& role, const std::string& text) {
  return R"({"type":")" + role + R"(","cwd":"/w/app","message":{"content":")" + text + R"("}})";
}

TEST_F(JobsTest, ImportRegistersRunsAndImportsSessions) {
  TempDir claude;
  write_file(claude / "projects/-w-app/s1.jsonl",
             transcript_line("user", "please fix the parser") + "\n" +
                 transcript_line("assistant", "fixed the parser") + "\n");
  write_file(data_ / "runs/core/20260101-000000-make.log", "error: something broke\n");
  JobStatePtr js = jobs();
  js->import_busy = true;
  LogCapture logs;
  run_import_job({data_.path(), claude.path(), "-w-app", js});
  std::string out = logs.take();
  EXPECT_NE(out.find("INFO korvane::mcp: runs indexed added=1 deleted=0 rolled=0"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("INFO korvane::mcp: sessions imported imported=1 parts=1 added="),
            std::string::npos)
      << out;
  EXPECT_TRUE(js->reload_requested);
  EXPECT_FALSE(js->import_busy);
  EXPECT_TRUE(ingest::load_state(data_.path(), "runs").ok());
  EXPECT_TRUE(ingest::load_state(data_.path(), "sessions").ok());

  // Nothing new: no event, no reload request; a new run log is picked up by content.
  js->reload_requested = false;
  LogCapture quiet;
  run_import_job({data_.path(), claude.path(), "-w-app", js});
  EXPECT_EQ(quiet.take().find("korvane::mcp"), std::string::npos);
  EXPECT_FALSE(js->reload_requested);
  write_file(data_ / "runs/core/20260101-000100-test.log", "ok\n");
  LogCapture more;
  run_import_job({data_.path(), claude.path(), "-w-app", js});
  EXPECT_NE(more.take().find("runs indexed added=1 deleted=0"), std::string::npos);
}

TEST_F(JobsTest, ImportWithoutRunsFolderStillImportsSessions) {
  TempDir claude;
  JobStatePtr js = jobs();
  LogCapture logs;
  run_import_job({data_.path(), claude.path(), std::nullopt, js});
  const std::string out = logs.take();
  EXPECT_EQ(out.find("runs"), std::string::npos) << out;
  EXPECT_FALSE(exists("runs"));
}

// A fresh data folder whose first vectors are the server's own import of a transcript: the model
// they were made with is on disk before them, so recall answers after the import, and again in a
// server started after this one died without its save at the end.
TEST_F(JobsTest, RecallAnswersFromTheFirstImportAndAfterARestart) {
  TempDir claude;
  write_file(claude / "projects/-w-app/s1.jsonl",
             transcript_line("user", "how do we rotate the signing keys") + "\n" +
                 transcript_line("assistant", "rotate the signing keys with keyctl") + "\n");
  // As the server opens its embedder: saves wait for the interval.
  auto open_embedder = [&] {
    auto e = embed::RandomIndexingEmbedder::open(data_.path());
    EXPECT_TRUE(e.ok());
    (*e)->set_save_interval(seconds(300));
    return embed::EmbedderPtr(std::move(e).value());
  };
  auto recall = [&](const embed::EmbedderPtr& embedder) {
    auto engine = query::Engine::open(data_.path());
    EXPECT_TRUE(engine.ok());
    McpServer s(std::move(*engine), embedder, nullptr);
    const Json args{{"name", "recall"},
                    {"arguments", {{"query", "rotate the signing keys"}, {"all_projects", true}}}};
    ToolResult<ToolAnswer> r = s.call_tool(args);
    return r.ok() ? r->content.dump() : "error " + r.error().message;
  };
  const embed::EmbedderPtr first = open_embedder();
  JobStatePtr js = std::make_shared<JobState>(first);
  js->import_busy = true;
  {
    LogCapture logs;
    run_import_job({data_.path(), claude.path(), "-w-app", js});
  }
  ASSERT_TRUE(exists("vec"));
  const std::string answer = recall(first);
  EXPECT_NE(answer.find("keyctl"), std::string::npos) << answer;
  // A restart while `first` never saved at its end (a killed server).
  EXPECT_EQ(recall(open_embedder()), answer);
}

// Sessions imported and indexed before any server ran (the PreCompact hook's `korvane sessions`,
// or a server's first import killed between its index and its embedding) and no plane at all:
// the server's first sync embeds them, and recall answers from their vectors.
TEST_F(JobsTest, SessionsImportedBeforeTheServerGetVectors) {
  TempDir claude;
  write_file(claude / "projects/-w-app/s1.jsonl",
             transcript_line("user", "where is the exponential backoff of the upload retry") +
                 "\n" + transcript_line("assistant", "retry_upload sleeps with backoff") + "\n");
  ASSERT_TRUE(sessions::import(claude.path(), data_ / "sessions", std::nullopt).ok());
  {
    auto cas = ingest::cas::Cas::open(data_ / "cas");
    ASSERT_TRUE(cas.ok());
    ASSERT_TRUE(sessions::index_sessions(data_.path(), *cas, nullptr).ok());
  }
  ASSERT_FALSE(fs::exists(data_ / "vec"));
  auto e = embed::RandomIndexingEmbedder::open(data_.path());
  ASSERT_TRUE(e.ok());
  const embed::EmbedderPtr embedder(std::move(e).value());
  JobStatePtr js = std::make_shared<JobState>(embedder);
  {
    LogCapture logs;
    // The import finds nothing new to import, so it embeds nothing itself.
    js->import_busy = true;
    run_import_job({data_.path(), claude.path(), "-w-app", js});
    js->sync_busy = true;
    run_sync_job({data_.path(), std::nullopt, js, {}});
    const std::string out = logs.take();
    EXPECT_NE(out.find("coverage repair: embedded docs without vector rows"), std::string::npos)
        << out;
  }
  auto engine = query::Engine::open(data_.path());
  ASSERT_TRUE(engine.ok());
  auto held = semantic::plane_holds_repo(**engine, embedder->model_id(), "sessions");
  ASSERT_TRUE(held.ok()) << held.error().to_string();
  EXPECT_TRUE(*held);
  auto hits = semantic::search_semantic_in(**engine, "exponential backoff upload retry", 5,
                                           embedder.get(), "sessions");
  ASSERT_TRUE(hits.ok()) << hits.error().to_string();
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0].repo, "sessions");
  // Up to date now: the next sync repairs nothing.
  LogCapture again;
  run_sync_job({data_.path(), std::nullopt, js, {}});
  EXPECT_EQ(again.take().find("coverage repair"), std::string::npos);
}

// An embedder whose saves block until released, to see how many savers run at once.
class SlowSaveEmbedder final : public embed::Embedder {
 public:
  const std::string& model_id() const override { return id_; }
  size_t dim() const override { return 4; }
  Result<std::vector<embed::Vector>> embed(std::span<const std::string> texts) const override {
    return std::vector<embed::Vector>(texts.size(), embed::Vector(4, 0.5f));
  }
  bool save_due() const override { return true; }
  Status persist() const override {
    std::unique_lock<std::mutex> lock(mu_);
    ++persists_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ || persists_ > 1; });
    return fail_ ? Status(Error("disk full")) : ok_status();
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void wait_for_persist() const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return persists_ > 0; });
  }
  int persists() const {
    std::lock_guard<std::mutex> lock(mu_);
    return persists_;
  }
  bool fail_ = false;

 private:
  std::string id_ = "slow-v1";
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int persists_ = 0;
  bool released_ = false;
};

TEST_F(JobsTest, OneSaverAtATime) {
  index(make_plain("notes", "a note\n"), "notes");
  auto embedder = std::make_shared<SlowSaveEmbedder>();
  embedder->fail_ = true;
  auto engine = query::Engine::open(data_.path());
  McpServer s(std::move(*engine), embedder, nullptr);
  const Json args{{"name", "list_files"}, {"arguments", Json::object()}};
  LogCapture logs;
  ASSERT_TRUE(s.call_tool(args).ok());
  embedder->wait_for_persist();
  ASSERT_TRUE(s.call_tool(args).ok());  // the first saver still runs: no second one
  EXPECT_EQ(embedder->persists(), 1);
  embedder->release();
  s.finish_background_work();  // joins the saver, then persists once more
  const std::string out = logs.take();
  EXPECT_EQ(embedder->persists(), 2);
  EXPECT_EQ(count_of(out, "WARN korvane::mcp: background model save failed error=disk full"), 1u)
      << out;
  EXPECT_EQ(count_of(out, "model save at shutdown failed error=disk full"), 1u);
}

TEST_F(JobsTest, TheFirstCallStartsImportAndSyncAndTheEndWaitsForThem) {
  const std::string other = make_git("other", "fn other() {}\n");
  index(other, "other");
  TempDir claude;
  ::setenv("CLAUDE_CONFIG_DIR", claude.path().c_str(), 1);
  auto s = server();
  LogCapture logs;
  const Json args{{"name", "list_files"}, {"arguments", Json::object()}};
  ASSERT_TRUE(s->call_tool(args).ok());
  // refresh_index advances no clock and starts no job.
  s->finish_background_work();
  ::unsetenv("CLAUDE_CONFIG_DIR");
  const std::string out = logs.take();
  EXPECT_EQ(count_of(out, "background sync of other repos"), 1u) << out;
  EXPECT_FALSE(s->jobs().sync_busy);
  EXPECT_FALSE(s->jobs().import_busy);
  EXPECT_FALSE(exists("sync.lock"));
}

// Jobs left for after the reply: a call starts none of them, start_due_jobs starts each due job
// once, and the stdio transport starts them only once the reply is in the output. A starter that
// cannot make threads shows each attempt as a warning, at the moment it is made.
TEST_F(JobsTest, JobsLeftForAfterTheReplyStartOnceTheReplyIsWritten) {
  index(make_git("other", "fn other() {}\n"), "other");
  TempDir claude;
  ::setenv("CLAUDE_CONFIG_DIR", claude.path().c_str(), 1);
  const Json call{{"name", "list_files"}, {"arguments", Json::object()}};
  const std::string warned = "WARN korvane::mcp: cannot start a background job job=";
  set_thread_starter_for_testing([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  {
    auto s = server();
    s->start_jobs_after_reply(true);
    LogCapture logs;
    ASSERT_TRUE(s->call_tool(call).ok());
    const std::string after_call = logs.take();
    EXPECT_EQ(count_of(after_call, warned), 0u) << after_call;
    LogCapture started;
    s->start_due_jobs();
    s->start_due_jobs();  // nothing left
    const std::string out = started.take();
    EXPECT_EQ(count_of(out, warned + "session import"), 1u) << out;
    EXPECT_EQ(count_of(out, warned + "background sync"), 1u) << out;
  }
  // Through the transport: each job's start finds the reply already written.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::fcntl(out[0], F_SETFL, O_NONBLOCK), 0);
  const std::string line =
      Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", call}}.dump() + "\n";
  ASSERT_EQ(::write(in[1], line.data(), line.size()), ssize_t(line.size()));
  ::close(in[1]);
  std::string written;
  std::vector<size_t> seen_at_start;  // bytes of reply in the output as each job started
  set_thread_starter_for_testing([&](std::function<void()>) -> std::thread {
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) written.append(buf, size_t(n));
    seen_at_start.push_back(written.size());
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  {
    LogCapture logs;
    ASSERT_TRUE(run_mcp_stdio(server(), in[0], out[1]).ok());
  }
  set_thread_starter_for_testing(nullptr);
  ::unsetenv("CLAUDE_CONFIG_DIR");
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) written.append(buf, size_t(n));
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), '\n');
  EXPECT_EQ(Json::parse(written)["id"], 7);
  ASSERT_EQ(seen_at_start.size(), 2u);  // the session import and the sync
  for (size_t n : seen_at_start) EXPECT_EQ(n, written.size());
}

// A process out of threads: every job that cannot start is logged and skipped, its flag cleared,
// and the call still answers; once threads can be made again the jobs start as before.
TEST_F(JobsTest, AJobWhoseThreadCannotStartIsSkipped) {
  for (int i = 0; i < 13; ++i)
    index(make_plain("p" + std::to_string(i), "x\n"), "p" + std::to_string(i));
  TempDir claude;
  ::setenv("CLAUDE_CONFIG_DIR", claude.path().c_str(), 1);
  auto s = server();
  set_thread_starter_for_testing([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  LogCapture logs;
  const Json args{{"name", "list_files"}, {"arguments", Json::object()}};
  const ToolResult<ToolAnswer> r = s->call_tool(args);
  set_thread_starter_for_testing(nullptr);
  ASSERT_TRUE(r.ok());
  const std::string out = logs.take();
  for (const char* job : {"compactor", "session import", "background sync"}) {
    SCOPED_TRACE(job);
    EXPECT_EQ(count_of(out, std::string("WARN korvane::mcp: cannot start a background job job=") +
                                job + " error="),
              1u)
        << out;
  }
  EXPECT_FALSE(s->jobs().compactor_running);
  EXPECT_FALSE(s->jobs().import_busy);
  EXPECT_FALSE(s->jobs().sync_busy);
  EXPECT_EQ(shard_count(), 13u);
  s->maybe_compact();
  s->finish_background_work();
  ::unsetenv("CLAUDE_CONFIG_DIR");
  EXPECT_EQ(shard_count(), 6u);
}

TEST_F(JobsTest, RefreshIndexArgumentsAndSummaries) {
  const std::string core = make_git("core", "fn core() {}\n");
  const std::string other = make_git("other", "fn other() {}\n");
  index(core, "core");
  index(other, "other");
  auto s = server("core");
  struct Case {
    const char* name;
    Json args;
    const char* message;
  };
  const Case cases[] = {
      {"empty repo", Json{{"repo", ""}}, "'repo' must be a string"},
      {"repo not a string", Json{{"repo", 3}}, "'repo' must be a string"},
      {"a path", Json{{"repo", "../x"}}, "'repo' must be a repository name"},
      {"a hidden name", Json{{"repo", ".x"}}, "'repo' must be a repository name"},
      {"a NUL", Json{{"repo", std::string("a\0b", 3)}}, "'repo' must be a repository name"},
      {"embed a string", Json{{"embed", "no"}}, "'embed' must be a boolean"},
      {"worktree a number", Json{{"worktree", 1}}, "'worktree' must be a boolean"},
      // A name nothing is registered under: an error, not a summary whose only line failed.
      {"not registered", Json{{"repo", "nope"}}, "repo 'nope' is not registered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s->refresh_index(c.args, OutputFormat::kText);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_FALSE(exists("repos/nope.lock"));

  // A commit in another repository is seen by a HEAD refresh of every repository.
  write_file(other + "/more.rs", "fn more() {}\n");
  git(other, "add -A");
  git(other, "commit -q -m second");
  auto all = s->refresh_index(Json{{"worktree", false}, {"repo", nullptr}}, OutputFormat::kText);
  ASSERT_TRUE(all.ok());
  const std::string text = (*all)["content"][0]["text"];
  EXPECT_TRUE(text.starts_with("other: +1 -0 =1 (")) << text;
  EXPECT_TRUE(text.ends_with("\n-- 2 repos checked, 1 changed, 0 chunks embedded, index reloaded"))
      << text;
  auto found = s->call_tool(Json{{"name", "list_files"}, {"arguments", Json{{"repo", "other"}}}});
  ASSERT_TRUE(found.ok());
  EXPECT_NE(found->content["content"][0]["text"].get<std::string>().find("more.rs"),
            std::string::npos);
  // Nothing changed: the engine is still reopened and the summary says so.
  auto again = s->refresh_index(Json{{"repo", "core"}}, OutputFormat::kText);
  EXPECT_EQ((*again)["content"][0]["text"],
            "-- 1 repo checked, 0 changed, 0 chunks embedded, index reloaded");
}

// A refresh in which a repository cannot be re-indexed (here its folder is gone; a full disk or
// a damaged shard fail alike) is an error that names it, not a summary saying the index was
// reloaded; what the other repositories changed is indexed all the same.
TEST_F(JobsTest, ARefreshWithAFailedRepositoryIsAnError) {
  const std::string core = make_git("core", "fn core() {}\n");
  const std::string other = make_git("other", "fn other() {}\n");
  index(core, "core");
  index(other, "other");
  auto s = server("core");
  write_file(core + "/more.rs", "fn more() {}\n");
  fs::remove_all(other);
  struct Case {
    const char* name;
    Json args;
    OutputFormat format;
    const char* core_line;  // the start of core's line, or "" when core no longer changes
    const char* summary;
  };
  const Case cases[] = {
      {"text", Json::object(), OutputFormat::kText, "\ncore: +1 -0 =1 (",
       "\n-- 1 of 2 repos failed to re-index; 1 changed, 0 chunks embedded"},
      {"json, nothing else changed", Json{{"format", "json"}}, OutputFormat::kJson, "",
       "\n-- 1 of 2 repos failed to re-index; 0 changed, 0 chunks embedded"},
      {"the one repository", Json{{"repo", "other"}}, OutputFormat::kText, "",
       "\n-- 1 of 1 repo failed to re-index; 0 changed, 0 chunks embedded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s->call_tool(Json{{"name", "refresh_index"}, {"arguments", c.args}});
    ASSERT_FALSE(r.ok()) << dump_json(r->content);
    EXPECT_EQ(r.error().code, -32603);
    const std::string& message = r.error().message;
    EXPECT_TRUE(message.starts_with("other: FAILED ")) << message;
    EXPECT_EQ(message.find("index reloaded"), std::string::npos) << message;
    EXPECT_EQ(message.find("core: +") != std::string::npos, *c.core_line != '\0') << message;
    if (*c.core_line != '\0') {
      EXPECT_NE(message.find(c.core_line), std::string::npos) << message;
    }
    EXPECT_TRUE(message.ends_with(c.summary)) << message;
  }
  auto found = s->call_tool(Json{{"name", "list_files"}, {"arguments", Json{{"repo", "core"}}}});
  ASSERT_TRUE(found.ok());
  EXPECT_NE(found->content["content"][0]["text"].get<std::string>().find("more.rs"),
            std::string::npos);
}

}  // namespace
}  // namespace korvane::mcp
