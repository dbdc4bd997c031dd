// The server's side of its background jobs: when each starts, with which inputs, and the
// path-embedding, saver and prewarm threads, which are small enough to live here.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <utility>

#include "app/mcp/call_path_warmup.h"
#include "app/mcp/compactor.h"
#include "app/mcp/engine_warmup.h"
#include "app/mcp/import_job.h"
#include "app/mcp/job_thread.h"
#include "app/mcp/lookup_warmup.h"
#include "app/mcp/pool_warmup.h"
#include "app/mcp/semantic_ops.h"
#include "app/mcp/server.h"
#include "app/mcp/shards_stamp.h"
#include "app/mcp/sync_job.h"
#include "app/sessions/claude_dirs.h"
#include "core/huge_pages.h"
#include "core/log.h"
#include "core/parallel.h"

namespace korvane::mcp {
namespace {

constexpr const char* kTarget = "korvane::mcp";
// The pool prewarm's data-parallel loops to reach every pool thread, at most.
constexpr int kPoolRounds = 16;

uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now <= start) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

std::optional<std::string> working_dir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Passes over the pending paths until none is left or a pass fails; a failed pass keeps its
// paths queued for the next start, after the back-off.
void embed_paths_job(const std::string& data_dir, const std::string& repo, const JobStatePtr& js) {
  JobState& jobs = *js;
  while (!jobs.stopping()) {
    std::vector<std::string> batch;
    bool lagging = false;
    {
      std::lock_guard<std::mutex> lock(jobs.pending_mu);
      if (jobs.pending_repo != repo) break;  // the repository stopped being current
      batch.assign(jobs.pending_embed.begin(), jobs.pending_embed.end());
      lagging = std::exchange(jobs.pending_lagging, false);
    }
    if (batch.empty() && !lagging) break;
    const auto start = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> embed_lock(jobs.embed_lock);
    Result<semantic::EmbedCounts> r = [&]() -> Result<semantic::EmbedCounts> {
      KORVANE_ASSIGN_OR_RETURN(index::ShardSet set,
                               index::ShardSet::open_dir(data_dir + "/shards"));
      if (lagging) {
        // Documents another writer re-indexed without embedding them join the batch.
        const std::vector<std::string> only{repo};
        KORVANE_ASSIGN_OR_RETURN(
            std::vector<semantic::DocKey> docs,
            semantic::stale_docs(set, data_dir, jobs.embedder->model_id(), {}, &only));
        std::set<std::string> paths(batch.begin(), batch.end());
        for (semantic::DocKey& d : docs) {
          if (d.first == repo && paths.insert(d.second).second) batch.push_back(d.second);
        }
      }
      if (batch.empty()) return semantic::EmbedCounts{};
      return semantic::embed_paths(set, data_dir, repo, batch, jobs.embedder);
    }();
    if (!r.ok()) {
      if (lagging) {
        std::lock_guard<std::mutex> lock(jobs.pending_mu);
        if (jobs.pending_repo == repo) jobs.pending_lagging = true;
      }
      if (jobs.embed_backoff.failed(jobs.clock.now())) {
        log::warn(kTarget, "auto-refresh: embed deferred",
                  {{"error", r.error().message()}, {"pending", batch.size()}});
      }
      break;
    }
    jobs.embed_backoff.succeeded();
    {
      std::lock_guard<std::mutex> lock(jobs.pending_mu);
      if (jobs.pending_repo == repo) {
        for (const std::string& p : batch) jobs.pending_embed.erase(p);
      }
    }
    if (batch.empty()) continue;  // nothing lagged
    jobs.reload_requested.store(true);
    log::debug(kTarget, "auto-refresh: semantic plane updated",
               {{"paths", batch.size()}, {"ms", ms_since(start)}});
  }
  jobs.embed_running.store(false);
}

// One allocation past the allocator's small sizes, freed at once: the allocator sorts the small
// blocks freed so far (as after the idle steps' parses) on such a request, which the next
// call's first one would otherwise pay for.
void settle_small_blocks() {
  void* block = std::malloc(64u << 10);
  asm volatile("" : : "r"(block) : "memory");
  std::free(block);
}

}  // namespace

void McpServer::adopt_warm_engine() {
  std::unique_ptr<query::Engine> warm;
  ShardsStamp warm_stamp;
  {
    std::lock_guard<std::mutex> slot(warm_slot_->mu);
    warm = std::move(warm_slot_->engine);
    warm_stamp = warm_slot_->stamp;
  }
  if (!warm) return;
  // The warm engine sees the shards a reopen would see while the directory's stamp is the one
  // taken before it opened: it becomes the live engine, with what the prewarm built for its
  // shards, and the reload check finds nothing new. Otherwise only its sidecars are kept.
  const bool current = shards_stamp(warm->root() + "/shards") == warm_stamp;
  std::unique_ptr<query::Engine> old;
  {
    std::unique_lock<std::shared_mutex> lock(engine_mu_);
    if (!current || warm->root() != engine_->root()) {
      semantic::inherit_sidecars(*engine_, *warm);
      return;
    }
    semantic::inherit_sidecars(*warm, *engine_);
    old = std::move(engine_);
    engine_ = std::move(warm);
  }
  std::lock_guard<std::mutex> lock(stamp_mu_);
  shards_stamp_ = warm_stamp;
}

void McpServer::prewarm_sidecars() {
  const std::string data = data_dir();
  if (data.empty() || !embedder_) return;
  const std::string model = embedder_->model_id();
  {
    std::lock_guard<std::mutex> lock(warm_slot_->mu);
    warm_slot_->started = true;
  }
  std::optional<std::thread> t = start_job_thread("prewarm", [data, model, slot = warm_slot_,
                                                              jobs = jobs_, started = started_] {
    std::unique_ptr<query::Engine> warm;
    const ShardsStamp stamp = shards_stamp(data + "/shards");
    if (Result<std::unique_ptr<query::Engine>> engine = query::Engine::open(
            data, nullptr, index::OnDamagedShard::kLeaveOut, index::OnDamagedRecord::kKeepAside);
        engine.ok()) {
      semantic::load_sidecars(**engine, model, &jobs->stop);
      warm_engine(**engine, &jobs->stop);
      semantic::learn_readable_rows(**engine, model, &jobs->stop);
      if (!jobs->stopping()) warm = std::move(*engine);
    }
    // The tables just built are what every call reads: on huge pages, a call after an idle
    // spell touches a few pages of them rather than hundreds.
    if (warm) collapse_thread_arena();
    log::debug(kTarget, "sidecar prewarm done", {{"ms", ms_since(started)}});
    std::lock_guard<std::mutex> lock(slot->mu);
    slot->finished = true;
    if (!warm) return;
    slot->engine = std::move(warm);
    slot->stamp = stamp;
  });
  if (t) {
    t->detach();
  } else {
    std::lock_guard<std::mutex> lock(warm_slot_->mu);
    warm_slot_->finished = true;
  }
}

void McpServer::note_warmup(const char* stage) const {
  log::debug(kTarget, "idle warm-up step done", {{"step", stage}, {"ms", ms_since(started_)}});
}

McpServer::IdleStep McpServer::idle_step() {
  switch (idle_stage_) {
    case IdleStage::kAdopt: {
      {
        std::lock_guard<std::mutex> slot(warm_slot_->mu);
        if (warm_slot_->started && !warm_slot_->finished) return IdleStep::kWaiting;
      }
      adopt_warm_engine();
      note_warmup("adopt");
      idle_stage_ = IdleStage::kDecode;
      return IdleStep::kRan;
    }
    case IdleStage::kDecode: {
      std::shared_lock<std::shared_mutex> lock(engine_mu_);
      const index::ShardSet& shards = engine_->shards();
      idle_samples_ = parse_samples(shards, indexed_languages(shards));
      idle_engine_ = engine_.get();
      warm_decode_buffer(shards, kIdleDecodeBytes);
      warm_thread_heap();
      note_warmup("decode");
      idle_stage_ = IdleStage::kPool;
      return IdleStep::kRan;
    }
    case IdleStage::kPool: {
      // On a thread of its own: the pool threads' first writes fault (tens of ms), and input
      // must not wait for them.
      prewarm_pool();
      note_warmup("pool");
      idle_stage_ = IdleStage::kParse;
      return IdleStep::kRan;
    }
    case IdleStage::kParse: {
      if (idle_next_sample_ >= idle_samples_.size()) {
        idle_samples_.clear();
        note_warmup("parse");
        idle_stage_ = IdleStage::kLookup;
        return IdleStep::kRan;
      }
      std::shared_lock<std::shared_mutex> lock(engine_mu_);
      // The samples name documents of the engine they were chosen from: after a reload the rest
      // are left. (Should a new engine take the old one's address, a sample names another
      // document or none: it is only parsed and dropped, or not read at all.)
      if (engine_.get() != idle_engine_) idle_next_sample_ = idle_samples_.size();
      if (idle_next_sample_ < idle_samples_.size()) {
        std::string name =
            warm_parsers(engine_->shards(), {idle_samples_[idle_next_sample_++]}, nullptr);
        if (name.size() > idle_lookup_name_.size()) idle_lookup_name_ = std::move(name);
      }
      return IdleStep::kRan;
    }
    case IdleStage::kLookup: {
      {
        // Any engine will do: the name only picks what to look up.
        std::shared_lock<std::shared_mutex> lock(engine_mu_);
        warm_lookup(*engine_, idle_lookup_name_);
      }
      note_warmup("lookup");
      idle_stage_ = IdleStage::kCallPath;
      return IdleStep::kRan;
    }
    case IdleStage::kCallPath: {
      // What every call checks before its tool, whose first check alone reads and parses the
      // state file (the check keeps its verdict while the file's stamp stays), and the stack and
      // code pages a call reaches that the steps before did not.
      const std::string data = data_dir();
      if (std::optional<std::string> cur = current(); cur && !data.empty()) {
        (void)registration_.registered(data, *cur);
      }
      fault_in_stack(kWarmStackBytes);
      map_code_pages();
      note_warmup("call path");
      idle_stage_ = IdleStage::kSemantic;
      return IdleStep::kRan;
    }
    case IdleStage::kSemantic: {
      if (embedder_) {
        std::shared_lock<std::shared_mutex> lock(engine_mu_);
        semantic::warm_semantic_rows(*engine_, *embedder_, idle_lookup_name_);
      }
      idle_lookup_name_.clear();
      settle_small_blocks();
      note_warmup("semantic");
      idle_stage_ = IdleStage::kDone;
      return IdleStep::kDone;
    }
    case IdleStage::kDone:
      break;
  }
  return IdleStep::kDone;
}

void McpServer::prewarm_pool() {
  const std::string data = data_dir();
  if (data.empty()) return;
  std::optional<std::thread> t =
      start_job_thread("pool prewarm", [data, jobs = jobs_, started = started_] {
        Result<index::ShardSet> set = index::ShardSet::open_dir(data + "/shards");
        if (!set.ok()) return;
        // Which pool threads join a loop is up to them: a few loops, until each has run a piece.
        for (int round = 0; round < kPoolRounds && !jobs->stopping(); ++round) {
          const size_t warmed =
              warm_pool_threads([&set] { warm_decode_buffer(*set, kIdleDecodeBytes); });
          if (warmed >= size_t(parallel::max_concurrency())) break;
        }
        log::debug(kTarget, "pool prewarm done", {{"ms", ms_since(started)}});
      });
  if (t) t->detach();
}

void McpServer::prewarm_lookups() {
  const std::string data = data_dir();
  if (data.empty()) return;
  std::optional<std::thread> t =
      start_job_thread("lookup prewarm", [data, jobs = jobs_, started = started_] {
        Result<index::ShardSet> set = index::ShardSet::open_dir(data + "/shards");
        if (!set.ok() || jobs->stopping()) return;
        const std::vector<Lang> langs = indexed_languages(*set);
        warm_outlines(langs, &jobs->stop);
        warm_parsers(*set, parse_samples(*set, langs), &jobs->stop);
        // The outline tables built here are read by every lookup's parse.
        if (!jobs->stopping()) collapse_thread_arena();
        log::debug(kTarget, "lookup prewarm done", {{"ms", ms_since(started)}});
      });
  if (t) t->detach();
}

bool McpServer::warm_engine_parked() const {
  std::lock_guard<std::mutex> slot(warm_slot_->mu);
  return warm_slot_->engine != nullptr;
}

const query::Engine* McpServer::live_engine() const {
  std::shared_lock<std::shared_mutex> lock(engine_mu_);
  return engine_.get();
}

const query::Engine* McpServer::parked_engine() const {
  std::lock_guard<std::mutex> slot(warm_slot_->mu);
  return warm_slot_->engine.get();
}

bool McpServer::sidecars_loaded(const std::string& model_id) const {
  std::shared_lock<std::shared_mutex> lock(engine_mu_);
  std::shared_lock<std::shared_mutex> sets(engine_->sidecars_mutex());
  auto it = engine_->sidecars().planes.find(model_id);
  return it != engine_->sidecars().planes.end() && it->second.sets.vec && it->second.sets.bm25;
}

void McpServer::maybe_compact() {
  const std::string data = data_dir();
  if (data.empty()) return;
  const std::string model = embedder_ ? embedder_->model_id() : std::string();
  semantic::PlaneStats plane;
  bool reembed = false;
  if (embedder_) {
    plane = semantic::segment_stats(data, model);
    reembed = semantic::reembed_due(data, model, embedder_->texts_seen());
  }
  CompactionPlan plan = plan_compaction(shards_stamp(data + "/shards").count, plane, reembed);
  if (!plan.any()) return;
  // A failing re-embed or merge waits out its back-off instead of rerunning every minute.
  if (!jobs_->compact_backoff.ready(jobs_->clock.now())) return;
  if (jobs_->compactor_running.exchange(true)) return;
  std::optional<std::thread> t = start_job_thread(
      "compactor",
      [request = CompactRequest{data, model, plan, jobs_}] { run_compactor(request); });
  if (!t) {
    jobs_->compactor_running.store(false);
    return;
  }
  std::lock_guard<std::mutex> lock(compactor_mu_);
  join_slot(compactor_);
  compactor_ = std::move(t);
}

void McpServer::embed_current_paths(const std::string& repo, const std::string& data_dir,
                                    const std::vector<std::string>& paths, bool lagging) {
  if (!embedder_) return;
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(jobs_->pending_mu);
    if (jobs_->pending_repo != repo) {
      jobs_->pending_embed.clear();
      jobs_->pending_lagging = false;
      jobs_->pending_repo = repo;
    }
    jobs_->pending_embed.insert(paths.begin(), paths.end());
    jobs_->pending_lagging = jobs_->pending_lagging || lagging;
    empty = jobs_->pending_embed.empty() && !jobs_->pending_lagging;
  }
  if (empty) return;
  // After a failed pass the queued paths wait out the back-off.
  if (!jobs_->embed_backoff.ready(jobs_->clock.now())) return;
  if (jobs_->embed_running.exchange(true)) return;
  std::optional<std::thread> t = start_job_thread(
      "path embedding", [data_dir, repo, jobs = jobs_] { embed_paths_job(data_dir, repo, jobs); });
  if (!t) {
    jobs_->embed_running.store(false);
    return;
  }
  std::lock_guard<std::mutex> lock(embed_thread_mu_);
  join_slot(embed_thread_);
  embed_thread_ = std::move(t);
}

void McpServer::maybe_save_model() {
  if (!embedder_ || !embedder_->save_due()) return;
  std::lock_guard<std::mutex> lock(saver_mu_);
  if (saver_ && saver_done_ && !saver_done_->load()) return;  // a saver still runs
  join_slot(saver_);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::thread> t = start_job_thread("model saver", [embedder = embedder_, done] {
    const auto start = std::chrono::steady_clock::now();
    if (Status s = embedder->persist(); s.ok()) {
      log::info(kTarget, "semantic model saved in the background", {{"ms", ms_since(start)}});
    } else {
      log::warn(kTarget, "background model save failed", {{"error", s.error().message()}});
    }
    done->store(true);
  });
  if (!t) return;
  saver_ = std::move(t);
  saver_done_ = std::move(done);
}

void McpServer::maybe_import_sessions(const std::string& data_dir) {
  if (!interval_due(sessions_last_, std::chrono::seconds(180))) return;
  if (jobs_->import_busy.exchange(true)) return;
  std::optional<std::string> claude = sessions::default_claude_dir();
  if (!claude || data_dir.empty()) {
    jobs_->import_busy.store(false);
    return;
  }
  std::optional<std::string> project;
  if (std::optional<std::string> cwd = working_dir()) project = sessions::project_slug(*cwd);
  std::optional<std::thread> t = start_job_thread(
      "session import",
      [request = ImportRequest{data_dir, *claude, project, jobs_}] { run_import_job(request); });
  if (!t) {
    jobs_->import_busy.store(false);
    return;
  }
  std::lock_guard<std::mutex> lock(import_mu_);
  join_slot(import_thread_);  // the previous import has cleared its flag: it is finishing
  import_thread_ = std::move(t);
}

void McpServer::maybe_sync_others(const std::string& data_dir) {
  if (!interval_due(sync_last_, std::chrono::seconds(600))) return;
  if (jobs_->sync_busy.exchange(true)) return;
  if (data_dir.empty()) {
    jobs_->sync_busy.store(false);
    return;
  }
  semantic::OpenPlanes planes;
  if (embedder_) {
    std::shared_lock<std::shared_mutex> lock(engine_mu_);
    planes = semantic::open_planes(*engine_, embedder_->model_id());
  }
  std::optional<std::thread> t = start_job_thread(
      "background sync", [request = SyncRequest{data_dir, current(), jobs_, std::move(planes)}] {
        run_sync_job(request);
      });
  if (!t) {
    jobs_->sync_busy.store(false);
    return;
  }
  std::lock_guard<std::mutex> lock(sync_mu_);
  join_slot(sync_thread_);
  sync_thread_ = std::move(t);
}

}  // namespace korvane::mcp
