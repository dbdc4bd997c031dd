// The state of one MCP session over stdio: the live engine (swapped for a fresh one when the
// shards on disk change), the session's current repository with its watcher and working-tree
// cache, the clocks of throttled checks, the read cache of read_span and the background jobs
// (compaction, model saving, embedding of changed paths, session import, sync of the other
// repositories, sidecar prewarm). The stdio loop owns the server and hands it one message at a
// time; the jobs share only JobState with it.
//
// Lock order, outermost first: watch_mu_, worktree_mu_, engine_mu_, then the pending-embed set
// and the embed-thread slot. The warm slot is held while the engine read lock is taken.
// current_mu_ and the read cache are taken alone or inside the engine read lock; the clocks, the
// stamp and the saver, compactor, import and sync slots alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/mcp/call_tool.h"
#include "app/mcp/job_state.h"
#include "app/mcp/shards_stamp.h"
#include "app/mcp/state_check.h"
#include "app/mcp/tool_result.h"
#include "app/mcp/watch.h"
#include "ingest/content_delta.h"
#include "query/engine.h"
#include "types/json.h"
#include "types/result.h"

namespace korvane::mcp {

// A successful tool call: the MCP content and the built-in byte count, when the tool knows it.
struct ToolAnswer {
  Json content;
  std::optional<uint64_t> builtin;
};

// Replies larger than this become an error: clients drop a session on very large messages.
inline constexpr size_t kMaxReplyBytes = 8u << 20;

class McpServer {
 public:
  // Takes an opened engine. The embedder and reranker are optional (without them the semantic
  // searches and reranking fail, and nothing is embedded).
  McpServer(std::unique_ptr<query::Engine> engine, embed::EmbedderPtr embedder,
            embed::RerankerPtr reranker);
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // Makes `repo` current and starts its watcher; returns the server for chaining.
  McpServer& with_current_repo(std::optional<std::string> repo);
  // A copy of the current repository's name.
  std::optional<std::string> current() const;
  // Replaces the live engine by one freshly opened on `data_dir`, carrying its caches over; the
  // live engine stays when the open fails. Shard files that do not open are left out of the
  // fresh engine (its shard set lists them), so that a damaged file fails the calls, not the
  // session.
  Status swap_engine(const std::string& data_dir);
  // Makes `repo` (or none) current, replacing the watcher. Never fails: a watcher that cannot
  // start is logged and the session goes on without auto-refresh.
  void set_current_repo(std::optional<std::string> repo);

  // One tools/call: housekeeping (reload, adoption, auto-refresh), then the tool. While another
  // process re-indexes the current repository, the call waits up to other_reindex_wait for it;
  // when it still runs, or the call's own re-index found the repository's lock held, the answer
  // says it may lag the working tree. The background
  // jobs that have come due (compaction check, model save, session import, sync of the other
  // repositories) start once the answer stands, or are left for start_due_jobs (see below).
  ToolResult<ToolAnswer> call_tool(const Json& params);
  // With `later` set, a call leaves the jobs it finds due to start_due_jobs, which the transport
  // calls once the reply is written: a job the call starts (the first call starts several) would
  // otherwise compete for the machine with the rest of the call and the writing of its reply.
  void start_jobs_after_reply(bool later);
  // How long a call waits for another process's re-index of the current repository (tests).
  void set_other_reindex_wait(std::chrono::milliseconds wait) { other_reindex_wait_ = wait; }
  // Starts the jobs calls left since the last time; nothing when none did.
  void start_due_jobs();
  // Appends one line to <data>/usage/<date>.jsonl (unless KORVANE_NO_USAGE is set).
  void log_usage(std::string_view tool, uint64_t ms, uint64_t bytes,
                 std::optional<uint64_t> builtin, bool ok);
  // Answers one JSON-RPC message; nothing for a notification.
  std::optional<Json> handle_one(const Json& message);
  // End-of-session work: tells every background job to stop, waits for all of them (so that
  // no lock file stays behind) and saves the embedder's model.
  void finish_background_work();

  // The refresh_index tool: re-indexes one or every repository, embeds what changed, reopens the
  // engine and considers a compaction.
  ToolResult<Json> refresh_index(const Json& arguments, OutputFormat format);
  // Starts the compactor thread when the shards, the vector segments or the model call for it.
  void maybe_compact();
  // Queues changed paths of the current repository and starts the path-embedding thread. With
  // `lagging`, the thread also embeds the repository's documents whose rows lag their indexed
  // content, whoever indexed them.
  void embed_current_paths(const std::string& repo, const std::string& data_dir,
                           const std::vector<std::string>& paths, bool lagging = false);
  // Loads the semantic sidecars on a second engine in the background, for the next call to adopt.
  void prewarm_sidecars();
  // Builds the outline tables of the index's languages and parses a document of each in the
  // background, for the first lookup.
  void prewarm_lookups();
  // Warms the heaps of the data-parallel pool's threads (warm_pool_threads) on a thread of its
  // own, which the idle steps start once the request thread's own buffer is warm.
  void prewarm_pool();

  // What idle_step did: ran a short step (another may follow at once), found nothing to do yet
  // (the prewarm has not parked its engine: ask again a little later), or has nothing left.
  enum class IdleStep { kRan, kWaiting, kDone };
  // One short piece of the work the transport runs on the request thread while no input waits,
  // so that the first tool call finds it done: adopting the engine the prewarm parked (as the
  // next call would), then what a thread builds for itself on first use and a prewarm thread
  // cannot build for another (its buffer for decompressed documents, its parser per language).
  // A step starts the warming of the pool threads that decompress a call's hits
  // (prewarm_pool), a step looks up a name the parses found (warm_lookup), a step runs the
  // registration check a call runs first and touches the stack and code pages a call reaches
  // (call_path_warmup.h), and the last one asks the vector plane for that name's nearest rows
  // (warm_semantic_rows). Changes nothing a call can observe; each step is one adoption, one
  // decompression of at most kIdleDecodeBytes, the start of a thread, one parse of a document
  // of at most kWarmParseBytes, the two lookups of warm_lookup, one state file read and
  // kWarmStackBytes of stack, or one vector search.
  IdleStep idle_step();

  // What the background jobs share with the server (flags, clock, caches), for tests.
  JobState& jobs() { return *jobs_; }
  // Whether a prewarmed engine waits in the warm slot, and whether the live engine has the
  // model's vector and BM25 sets open, for tests.
  bool warm_engine_parked() const;
  bool sidecars_loaded(const std::string& model_id) const;
  // The live engine and the parked one (null when the slot is empty), for tests.
  const query::Engine* live_engine() const;
  const query::Engine* parked_engine() const;

  // The live engine's data directory.
  std::string data_dir() const;

 private:
  std::string instructions();
  // A debug line saying that the idle warm-up step `stage` finished, and when (since start).
  void note_warmup(const char* stage) const;
  void reload_if_needed(const std::string& data_dir);
  void adopt_repo_at(const std::string& data_dir);
  // False when the re-index found the repository's lock held by another process for its whole
  // wait: the watcher's change is kept for the next call.
  bool auto_refresh(const std::string& data_dir);
  // The re-index of the current repository by the call, after another process's: false when the
  // index could not be brought up to the working tree because that process still holds the lock.
  bool refresh_current(const std::string& data_dir, const std::string& repo);
  void adopt_warm_engine();
  void maybe_save_model();
  void maybe_import_sessions(const std::string& data_dir);
  void maybe_sync_others(const std::string& data_dir);
  // Whether the clock's interval has passed; stamps it when it has.
  bool interval_due(std::optional<JobClock::time_point>& clock, std::chrono::seconds interval);
  // Once per server: a note when the executable on disk changed since start.
  void newer_binary_check(Json& result);

  mutable std::shared_mutex engine_mu_;
  std::unique_ptr<query::Engine> engine_;
  embed::EmbedderPtr embedder_;  // none: the semantic tools and embedding steps are off
  embed::RerankerPtr reranker_;
  const OutputFormat default_format_;

  mutable std::shared_mutex current_mu_;
  std::optional<std::string> current_repo_;
  std::mutex watch_mu_;
  std::unique_ptr<RepoWatch> watch_;
  std::mutex worktree_mu_;
  ingest::WorktreeCache worktree_cache_;

  std::mutex stamp_mu_;
  ShardsStamp shards_stamp_;
  RegistrationCheck registration_;  // whether the current repository is still registered
  const JobStatePtr jobs_;

  std::mutex clocks_mu_;
  std::optional<JobClock::time_point> repo_checked_;
  std::optional<JobClock::time_point> exe_checked_;
  std::optional<JobClock::time_point> compact_checked_;
  std::optional<JobClock::time_point> sessions_last_;
  std::optional<JobClock::time_point> sync_last_;
  // The data directory of the last call whose jobs wait for start_due_jobs.
  bool jobs_after_reply_ = false;
  std::chrono::milliseconds other_reindex_wait_;
  std::optional<std::string> jobs_due_in_;

  // Thread slots: the last thread of each kind, waited for before the next one starts and at the
  // end of the session.
  std::mutex compactor_mu_;
  std::optional<std::thread> compactor_;
  std::mutex saver_mu_;
  std::optional<std::thread> saver_;
  std::shared_ptr<std::atomic<bool>> saver_done_;
  std::mutex embed_thread_mu_;
  std::optional<std::thread> embed_thread_;
  std::mutex import_mu_;
  std::optional<std::thread> import_thread_;
  std::mutex sync_mu_;
  std::optional<std::thread> sync_thread_;

  // An engine whose sidecars the prewarm thread loaded, until the next call adopts them, with
  // the stamp of the shard directory taken before it was opened.
  struct WarmSlot {
    std::mutex mu;
    std::unique_ptr<query::Engine> engine;
    ShardsStamp stamp;
    bool started = false;   // a prewarm thread was started
    bool finished = false;  // and has ended, with an engine parked or not
  };
  // The idle steps' progress: adoption, the decompression, the start of the pool's warming, the
  // parse samples one by one, the lookups, the call path, then the vector search.
  enum class IdleStage { kAdopt, kDecode, kPool, kParse, kLookup, kCallPath, kSemantic, kDone };
  IdleStage idle_stage_ = IdleStage::kAdopt;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::vector<index::VisibleDoc> idle_samples_;
  const query::Engine* idle_engine_ = nullptr;  // the engine the samples were chosen from
  size_t idle_next_sample_ = 0;
  std::string idle_lookup_name_;  // the longest definition name the parses met
  const std::shared_ptr<WarmSlot> warm_slot_ = std::make_shared<WarmSlot>();

  struct ExeStamp {
    std::string path;
    uint64_t size = 0;
    std::optional<std::pair<int64_t, uint32_t>> mtime;
  };
  std::optional<ExeStamp> exe_stamp_;
  bool newer_binary_noted_ = false;
  bool finished_ = false;  // the end-of-session work ran

  ReadCache read_cache_;
};

}  // namespace korvane::mcp
