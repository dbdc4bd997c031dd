#include "app/compact_vectors.h"

#include <sys/stat.h>

#include <optional>

#include "app/embedder_selection.h"
#include "app/printers.h"
#include "embed/compact_lock.h"
#include "embed/compaction.h"
#include "embed/model_file_id.h"
#include "embed/segment_stats.h"

namespace korvane::app {
namespace {

// Compacts one model's planes and prints its line, which starts with `label`.
Status compact_model(const std::string& data_dir, const std::string& model, bool force,
                     const std::string& label) {
  const std::string vec_dir = data_dir + "/vec";
  const embed::index::SegmentStats before = embed::index::segment_stats(vec_dir, model);
  Result<bool> compacted = embed::pipeline::compact_vectors_opts(data_dir, model, force);
  if (!compacted.ok()) {
    print_out(label + "compaction failed: " + compacted.error().to_string() + "\n");
    // The line alone would let a script take the run for a success.
    return std::move(compacted).error().context("compacting vector segments");
  }
  if (!*compacted) {
    print_out(label + "nothing to compact (" + std::to_string(before.segments) + " segments, " +
              std::to_string(before.deleted) + "/" + std::to_string(before.rows) +
              " tombstoned)\n");
    return ok_status();
  }
  const embed::index::SegmentStats after = embed::index::segment_stats(vec_dir, model);
  print_out(label + std::to_string(before.segments) + " -> " + std::to_string(after.segments) +
            " (" + std::to_string(before.rows) + " rows, " + std::to_string(before.deleted) +
            " were tombstoned)\n");
  return ok_status();
}

}  // namespace

Status compact_vector_step(const std::string& data_dir, bool force, const embed::EnvLookup& env) {
  // An embedder that is not configured (an HTTP endpoint without its model) names no model: the
  // step is skipped without a word. One that is configured but does not open (a damaged model
  // file) fails the step, naming the file, after the other models' planes are folded.
  Result<std::string> model_id = selected_model_id(std::nullopt, env);
  if (!model_id.ok()) return ok_status();
  std::string model = *model_id;
  Status opened = ok_status();
  {
    // Opened only to be checked: folding copies rows and needs no model.
    Result<embed::EmbedderPtr> embedder = select_embedder(std::nullopt, data_dir, env);
    if (embedder.ok()) {
      model = (*embedder)->model_id();
    } else {
      opened = std::move(embedder).error();
    }
  }
  // A data folder that does not exist holds no planes; the lock could not be created there,
  // which would read as another process compacting.
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0) {
    print_out("vector segments: nothing to compact (0 segments, 0/0 tombstoned)\n");
    return ok_status();
  }
  Result<std::optional<embed::CompactLock>> taken = embed::CompactLock::acquire(data_dir);
  if (!taken.ok()) {
    // A folder that cannot be written (read-only, another user's): no process holds the lock.
    print_out("vector segments: compaction failed: " + taken.error().to_string() + "\n");
    return std::move(taken).error().context("compacting vector segments");
  }
  std::optional<embed::CompactLock> lock = std::move(*taken);
  if (!lock) {
    print_out("vector segments: another process is compacting; skipped\n");
    return ok_status();
  }
  Status first = ok_status();
  if (!opened.ok()) {
    print_out("vector segments: compaction failed: " + opened.error().to_string() + "\n");
    first = std::move(opened).error().context("compacting vector segments");
  } else {
    first = compact_model(data_dir, model, force, "vector segments: ");
  }
  // The planes of every other model (another --embedder, an earlier HTTP model) are folded too,
  // each with a line of its own.
  const std::string own = embed::model_file_id(model);
  for (const std::string& other : embed::pipeline::plane_models(data_dir)) {
    if (other == own) continue;
    Status s = compact_model(data_dir, other, force, "vector segments of " + other + ": ");
    if (!s.ok() && first.ok()) first = std::move(s);
  }
  return first;
}

}  // namespace korvane::app
