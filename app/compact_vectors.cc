#include "app/compact_vectors.h"

#include <sys/stat.h>

#include <optional>

#include "app/embedder_selection.h"
#include "app/printers.h"
#include "embed/compact_lock.h"
#include "embed/compaction.h"
#include "embed/segment_stats.h"

namespace korvane::app {

Status compact_vector_step(const std::string& data_dir, bool force, const embed::EnvLookup& env) {
  Result<embed::EmbedderPtr> embedder = select_embedder(std::nullopt, data_dir, env);
  if (!embedder.ok()) return ok_status();
  const std::string model = (*embedder)->model_id();
  // A data folder that does not exist holds no planes; the lock could not be created there,
  // which would read as another process compacting.
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0) {
    print_out("vector segments: nothing to compact (0 segments, 0/0 tombstoned)\n");
    return ok_status();
  }
  std::optional<embed::CompactLock> lock = embed::CompactLock::try_acquire(data_dir);
  if (!lock) {
    print_out("vector segments: another process is compacting; skipped\n");
    return ok_status();
  }
  const std::string vec_dir = data_dir + "/vec";
  const embed::index::SegmentStats before = embed::index::segment_stats(vec_dir, model);
  Result<bool> compacted = embed::pipeline::compact_vectors_opts(data_dir, model, force);
  if (!compacted.ok()) {
    print_out("vector segments: compaction failed: " + compacted.error().to_string() + "\n");
    // The line alone would let a script take the run for a success.
    return std::move(compacted).error().context("compacting vector segments");
  }
  if (!*compacted) {
    print_out("vector segments: nothing to compact (" + std::to_string(before.segments) +
              " segments, " + std::to_string(before.deleted) + "/" + std::to_string(before.rows) +
              " tombstoned)\n");
    return ok_status();
  }
  const embed::index::SegmentStats after = embed::index::segment_stats(vec_dir, model);
  print_out("vector segments: " + std::to_string(before.segments) + " -> " +
            std::to_string(after.segments) + " (" + std::to_string(before.rows) + " rows, " +
            std::to_string(before.deleted) + " were tombstoned)\n");
  return ok_status();
}

}  // namespace korvane::app
