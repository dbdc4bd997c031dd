/*
 * Works out which compaction steps are due from the shard count and the vector plane's statistics,
 * then runs them on a job thread under the data folder's compaction lock. The shard merge runs
 * first, then either a re-embed or a vector compaction, never both. Every step failure feeds one
 * flag that drives the job's back-off. When the lock is held, the job requests a reload and clears
 * compactor_running before it releases the lock.
 */
#include "app/mcp/compactor.h"

#include "core/log.h"
#include "embed/compact_lock.h"
#include "index/merge_lock.h"
#include "index/shard_set.h"

namespace korvane::mcp {
namespace {

constexpr const char* kTarget = "korvane::mcp";

// Gives 0 when the clock has not moved forward, so the unsigned subtraction never wraps.
uint64_t ms_since(const JobClock& clock, JobClock::time_point start) {
  const auto now = clock.now();
  if (now <= start) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

}  // namespace

CompactionPlan plan_compaction(uint64_t shard_count, const semantic::PlaneStats& plane,
                               bool reembed_due) {
  CompactionPlan plan;
  plan.shard_count = shard_count;
  plan.merge_shards = shard_count >= kMergeFromShards;
  // Example: 10 rows with 4 deleted gives 0.4 > 0.3, so compaction is due. With 0 rows the ratio
  // is skipped, which avoids dividing by zero.
  plan.compact_vectors =
      plane.segments > kMaxSegments ||
      (plane.rows != 0 && double(plane.deleted) / double(plane.rows) > kMaxDeadRatio);
  plan.reembed = reembed_due;
  return plan;
}

void run_compactor(const CompactRequest& request) {
  JobState& jobs = *request.jobs;
  const std::string& data = request.data_dir;
  const std::string shards_dir = data + "/shards";
  const auto start = jobs.clock.now();
  std::optional<embed::CompactLock> lock = embed::CompactLock::try_acquire(data);
  // Another process is compacting, so only the running flag is cleared. That lets a later job
  // start, and the back-off and the reload request are left as they were.
  if (!lock) {
    log::debug(kTarget, "compaction skipped: another process holds the lock");
    jobs.compactor_running.store(false);
    return;
  }
  // Within a failure episode the steps' warnings were given already.
  const bool warn = jobs.compact_backoff.delay().count() == 0;
  bool failed = false;
  // Any failing step marks the whole run failed, so a run takes one back-off step however many of
  // its steps fail.
  auto fail = [&](const char* message, const Error& e) {
    failed = true;
    if (warn) log::warn(kTarget, message, {{"error", e.message()}});
  };

  // The end of the session lets a started compaction do its first step, then stops it between
  // steps.
  const bool stop_after_merge = request.plan.merge_shards;
  if (request.plan.merge_shards) {
    Result<index::ShardSet> set = index::ShardSet::open_dir(shards_dir);
    if (!set.ok()) {
      fail("shard compaction: cannot open shards", set.error());
    } else if (Status s = set->merge(shards_dir, size_t(kKeepShards)); !s.ok()) {
      if (index::merging_elsewhere(s.error())) {
        // The other merge leaves the folder merged: nothing failed.
        log::info(kTarget, "shard compaction skipped: another process is merging the shards");
      } else {
        fail("shard compaction failed", s.error());
      }
    } else {
      log::info(kTarget, "shards compacted",
                {{"from", request.plan.shard_count},
                 {"to", kKeepShards},
                 {"ms", ms_since(jobs.clock, start)}});
    }
  }
  const bool semantic_on = jobs.embedder != nullptr;
  // stopping() is consulted only when a merge was planned. A run with no merge therefore goes on
  // to its vector step even while the session ends.
  const bool stopped = stop_after_merge && jobs.stopping();
  // Without an embedder no re-embed runs. Because the else branch also needs reembed unset, a due
  // re-embed with no embedder runs neither vector step.
  if (request.plan.reembed && semantic_on && !stopped) {
    Result<index::ShardSet> set = index::ShardSet::open_dir(shards_dir);
    if (!set.ok()) {
      fail("re-embed failed", set.error());
    } else if (set->visible_docs().empty()) {
      // Nothing left to embed: a rebuild would keep the old segments and stay due forever.
      if (Status s = semantic::clear_segments(data, request.model_id, jobs.embedder->texts_seen());
          !s.ok()) {
        fail("re-embed failed", s.error());
      } else {
        log::info(kTarget, "semantic plane re-embedded (model drift)",
                  {{"rows", 0}, {"ms", ms_since(jobs.clock, start)}});
      }
    } else {
      Result<semantic::EmbedCounts> r = semantic::rebuild_all(*set, data, jobs.embedder);
      if (!r.ok()) {
        fail("re-embed failed", r.error());
      } else {
        log::info(kTarget, "semantic plane re-embedded (model drift)",
                  {{"rows", r->chunks}, {"ms", ms_since(jobs.clock, start)}});
      }
    }
  } else if (request.plan.compact_vectors && !request.plan.reembed && !stopped) {
    Result<bool> r = semantic::compact_vectors(data, request.model_id);
    if (!r.ok()) {
      fail("vector compaction failed", r.error());
    } else if (*r) {
      log::info(kTarget, "vector segments compacted", {{"ms", ms_since(jobs.clock, start)}});
    }
  }
  if (failed) {
    jobs.compact_backoff.failed(jobs.clock.now());
  } else {
    jobs.compact_backoff.succeeded();
  }
  // The reload is requested even after a failure or a no-op, so the server reads whatever the
  // steps left on disk. The running flag is cleared before the lock is released.
  jobs.reload_requested.store(true);
  jobs.compactor_running.store(false);
  lock->release();
}

}  // namespace korvane::mcp
