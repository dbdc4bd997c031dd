#include "app/embed_after_sync.h"

#include <sys/stat.h>

#include "app/embed_command.h"
#include "app/embedder_selection.h"
#include "app/printers.h"
#include "core/log.h"
#include "embed/pipeline.h"
#include "query/chunk_rows.h"

namespace korvane::app {
namespace {

// The chunk size cap, the same as `embed`'s default --max-chars.
constexpr size_t kMaxChars = 1200;

// Whether the model's two planes are out of step: a segment of one plane without its twin, or
// twins of different lengths. An incremental run cannot repair that; a full rebuild does.
bool planes_out_of_step(const std::string& data_dir, std::string_view model) {
  Result<std::optional<embed::pipeline::PlaneSets>> sets =
      embed::pipeline::open_sets(data_dir, model);
  if (!sets.ok()) return sets.error().message().find("out of sync") != std::string::npos;
  if (!sets->has_value()) return false;
  return !query::planes_in_step(*(*sets)->vec, *(*sets)->bm25);
}

}  // namespace

Status embed_after_sync(const std::string& data_dir,
                        const std::vector<ingest::IndexReport>& reports) {
  // Selected first, so that a broken embedder configuration fails even with nothing to embed.
  KORVANE_ASSIGN_OR_RETURN(embed::EmbedderPtr embedder, select_embedder(std::nullopt, data_dir));
  const std::string shards = data_dir + "/shards";
  struct stat st {};
  if (::stat(shards.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ok_status();
  KORVANE_ASSIGN_OR_RETURN(index::ShardSet set, index::ShardSet::open_dir(shards));

  std::vector<std::string> changed;
  for (const ingest::IndexReport& r : reports) {
    if (r.added != 0 || r.deleted != 0) changed.push_back(r.repo);
  }
  const std::string& model = embedder->model_id();
  std::vector<embed::pipeline::EmbedReport> done;
  bool rebuild = !embed::pipeline::plane_exists(data_dir, model);
  if (!rebuild) {
    if (changed.empty()) return ok_status();
    if (planes_out_of_step(data_dir, model)) {
      log::warn("korvane", "semantic planes out of step; rebuilding them",
                {{"model", std::string(model)}});
      rebuild = true;
    } else {
      Result<std::vector<embed::pipeline::EmbedReport>> inc =
          embed::pipeline::embed_incremental_with(set, data_dir, changed, std::nullopt, nullptr,
                                                  *embedder, kMaxChars);
      if (inc.ok()) {
        done = std::move(inc).value();
      } else if (inc.error().message().find("out of sync") != std::string::npos) {
        // The planes fell out of step under the run (another writer, a torn pair): every later
        // incremental run would fail the same way, so rebuild them now.
        log::warn("korvane", "semantic planes out of step; rebuilding them",
                  {{"model", std::string(model)}, {"error", inc.error().to_string()}});
        rebuild = true;
      } else {
        return std::move(inc).error();
      }
    }
  }
  if (rebuild) {
    KORVANE_ASSIGN_OR_RETURN(done,
                             embed::pipeline::embed_all_with(set, data_dir, *embedder, kMaxChars));
  }
  if (!done.empty()) {
    print_out("semantic plane:\n");
    print_out(format_embed_reports(embed_report_views(done)));
  }
  return ok_status();
}

}  // namespace korvane::app
