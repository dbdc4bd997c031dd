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

bool is_out_of_sync(const Error& e) { return e.message().find("out of sync") != std::string::npos; }

// Whether the model's two planes are out of step: a segment of one plane without its twin, or
// twins of different lengths. An incremental run cannot repair that; a full rebuild does.
bool planes_out_of_step(const std::string& data_dir, std::string_view model) {
  // Readers leave a segment without its twin out (embed/plane_view.h); here it counts.
  const std::string bm25_dir = embed::pipeline::bm25_dir(data_dir);
  std::vector<std::string> vec =
      embed::index::segment_paths(embed::pipeline::vec_dir(data_dir), model);
  std::vector<std::string> bm25 = embed::bm25::segment_paths(bm25_dir, model);
  if (vec.size() != bm25.size()) return true;
  for (size_t i = 0; i < vec.size(); ++i) {
    if (embed::bm25::aligned_path(bm25_dir, vec[i]) != bm25[i]) return true;
  }
  Result<std::optional<embed::pipeline::PlaneSets>> sets =
      embed::pipeline::open_sets(data_dir, model);
  if (!sets.ok()) return is_out_of_sync(sets.error());
  if (!sets->has_value()) return false;
  return !query::planes_in_step(*(*sets)->vec, *(*sets)->bm25);
}

// Embeds the documents whose rows do not match their content (new, changed or vanished since
// their rows were made, by a run whose embedding was killed or failed, or by an index command
// that embeds nothing). Reports of repositories that yielded no chunk are left out, so that a
// run with nothing to catch up prints nothing.
Result<std::vector<embed::pipeline::EmbedReport>> catch_up(const index::ShardSet& set,
                                                           const std::string& data_dir,
                                                           const embed::Embedder& embedder) {
  KORVANE_ASSIGN_OR_RETURN(auto missing,
                           embed::pipeline::stale_docs(set, data_dir, embedder.model_id()));
  std::vector<embed::pipeline::EmbedReport> out;
  if (missing.empty()) return out;
  KORVANE_ASSIGN_OR_RETURN(
      std::vector<embed::pipeline::EmbedReport> reports,
      embed::pipeline::embed_docs(set, data_dir, missing, embedder, kMaxChars));
  for (embed::pipeline::EmbedReport& r : reports) {
    if (r.chunks > 0) out.push_back(std::move(r));
  }
  return out;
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
  const std::string model = embedder->model_id();
  std::vector<embed::pipeline::EmbedReport> done;
  if (embed::pipeline::restart_pending(data_dir, model)) {
    // A rebuild of the model from nothing stopped before its pair was published: the planes
    // hold no repository or only some. It is finished here, as `embed` finishes it.
    log::warn(
        "korvane", "finishing a rebuild of the model that was stopped before it ended",
        {{"model", model}, {"record", embed::pipeline::restart_record_path(data_dir, model)}});
    embedder.reset();
    KORVANE_ASSIGN_OR_RETURN(embed::pipeline::ModelRestart restart,
                             embed::pipeline::ModelRestart::begin(data_dir, model));
    KORVANE_ASSIGN_OR_RETURN(embedder, select_embedder(std::nullopt, data_dir));
    KORVANE_ASSIGN_OR_RETURN(
        done, embed::pipeline::embed_all_with(set, data_dir, *embedder, kMaxChars, &restart));
    if (!done.empty()) {
      print_out("semantic plane:\n");
      print_out(format_embed_reports(embed_report_views(done)));
    }
    return ok_status();
  }
  bool rebuild = !embed::pipeline::plane_exists(data_dir, model);
  if (!rebuild) {
    // A published pair that lost a file: its rows are gone and every other run would fail
    // naming it. A full rebuild mends it.
    if (Result<embed::pipeline::PlaneView> view = embed::pipeline::read_plane_view(data_dir, model);
        !view.ok()) {
      log::warn("korvane", "semantic planes lost a segment file; rebuilding them",
                {{"model", std::string(model)}, {"error", view.error().to_string()}});
      rebuild = true;
    }
  }
  if (!rebuild && !changed.empty()) {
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
      } else if (is_out_of_sync(inc.error())) {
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
  if (!rebuild) {
    // What an earlier run left unembedded (its embed step was killed or failed after the shards
    // were written) is caught up here, whatever this run changed, as the MCP server's background
    // sync does. A plane that cannot be read fails every run, not only the one that changed
    // something.
    KORVANE_ASSIGN_OR_RETURN(std::vector<embed::pipeline::EmbedReport> caught,
                             catch_up(set, data_dir, *embedder));
    for (embed::pipeline::EmbedReport& r : caught) done.push_back(std::move(r));
  } else {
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
