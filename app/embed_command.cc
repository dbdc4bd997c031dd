#include "app/embed_command.h"

#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/embedder_selection.h"
#include "app/index_stats.h"
#include "core/log.h"
#include "embed/pipeline.h"
#include "index/shard_set.h"

namespace korvane::app {
namespace {

// Blocks from this size up are mapped each on its own and unmapped when freed. Left to itself,
// the allocator raises its threshold to the largest mapped block freed so far (up to 32 MiB):
// a run's large transients (documents' decoded contents, batch buffers, count tables) are then
// carved from the thread arenas, each of which keeps the free space of its own peak, and the
// run's resident memory grew with the repositories it had been through.
constexpr int kMmapThreshold = 4 << 20;

}  // namespace

std::vector<EmbedReportView> embed_report_views(
    const std::vector<embed::pipeline::EmbedReport>& reports) {
  std::vector<EmbedReportView> out;
  for (const auto& r : reports) {
    out.push_back(
        {r.repo, r.chunks, r.cas_hits, r.cas_misses, r.embedded, r.elapsed_ms, r.index_build_ms});
  }
  return out;
}

Status run_embed(const EmbedCmd& cmd, const std::string& data_dir) {
  // A name that is not registered would embed nothing and report a row of zeros: refused before
  // anything is opened or removed.
  if (cmd.repo) {
    KORVANE_ASSIGN_OR_RETURN(std::vector<std::string> repos, registered_repos(data_dir));
    if (std::find(repos.begin(), repos.end(), *cmd.repo) == repos.end()) {
      return Error(
          "no such repo: " + *cmd.repo + " (see `korvane sources` for the registered ones)",
          ErrorKind::kNotFound);
    }
  }
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // A model started over by a run that was stopped (or failed) before its new pair was published
  // answers for no repository or only some: any `embed` finishes that work first, for every
  // repository. The id comes from the selection rules without opening the embedder, so a model
  // file that no longer opens can still be removed.
  KORVANE_ASSIGN_OR_RETURN(std::string model, selected_model_id(cmd.embedder));
  const bool start_over = cmd.rebuild_model || embed::pipeline::restart_pending(data_dir, model);
  embed::EmbedderPtr embedder;
  if (!start_over) {
    KORVANE_ASSIGN_OR_RETURN(embedder, select_embedder(cmd.embedder, data_dir));
  }
  // The shards are opened before anything is removed: a rebuild that cannot read them leaves
  // the model and its planes as they were.
  std::string shards = data_dir + "/shards";
  Result<index::ShardSet> set = index::ShardSet::open_dir(shards);
  if (!set.ok()) return std::move(set).error().context("opening shards at " + shards);
  std::optional<embed::pipeline::ModelRestart> restart;
  if (start_over) {
    if (!cmd.rebuild_model) {
      log::warn(
          "korvane", "finishing a rebuild of the model that was stopped before it ended",
          {{"model", model}, {"record", embed::pipeline::restart_record_path(data_dir, model)}});
    }
    KORVANE_ASSIGN_OR_RETURN(restart, embed::pipeline::ModelRestart::begin(data_dir, model));
    KORVANE_ASSIGN_OR_RETURN(embedder, select_embedder(cmd.embedder, data_dir));
  }
  size_t max_chars = cmd.max_chars > SIZE_MAX ? SIZE_MAX : size_t(cmd.max_chars);
  std::vector<embed::pipeline::EmbedReport> reports;
  if (restart) {
    // A fresh model holds nothing of any repository: every one is embedded, --repo or not.
    KORVANE_ASSIGN_OR_RETURN(
        reports, embed::pipeline::embed_all_with(*set, data_dir, *embedder, max_chars, &*restart));
  } else if (cmd.repo) {
    KORVANE_ASSIGN_OR_RETURN(
        embed::pipeline::EmbedReport one,
        embed::pipeline::embed_repo_with(*set, data_dir, *cmd.repo, *embedder, max_chars));
    reports.push_back(std::move(one));
  } else {
    KORVANE_ASSIGN_OR_RETURN(reports,
                             embed::pipeline::embed_all_with(*set, data_dir, *embedder, max_chars));
  }
  print_out(format_embed_reports(embed_report_views(reports)));
  return ok_status();
}

}  // namespace korvane::app
