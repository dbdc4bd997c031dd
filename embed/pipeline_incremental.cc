#include "embed/pipeline_incremental.h"

#include <algorithm>
#include <map>

#include "embed/crash_point.h"
#include "embed/pipeline_held_cache.h"
#include "embed/pipeline_planes.h"
#include "embed/pipeline_stream.h"
#include "embed/plane_publication.h"
#include "embed/plane_sources.h"
#include "embed/segment_paths.h"
#include "embed/tomb_side.h"

namespace korvane::embed::pipeline {
namespace {

using Hash = std::array<uint8_t, 16>;
using Clock = std::chrono::steady_clock;

uint64_t row_total(const VecSet& s) { return s.total_rows(); }
uint64_t row_total(const Bm25Set& s) {
  uint64_t n = 0;
  for (size_t i = 0; i < s.segment_count(); ++i) n += s.segment_rows(i);
  return n;
}

// Whether the caller's sets still show the planes on disk: the same segments, none of them or
// their side files changed since they were opened.
bool sets_current(const PlaneSets& sets, const std::string& data_dir, std::string_view model) {
  std::vector<std::string> vec = index::segment_paths(vec_dir(data_dir), model);
  if (vec.size() != sets.vec->segment_count()) return false;
  for (size_t i = 0; i < vec.size(); ++i) {
    if (vec[i] != sets.vec->segment_path(i)) return false;
    if (segment_stamp(vec[i]) != sets.vec->segment_stamp_of(i)) return false;
    auto side = index::read_tomb_side(vec[i]);
    if (!side.ok()) return false;  // reopening names the file
    for (uint32_t id : *side) {
      if (id < sets.vec->segment_rows(i) && !sets.vec->segment_tombs(i).contains(id)) return false;
    }
  }
  std::vector<std::string> bm = bm25::segment_paths(bm25_dir(data_dir), model);
  if (bm.size() != sets.bm25->segment_count()) return false;
  for (size_t i = 0; i < bm.size(); ++i) {
    if (bm[i] != sets.bm25->segment_path(i)) return false;
  }
  return true;
}

}  // namespace

Result<std::optional<PlaneSets>> open_sets(const std::string& data_dir, std::string_view model,
                                           const PlaneSets* previous) {
  KORVANE_ASSIGN_OR_RETURN(PlaneSets sets, open_plane_view(data_dir, model, previous));
  if (!sets.vec && !sets.bm25) return std::optional<PlaneSets>();
  size_t nv = sets.vec ? sets.vec->segment_count() : 0;
  size_t nb = sets.bm25 ? sets.bm25->segment_count() : 0;
  if (!sets.vec || !sets.bm25 || nv != nb || row_total(*sets.vec) != row_total(*sets.bm25)) {
    return Error("vector and bm25 segments out of sync (" + std::to_string(nv) + " vs " +
                 std::to_string(nb) + " segments); retry");
  }
  return std::optional<PlaneSets>(std::move(sets));
}

Result<std::vector<EmbedReport>> embed_incremental_with(
    const korvane::index::ShardSet& set, const std::string& data_dir,
    const std::vector<std::string>& repos, const std::optional<PathSet>& paths,
    const PlaneSets* sets, const Embedder& embedder, size_t max_chars, const StreamLimits& limits) {
  const std::string& model = embedder.model_id();
  // Held to the end: no other writer may tombstone, add or remove segments of these planes
  // between our reading of the live rows and our publishing of the new pair.
  KORVANE_ASSIGN_OR_RETURN(PlaneLock lock, lock_planes(data_dir, model));
  // A model that lost what the planes' vectors were made from would add vectors of a fresh model
  // beside them (and its first save would hide the loss): only a full run mends it. Checked
  // before the seen-list is settled with the missing model, which would cut it.
  if (plane_exists(data_dir, model)) {
    if (Status usable = embedder.check_stored_vectors(); !usable.ok()) {
      // One message: the background jobs log only an error's outermost one.
      return Error("an incremental run would mix a fresh model's vectors with the old ones: " +
                       usable.error().to_string(),
                   usable.error().kind());
    }
  }
  std::optional<HeldKeysCache> held;
  std::unique_ptr<VectorCache> cache;
  KORVANE_TRY_STATUS(open_run_cache(data_dir, embedder, cache, held));
  VectorCache& run_cache = held ? static_cast<VectorCache&>(*held) : *cache;
  const auto run_start = Clock::now();

  std::optional<PlaneSets> own;
  const PlaneSets* planes = nullptr;
  if (sets != nullptr && sets->vec && sets->bm25) {
    uint64_t nv = row_total(*sets->vec), nb = row_total(*sets->bm25);
    if (sets->vec->segment_count() != sets->bm25->segment_count() || nv != nb) {
      return Error("vector and bm25 segments out of sync (" + std::to_string(nv) + " vs " +
                   std::to_string(nb) + " rows); retry");
    }
    if (sets_current(*sets, data_dir, model)) planes = sets;
  }
  if (planes == nullptr) {
    KORVANE_ASSIGN_OR_RETURN(own, open_sets(data_dir, model));
    if (own) planes = &*own;
  }

  // (repository, path) -> the live rows of that file with their content hashes.
  std::map<std::pair<std::string, std::string>, std::vector<std::pair<uint32_t, Hash>>> old_rows;
  if (planes != nullptr && !repos.empty()) {
    std::set<std::string_view> wanted(repos.begin(), repos.end());
    for (uint32_t row : planes->vec->live_rows()) {
      const VecRowMeta* m = planes->vec->row_meta(row);
      if (m == nullptr || !wanted.contains(m->repo)) continue;
      if (paths && !paths->contains(m->path)) continue;
      old_rows[{m->repo, m->path}].emplace_back(row, m->hash);
    }
  }

  std::set<uint32_t> tombstones;
  std::vector<std::pair<VecRowMeta, std::vector<float>>> new_rows;
  std::vector<std::pair<std::string, std::string>> bm25_rows;
  std::vector<EmbedReport> reports;
  for (const std::string& repo : repos) {
    const auto repo_start = Clock::now();
    EmbedReport report;
    report.repo = repo;
    // The repository is chunked a batch of documents at a time, as a full run reads it: only the
    // works of files whose chunks changed are kept, so a run over a large repository with few
    // changes holds one batch of texts rather than all of them. A path is one document's, so its
    // works all come in one batch.
    const std::vector<korvane::index::VisibleDoc> docs = repo_docs(set, repo, paths);
    std::map<std::string, std::vector<Work>> changed;  // by path: the order rows are appended in
    KORVANE_TRY_STATUS(chunk_in_batches(
        set, repo, docs, max_chars, limits, [&](std::vector<Work>& works) -> Status {
          report.chunks += works.size();
          std::map<std::string, std::vector<size_t>> by_path;
          for (size_t i = 0; i < works.size(); ++i) by_path[works[i].meta.path].push_back(i);
          for (auto& [path, idx] : by_path) {
            auto it = old_rows.find({repo, path});
            if (it != old_rows.end()) {
              std::vector<Hash> now, before;
              for (size_t i : idx) now.push_back(works[i].key);
              for (const auto& [row, h] : it->second) before.push_back(h);
              std::sort(now.begin(), now.end());
              std::sort(before.begin(), before.end());
              bool unchanged = now == before;
              if (!unchanged) {
                for (const auto& [row, h] : it->second) tombstones.insert(row);
              }
              old_rows.erase(it);
              if (unchanged) continue;
            }
            std::vector<Work>& kept = changed[path];
            for (size_t i : idx) kept.push_back(std::move(works[i]));
          }
          return ok_status();
        }));
    std::vector<Work> to_embed;
    for (auto& [path, works] : changed) {
      for (Work& w : works) to_embed.push_back(std::move(w));
    }
    changed.clear();
    // Files of this repository that vanished or yield no chunk any more.
    for (auto it = old_rows.lower_bound({repo, std::string()});
         it != old_rows.end() && it->first.first == repo;) {
      for (const auto& [row, h] : it->second) tombstones.insert(row);
      it = old_rows.erase(it);
    }

    KORVANE_ASSIGN_OR_RETURN(std::vector<Vector> vectors,
                             embed_works(run_cache, to_embed, embedder, report));
    for (size_t i = 0; i < to_embed.size(); ++i) {
      Work& w = to_embed[i];
      new_rows.emplace_back(std::move(w.meta), std::move(vectors[i]));
      bm25_rows.emplace_back(std::move(w.first_line), std::move(w.rest));
    }
    report.elapsed_ms = millis_since(repo_start);
    reports.push_back(std::move(report));
  }

  const auto finish_start = Clock::now();
  // The retired rows by segment: with new rows they are retired only once the new pair is in
  // place, as part of its publication, so that a run that dies half way leaves the old rows live.
  PairIntent intent;
  if (planes != nullptr && !tombstones.empty()) {
    const VecSet& vec = *planes->vec;
    size_t seg = 0;
    for (uint32_t row : tombstones) {
      while (seg + 1 < vec.segment_count() && vec.segment_start(seg + 1) <= row) ++seg;
      if (row - vec.segment_start(seg) < vec.segment_rows(seg)) {
        intent.tombstones[vec.segment_path(seg)].insert(row - vec.segment_start(seg));
      }
    }
  }
  own.reset();
  planes = nullptr;
  // What the model learned is saved, with its seen-list, before the rows are published: a run
  // stopped in between finds the files changed and embeds them again with that model, learning
  // nothing twice; published rows are never left beside a model that did not learn them.
  if (held) held->hand_over();
  KORVANE_TRY_STATUS(new_rows.empty() ? embedder.flush() : embedder.flush_for_rows());
  if (held) held->release();
  crash_point("model-saved");
  const uint64_t appended = new_rows.size();
  if (!new_rows.empty()) {
    auto pair = publish_pair(
        data_dir, model, embedder.dim(), std::move(new_rows),
        [&](const std::string& path) { return ChunkBm25::create_path(path, bm25_rows); }, intent);
    if (!pair.ok()) return std::move(pair).error();
    KORVANE_TRY_STATUS(finish_publication(data_dir, pair->first, intent));
  } else {
    // Nothing to publish: the rows are retired at once.
    KORVANE_TRY_STATUS(retire_rows(data_dir, intent.tombstones));
  }
  crash_point("pair-published");
  // The documents looked at now have rows of their content: later runs need not look again.
  record_plane_sources(set, data_dir, model, repos, paths, false);
  const uint64_t finish_ms = millis_since(finish_start);
  log_incremental(repos.size(), tombstones.size(), appended, finish_ms, millis_since(run_start));
  for (EmbedReport& r : reports) r.index_build_ms = finish_ms;
  return reports;
}

Result<EmbedReport> embed_repo_with(const korvane::index::ShardSet& set,
                                    const std::string& data_dir, const std::string& repo,
                                    const Embedder& embedder, size_t max_chars) {
  KORVANE_ASSIGN_OR_RETURN(
      std::vector<EmbedReport> reports,
      embed_incremental_with(set, data_dir, {repo}, std::nullopt, nullptr, embedder, max_chars));
  return std::move(reports.front());
}

Result<EmbedReport> embed_paths(const korvane::index::ShardSet& set, const std::string& data_dir,
                                const std::string& repo, const std::vector<std::string>& paths,
                                const Embedder& embedder, size_t max_chars) {
  return embed_paths_with_sets(set, data_dir, repo, paths, nullptr, embedder, max_chars);
}

Result<EmbedReport> embed_paths_with_sets(const korvane::index::ShardSet& set,
                                          const std::string& data_dir, const std::string& repo,
                                          const std::vector<std::string>& paths,
                                          const PlaneSets* sets, const Embedder& embedder,
                                          size_t max_chars) {
  PathSet wanted(paths.begin(), paths.end());
  KORVANE_ASSIGN_OR_RETURN(
      std::vector<EmbedReport> reports,
      embed_incremental_with(set, data_dir, {repo}, wanted, sets, embedder, max_chars));
  return std::move(reports.front());
}

Result<std::vector<EmbedReport>> embed_docs(
    const korvane::index::ShardSet& set, const std::string& data_dir,
    const std::vector<std::pair<std::string, std::string>>& docs, const Embedder& embedder,
    size_t max_chars) {
  std::set<std::string> names;
  PathSet paths;
  for (const auto& [repo, path] : docs) {
    names.insert(repo);
    paths.insert(path);
  }
  if (names.empty()) return std::vector<EmbedReport>();
  return embed_incremental_with(set, data_dir, {names.begin(), names.end()}, paths, nullptr,
                                embedder, max_chars);
}

}  // namespace korvane::embed::pipeline
