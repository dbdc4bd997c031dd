// The compactor job: keeps the shard count and the semantic segments in check while a session
// keeps adding small shards and delta segments. The decision is cheap and made on the caller's
// thread; the work runs on its own thread under <data>/compact.lock.
#pragma once

#include <cstdint>
#include <string>

#include "app/mcp/job_state.h"
#include "app/mcp/semantic_ops.h"

namespace korvane::mcp {

// Shards kept by a merge; a merge is due from one more than twice that.
inline constexpr uint64_t kKeepShards = 6;
inline constexpr uint64_t kMergeFromShards = 13;
inline constexpr uint64_t kMaxSegments = 8;
inline constexpr double kMaxDeadRatio = 0.3;

struct CompactionPlan {
  uint64_t shard_count = 0;
  bool merge_shards = false;
  bool reembed = false;
  bool compact_vectors = false;
  bool any() const { return merge_shards || reembed || compact_vectors; }
};

// 13 shards or more: merge; more than 8 segments, or more than 30 % of the rows deleted (with at
// least one row): compact vectors; a drifted model: re-embed.
CompactionPlan plan_compaction(uint64_t shard_count, const semantic::PlaneStats& plane,
                               bool reembed_due);

struct CompactRequest {
  std::string data_dir;
  std::string model_id;
  CompactionPlan plan;
  JobStatePtr jobs;
};

// The thread's body. Skips everything when another process holds the compaction lock. A re-embed
// replaces every segment, so it is never followed by a vector compaction; with no visible
// document left it clears the model's planes. At the end: reload requested, `compactor_running`
// cleared, lock released, in that order.
void run_compactor(const CompactRequest& request);

}  // namespace korvane::mcp
