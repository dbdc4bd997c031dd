#include "app/embed_command.h"

#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/embedder_selection.h"
#include "app/index_stats.h"
#include "embed/crash_point.h"
#include "embed/model_file_id.h"
#include "embed/pipeline.h"
#include "index/shard_set.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;

// Blocks from this size up are mapped each on its own and unmapped when freed. Left to itself,
// the allocator raises its threshold to the largest mapped block freed so far (up to 32 MiB):
// a run's large transients (documents' decoded contents, batch buffers, count tables) are then
// carved from the thread arenas, each of which keeps the free space of its own peak, and the
// run's resident memory grew with the repositories it had been through.
constexpr int kMmapThreshold = 4 << 20;

// Removes `path` (a folder with everything in it) when it exists.
Status remove_if_present(const std::string& path, bool folder) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return ok_status();
  if (folder) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  if (ec) return Error(ec.message(), ErrorKind::kIo, ec.value()).context("removing " + path);
  return ok_status();
}

// Starts the model over: its model file, its embedding cache and its segments go. The id comes
// from the selection rules without opening the embedder, so a model file that no longer opens
// can still be removed.
Status start_model_over(const EmbedCmd& cmd, const std::string& data_dir) {
  KORVANE_ASSIGN_OR_RETURN(std::string model, selected_model_id(cmd.embedder));
  std::string name = embed::model_file_id(model);
  // The model goes first: its seen-list, left behind by a run stopped here, is cut back by the
  // next run to what the (absent) model learned.
  KORVANE_TRY_STATUS(remove_if_present(data_dir + "/sem/" + name + ".rimodel", false));
  embed::crash_point("model-removed");
  KORVANE_TRY_STATUS(remove_if_present(data_dir + "/embcas/" + name, true));
  return embed::pipeline::clear_segments(data_dir, model);
}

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
  if (cmd.rebuild_model) KORVANE_TRY_STATUS(start_model_over(cmd, data_dir));
  KORVANE_ASSIGN_OR_RETURN(embed::EmbedderPtr embedder, select_embedder(cmd.embedder, data_dir));
  std::string shards = data_dir + "/shards";
  Result<index::ShardSet> set = index::ShardSet::open_dir(shards);
  if (!set.ok()) return std::move(set).error().context("opening shards at " + shards);
  size_t max_chars = cmd.max_chars > SIZE_MAX ? SIZE_MAX : size_t(cmd.max_chars);
  std::vector<embed::pipeline::EmbedReport> reports;
  if (cmd.repo) {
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
