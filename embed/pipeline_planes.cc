/*
 * Names the two plane folders of a data folder and writes aligned segment pairs. publish_pair
 * picks a fresh delta name for the vector segment and derives its BM25 twin's name. It then hands
 * both names to publish_pair_at, which writes the publication record, the vector segment and then
 * the twin, abandoning the publication if either write fails. clear_segments removes every segment
 * of a model in both planes under the plane-writer lock.
 */
#include "embed/pipeline_planes.h"

#include <filesystem>

#include "embed/crash_point.h"
#include "embed/plane_sources.h"
#include "embed/segment_paths.h"
#include "embed/segment_removal.h"

namespace korvane::embed::pipeline {

std::string vec_dir(const std::string& data_dir) {
  return (std::filesystem::path(data_dir) / "vec").string();
}

std::string bm25_dir(const std::string& data_dir) {
  return (std::filesystem::path(data_dir) / "bm25").string();
}

std::string vector_twin_path(const std::string& data_dir, const std::string& bm25_path) {
  std::string name = std::filesystem::path(bm25_path).filename().string();
  constexpr std::string_view kExt = ".vrbm25";
  // For example, "x.vrbm25" gives "<data>/vec/x.vrvec"; a name without the extension keeps its
  // whole name and gains ".vrvec".
  if (name.ends_with(kExt)) name.resize(name.size() - kExt.size());
  return vec_dir(data_dir) + "/" + name + ".vrvec";
}

bool plane_exists(const std::string& data_dir, std::string_view model) {
  return !index::segment_paths(vec_dir(data_dir), model).empty();
}

Result<std::pair<std::string, std::string>> publish_pair(
    const std::string& data_dir, std::string_view model, size_t dim,
    std::vector<std::pair<VecRowMeta, std::vector<float>>> rows,
    const std::function<Status(const std::string&)>& write_bm25, const PairIntent& intent,
    std::vector<std::optional<StoredRow>> stored) {
  std::string vec_path = index::next_delta_path(vec_dir(data_dir), model);
  std::string bm25_path = bm25::aligned_path(bm25_dir(data_dir), vec_path);
  KORVANE_TRY_STATUS(publish_pair_at(
      data_dir, vec_path, bm25_path,
      [&](const std::string& path) {
        // The rows and stored rows are moved into the segment, so this writer can run only once;
        // publish_pair_at calls it once.
        return VecIndex::create_segment(path, dim, std::move(rows), std::move(stored));
      },
      write_bm25, intent));
  return std::make_pair(std::move(vec_path), std::move(bm25_path));
}

Status publish_pair_at(const std::string& data_dir, const std::string& vec_path,
                       const std::string& bm25_path,
                       const std::function<Status(const std::string&)>& write_vec,
                       const std::function<Status(const std::string&)>& write_bm25,
                       const PairIntent& intent) {
  // The record goes first; if it cannot be written, nothing else has been made and its error is
  // returned as is.
  KORVANE_TRY_STATUS(write_publication_record(vec_path, intent));
  Status written = write_vec(vec_path);
  if (written.ok()) {
    crash_point("pair-vector-written");
    written = write_bm25(bm25_path);
  }
  // One failure path serves both writes, so a vector segment written before a failed twin is
  // abandoned together with the record.
  if (!written.ok()) {
    abandon_publication(data_dir, vec_path);
    return std::move(written).error();
  }
  return ok_status();
}

Status clear_segments(const std::string& data_dir, std::string_view model) {
  KORVANE_ASSIGN_OR_RETURN(PlaneLock lock, lock_planes(data_dir, model));
  // Each removal's result is dropped, so a segment that can be neither removed nor parked does not
  // stop the rest.
  for (const std::string& p : index::segment_paths(vec_dir(data_dir), model)) {
    (void)index::remove_or_park(p);
  }
  for (const std::string& p : bm25::segment_paths(bm25_dir(data_dir), model)) {
    (void)index::remove_or_park(p);
  }
  remove_plane_sources(data_dir, model);
  return ok_status();
}

}  // namespace korvane::embed::pipeline
