#include "app/mcp/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "app/mcp/job_thread.h"
#include "app/mcp/other_reindex.h"
#include "app/mcp/semantic_ops.h"
#include "app/mcp/tool_arms.h"
#include "app/repo_containing.h"
#include "core/log.h"
#include "embed/rindex_embedder.h"
#include "ingest/cas.h"
#include "ingest/repo_state.h"
#include "ingest/worktree.h"
#include "ingest/write_shard.h"

namespace korvane::mcp {
namespace {

constexpr const char* kTarget = "korvane::mcp";

std::optional<std::pair<int64_t, uint32_t>> mtime_of(const struct stat& st) {
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000) return std::nullopt;
  return std::pair<int64_t, uint32_t>{int64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec)};
}

std::string canonical_or_same(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace

McpServer::McpServer(std::unique_ptr<query::Engine> engine, embed::EmbedderPtr embedder,
                     embed::RerankerPtr reranker)
    : engine_(std::move(engine)),
      embedder_(std::move(embedder)),
      reranker_(std::move(reranker)),
      default_format_(output_format_from_env()),
      jobs_(std::make_shared<JobState>(embedder_)),
      other_reindex_wait_(kOtherReindexWait) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    struct stat st;
    std::string path(buf, size_t(n));
    if (::stat(path.c_str(), &st) == 0)
      exe_stamp_ = ExeStamp{path, uint64_t(st.st_size), mtime_of(st)};
  }
}

McpServer::~McpServer() { finish_background_work(); }

McpServer& McpServer::with_current_repo(std::optional<std::string> repo) {
  set_current_repo(std::move(repo));
  return *this;
}

std::optional<std::string> McpServer::current() const {
  std::shared_lock<std::shared_mutex> lock(current_mu_);
  return current_repo_;
}

std::string McpServer::data_dir() const {
  std::shared_lock<std::shared_mutex> lock(engine_mu_);
  return engine_->root();
}

Status McpServer::swap_engine(const std::string& data_dir) {
  KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<query::Engine> fresh,
                           query::Engine::open(data_dir, nullptr, index::OnDamagedShard::kLeaveOut,
                                               index::OnDamagedRecord::kKeepAside));
  std::unique_ptr<query::Engine> old;
  {
    std::unique_lock<std::shared_mutex> lock(engine_mu_);
    fresh->inherit_caches(*engine_);
    semantic::inherit_sidecars(*fresh, *engine_);
    old = std::move(engine_);
    engine_ = std::move(fresh);
  }
  return ok_status();
}

void McpServer::set_current_repo(std::optional<std::string> repo) {
  std::unique_ptr<RepoWatch> watcher;
  if (repo) {
    const std::string data = data_dir();
    Result<ingest::RepoState> state = ingest::load_state(data, *repo);
    if (state.ok()) {
      Result<std::unique_ptr<RepoWatch>> w =
          RepoWatch::start(canonical_or_same(state->path),
                           state->plain ? ingest::Listing::kPlain : ingest::Listing::kGit);
      if (w.ok()) {
        watcher = std::move(*w);
      } else {
        log::warn(kTarget, "cannot watch repo; auto-refresh off",
                  {{"error", w.error().message()}, {"root", state->path}});
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(watch_mu_);
    watch_ = std::move(watcher);
  }
  {
    std::lock_guard<std::mutex> lock(worktree_mu_);
    worktree_cache_.clear();
  }
  {
    // Paths still queued for embedding belong to the repository that stops being current.
    std::lock_guard<std::mutex> lock(jobs_->pending_mu);
    if (!repo || jobs_->pending_repo != *repo) {
      jobs_->pending_embed.clear();
      jobs_->pending_lagging = false;
      jobs_->pending_repo = repo.value_or("");
    }
  }
  std::unique_lock<std::shared_mutex> lock(current_mu_);
  current_repo_ = std::move(repo);
}

void McpServer::reload_if_needed(const std::string& data_dir) {
  const ShardsStamp stamp = shards_stamp(data_dir + "/shards");
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(stamp_mu_);
    if (!(stamp == shards_stamp_)) {
      shards_stamp_ = stamp;
      changed = true;
    }
  }
  const bool requested = jobs_->reload_requested.exchange(false);
  if (changed || requested) {
    Status s = swap_engine(data_dir);
    if (!s.ok())
      log::warn(kTarget, "reopen after compaction failed", {{"error", s.error().message()}});
  }
  if (changed) {
    // Another writer may have indexed the current repository from its last commit (a `reindex
    // --all`, a sync): its working tree, uncommitted and untracked files included, is indexed
    // again before the call. When nothing of it changed, that re-index writes nothing.
    std::lock_guard<std::mutex> lock(watch_mu_);
    if (watch_) watch_->mark_dirty();
  }
  // A current repository whose registration went away is dropped with its watcher and cache, so
  // that edits no longer trigger re-indexes that must fail and adoption can pick another one.
  if (std::optional<std::string> cur = current()) {
    if (!registration_.registered(data_dir, *cur)) {
      log::warn(kTarget, "current repo is no longer registered; dropping it", {{"repo", *cur}});
      set_current_repo(std::nullopt);
    }
  }
}

void McpServer::adopt_repo_at(const std::string& data_dir) {
  {
    std::lock_guard<std::mutex> lock(clocks_mu_);
    const auto now = jobs_->clock.now();
    if (!interval_elapsed(repo_checked_, now, std::chrono::seconds(60))) return;
    repo_checked_ = now;
  }
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return;
  if (std::optional<std::string> name = app::repo_containing(data_dir, buf)) {
    log::info(kTarget, "working directory is now under a registered repo; adopting it",
              {{"repo", *name}});
    set_current_repo(std::move(name));
  }
}

bool McpServer::auto_refresh(const std::string& data_dir) {
  std::unique_lock<std::mutex> watch_lock(watch_mu_);
  if (!watch_) return true;
  if (!watch_->take_dirty()) {
    // Paths left over from a failed or deferred embedding are tried again.
    const std::optional<std::string> repo = current();
    bool pending = false;
    {
      std::lock_guard<std::mutex> lock(jobs_->pending_mu);
      pending = !jobs_->pending_embed.empty() || jobs_->pending_lagging;
    }
    if (repo && pending) embed_current_paths(*repo, data_dir, {});
    return true;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::optional<std::string> repo = current();
  if (!repo) return true;
  Result<ingest::cas::Cas> cas = ingest::cas::Cas::open(data_dir + "/cas");
  if (!cas.ok()) {
    log::warn(kTarget, "auto-refresh: cannot open cas", {{"error", cas.error().message()}});
    return true;
  }
  std::unique_lock<std::mutex> cache_lock(worktree_mu_);
  Result<ingest::IndexReport> report =
      ingest::reindex_worktree_cached(*repo, data_dir, *cas, &worktree_cache_);
  if (!report.ok()) {
    log::warn(kTarget, "auto-refresh failed", {{"error", report.error().message()}});
    if (!ingest::is_repo_busy(report.error())) return true;
    // Nothing was written: the change is still to be indexed, by the next call.
    watch_->mark_dirty();
    return false;
  }
  if (report->added == 0 && report->deleted == 0) {
    // The watcher saw a change the index already holds: another writer (the Bash hook, a
    // command-line re-index, another server) indexed it, and may not have embedded it. The job
    // embeds what lags, off this thread.
    embed_current_paths(*repo, data_dir, {}, true);
    return true;
  }
  // The stamp is taken before the engine opens, so that a shard another process writes in
  // between is seen as a change by the next call rather than passed over.
  const ShardsStamp stamp = shards_stamp(data_dir + "/shards");
  Status s = swap_engine(data_dir);
  if (!s.ok()) log::warn(kTarget, "auto-refresh: reopen failed", {{"error", s.error().message()}});
  if (s.ok()) {
    // The engine now shows the new shard; its stamp is the one the next reload check compares.
    std::lock_guard<std::mutex> lock(stamp_mu_);
    shards_stamp_ = stamp;
  }
  embed_current_paths(*repo, data_dir, report->paths, true);
  cache_lock.unlock();
  watch_lock.unlock();
  maybe_compact();
  log::debug(kTarget, "auto-refresh",
             {{"repo", *repo},
              {"added", report->added},
              {"deleted", report->deleted},
              {"ms", ingest::elapsed_ms(start)}});
  return true;
}

bool McpServer::refresh_current(const std::string& data_dir, const std::string& repo) {
  switch (wait_for_other_reindex(data_dir, repo, other_reindex_wait_)) {
    case OtherReindex::kNone:
      break;
    case OtherReindex::kEnded:
      // What it wrote is read, and the working tree indexed again over it.
      reload_if_needed(data_dir);
      break;
    case OtherReindex::kRunning:
      // A re-index of ours would only wait for the lock again; the watcher's change stays
      // pending for the next call.
      return false;
  }
  return auto_refresh(data_dir);
}

ToolResult<ToolAnswer> McpServer::call_tool(const Json& params) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    return invalid("missing 'name' parameter");
  }
  const std::string name = params["name"].get<std::string>();
  const Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
  MCP_ASSIGN_OR_RETURN(OutputFormat format, opt_format(arguments, default_format_));
  if (name == "refresh_index") {
    MCP_ASSIGN_OR_RETURN(Json content, refresh_index(arguments, format));
    return ToolAnswer{std::move(content), std::nullopt};
  }

  adopt_warm_engine();
  const std::string data = data_dir();
  std::optional<std::string> lagging;  // the current repository, when the index may lag it
  if (!data.empty()) {
    reload_if_needed(data);
    if (!current()) adopt_repo_at(data);
    if (std::optional<std::string> repo = current(); repo && !refresh_current(data, *repo)) {
      lagging = std::move(repo);
    }
  }

  ToolResult<Json> out = Json();
  std::optional<uint64_t> builtin;
  {
    std::shared_lock<std::shared_mutex> lock(engine_mu_);
    const std::optional<std::string> repo = current();
    out = mcp::call_tool(ToolCall{*engine_, embedder_.get(), reranker_.get(), name, arguments,
                                  format, repo, read_cache_, builtin});
  }
  // The background jobs that are due start once the answer stands: a job that this call starts
  // (the first call starts several) would otherwise compete with the call for the machine.
  {
    std::lock_guard<std::mutex> lock(clocks_mu_);
    jobs_due_in_ = data;
  }
  if (!jobs_after_reply_) start_due_jobs();
  if (!out.ok()) return out.error();
  if (lagging) {
    add_note(out.value(),
             "[korvane: repo '" + *lagging +
                 "' is being re-indexed by another process; this answer may lag its working tree]",
             format);
  }
  return ToolAnswer{std::move(out.value()), builtin};
}

void McpServer::start_jobs_after_reply(bool later) { jobs_after_reply_ = later; }

void McpServer::start_due_jobs() {
  std::optional<std::string> due;
  {
    std::lock_guard<std::mutex> lock(clocks_mu_);
    due.swap(jobs_due_in_);
  }
  if (!due || due->empty()) return;
  const std::string& data = *due;
  if (interval_due(compact_checked_, std::chrono::seconds(60))) maybe_compact();
  maybe_save_model();
  maybe_import_sessions(data);
  maybe_sync_others(data);
}

bool McpServer::interval_due(std::optional<JobClock::time_point>& clock,
                             std::chrono::seconds interval) {
  std::lock_guard<std::mutex> lock(clocks_mu_);
  const auto now = jobs_->clock.now();
  if (!interval_elapsed(clock, now, interval)) return false;
  clock = now;
  return true;
}

void McpServer::finish_background_work() {
  jobs_->stop.store(true);
  {
    std::lock_guard<std::mutex> lock(embed_thread_mu_);
    join_slot(embed_thread_);
  }
  {
    std::lock_guard<std::mutex> lock(compactor_mu_);
    join_slot(compactor_);
  }
  {
    std::lock_guard<std::mutex> lock(saver_mu_);
    join_slot(saver_);
  }
  {
    std::lock_guard<std::mutex> lock(import_mu_);
    join_slot(import_thread_);
  }
  {
    std::lock_guard<std::mutex> lock(sync_mu_);
    join_slot(sync_thread_);
  }
  if (embedder_ && !finished_) {
    // The last save: copying and mapping what it wrote would only lengthen the stop.
    if (const auto* ri = dynamic_cast<const embed::RandomIndexingEmbedder*>(embedder_.get()))
      ri->hold_lookup_tables_no_more();
    if (Status s = embedder_->persist(); !s.ok()) {
      log::warn(kTarget, "model save at shutdown failed", {{"error", s.error().message()}});
    }
    if (Status s = embedder_->flush(); !s.ok()) {
      log::warn(kTarget, "embedder flush at shutdown failed", {{"error", s.error().message()}});
    }
  }
  finished_ = true;
  std::lock_guard<std::mutex> lock(watch_mu_);
  watch_.reset();
}

}  // namespace korvane::mcp
