/*
 * Implements embcas-stats. By default it selects the default embedder, opens that model's cache,
 * and reports its bytes and entries with the model id, either as JSON or as three text lines. With
 * coverage, it opens the index and the model's vector plane and collects the (repository, path) of
 * every live row that has metadata. It then lists every indexed path and has format_coverage
 * count, per repository, the files missing from that set.
 */
#include "app/embcas_stats.h"

#include <map>
#include <optional>

#include "app/embedder_selection.h"
#include "app/printers.h"
#include "embed/embed_cas.h"
#include "embed/vec_set.h"
#include "query/engine.h"
#include "query/outlines.h"

namespace korvane::app {

Json embcas_stats_json(const std::string& data_dir, const embed::Embedder& embedder) {
  embed::EmbedCas cas =
      embed::EmbedCas::open_mode(data_dir, embedder.model_id(), embedder.recompute_is_cheap());
  embed::EmbedCas::Stats st = cas.stats();
  return Json{{"bytes", st.bytes}, {"entries", st.entries}, {"model_id", embedder.model_id()}};
}

std::string format_coverage(const std::vector<std::pair<std::string, std::string>>& files,
                            const std::set<std::pair<std::string, std::string>>& covered) {
  struct Repo {
    uint64_t files = 0;
    std::vector<std::string> missing;
  };
  // Keyed by repository name, so rows print in name order whatever the listing order; missing
  // paths inside a repository keep listing order.
  std::map<std::string, Repo> repos;  // ascending by bytes
  for (const auto& f : files) {
    Repo& r = repos[f.first];
    r.files += 1;
    // The whole pair must match, so a path covered only under another repository still counts as
    // missing.
    if (!covered.contains(f)) r.missing.push_back(f.second);
  }
  // The third column is two wider than its label, so that the label stands apart from "files".
  constexpr size_t kMissingWidth = 11;
  std::string out = pad_right("repo", 28) + pad_left("files", 7) +
                    pad_left("no vector", kMissingWidth) + "  sample\n";
  uint64_t total = 0, missing = 0;
  for (const auto& [name, r] : repos) {
    total += r.files;
    missing += r.missing.size();
    // A fully covered repository still adds to both totals but gets no row.
    if (r.missing.empty()) continue;
    std::string sample;
    // At most the first three missing paths in listing order; for example, alpha's missing d, c, b
    // and a show as "d, c, b".
    for (size_t i = 0; i < r.missing.size() && i < 3; ++i) {
      if (i > 0) sample += ", ";
      sample += r.missing[i];
    }
    out += pad_right(name, 28) + pad_left(std::to_string(r.files), 7) +
           pad_left(std::to_string(r.missing.size()), kMissingWidth) + "  " + sample + "\n";
  }
  // Always printed, as "0 of 0" when nothing is indexed.
  out += "total: " + std::to_string(missing) + " of " + std::to_string(total) +
         " indexed files have no vector row\n";
  return out;
}

namespace {

Status run_coverage(const std::string& data_dir, const std::string& model) {
  KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<query::Engine> engine,
                           query::Engine::open(data_dir).context("opening index at " + data_dir));
  KORVANE_ASSIGN_OR_RETURN(std::optional<embed::VecSet> vecs,
                           embed::VecSet::reopen(nullptr, data_dir + "/vec", model));
  if (!vecs) return Error("no vector plane for " + model);
  std::set<std::pair<std::string, std::string>> covered;
  for (uint32_t row : vecs->live_rows()) {
    // A live row without metadata adds nothing, so its file counts as having no vector.
    if (const embed::VecRowMeta* m = vecs->row_meta(row)) covered.emplace(m->repo, m->path);
  }
  query::PathList listed = query::list_paths(*engine, "**", std::nullopt, SIZE_MAX);
  print_out(format_coverage(listed.paths, covered));
  return ok_status();
}

}  // namespace

Status run_embcas_stats(const EmbcasStatsCmd& cmd, const std::string& data_dir) {
  KORVANE_ASSIGN_OR_RETURN(embed::EmbedderPtr embedder, select_embedder(std::nullopt, data_dir));
  // Returns before cmd.json is read, so coverage prints the text table even with --json.
  if (cmd.coverage) return run_coverage(data_dir, embedder->model_id());
  Json stats = embcas_stats_json(data_dir, *embedder);
  if (cmd.json) {
    print_out(dump_json(stats) + "\n");
  } else {
    print_out("embcas model:   " + stats["model_id"].get<std::string>() + "\n" +
              "embcas entries: " + std::to_string(stats["entries"].get<uint64_t>()) + "\n" +
              "embcas bytes:   " + std::to_string(stats["bytes"].get<uint64_t>()) + "\n");
  }
  return ok_status();
}

}  // namespace korvane::app
