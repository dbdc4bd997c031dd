#include "embed/plane_view.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include "embed/model_restart.h"
#include "embed/pipeline_planes.h"
#include "embed/plane_publication.h"
#include "embed/segment_paths.h"
#include "embed/tomb_side.h"

namespace korvane::embed::pipeline {
namespace {

// A writer between its listing-visible steps takes milliseconds; a reader that keeps meeting
// vanished files gives up after about a second and reports the error.
constexpr int kAttempts = 40;
constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kLongestPause = std::chrono::milliseconds(25);

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void add_side_file(std::set<uint32_t>& dead, const std::string& segment) {
  // A damaged side file is named when the segment's set opens.
  if (Result<std::vector<uint32_t>> ids = index::read_tomb_side(segment); ids.ok()) {
    dead.insert(ids->begin(), ids->end());
  }
}

bool vanished(const Error& e) {
  return e.sys_errno() == ENOENT || e.kind() == ErrorKind::kNotFound;
}

}  // namespace

namespace {

Error lost_twin(const std::string& missing, std::string_view kind, const std::string& present) {
  return Error::invalid_data(missing + ": " + std::string(kind) +
                             " segment missing beside its published twin " + present +
                             "; make the planes again with: korvane embed");
}

// One listing of the planes. `raced` is set when a file came or went while the listing was being
// checked (a writer at work): the caller lists again.
Result<PlaneView> read_once(const std::string& data_dir, std::string_view model, bool& raced) {
  const std::string vec = vec_dir(data_dir);
  const std::string bm = bm25_dir(data_dir);
  const std::vector<std::string> listed = index::segment_paths(vec, model);
  const std::vector<std::string> listed_bm25 = bm25::segment_paths(bm, model);
  std::set<std::string> left_out;
  std::map<std::string, std::set<uint32_t>> retired;
  std::vector<std::string> unrecorded_alone;  // no record, no twin when looked at
  for (const std::string& p : listed) {
    Result<std::optional<PairIntent>> record = read_publication_record(p);
    // A record that cannot be read leaves its pair standing, as the repair does.
    if (!record.ok()) continue;
    if (!record->has_value()) {
      if (!exists(bm25::aligned_path(bm, p))) unrecorded_alone.push_back(p);
      continue;
    }
    if (!exists(bm25::aligned_path(bm, p))) {
      left_out.insert(p);
      continue;
    }
    for (const std::string& r : (*record)->replaced) left_out.insert(r);
    for (const auto& [r, ids] : (*record)->tombstones) retired[r].insert(ids.begin(), ids.end());
  }
  // A writer makes a pair's record before its first file and removes it after the pair is whole
  // (or, undoing it, after both files are gone); it removes a replaced pair's vector segment
  // before its twin. So a segment whose twin is missing while no record covers it, looked at in
  // that order, is what is left of a published pair that lost a file.
  for (const std::string& p : unrecorded_alone) {
    if (left_out.contains(p)) continue;
    const std::string twin = bm25::aligned_path(bm, p);
    if (exists(publication_record_path(p)) || exists(twin) || !exists(p)) {
      raced = true;
      continue;
    }
    return lost_twin(twin, "BM25", p);
  }
  const std::set<std::string> listed_set(listed.begin(), listed.end());
  for (const std::string& q : listed_bm25) {
    const std::string v = vector_twin_path(data_dir, q);
    if (listed_set.contains(v) || left_out.contains(v)) continue;
    if (exists(publication_record_path(v))) continue;  // not published yet, or being undone
    if (exists(v)) {
      raced = true;  // published after the vector plane was listed
      continue;
    }
    if (!exists(q)) continue;  // the rest of a pair being removed
    return lost_twin(v, "vector", q);
  }
  PlaneView view;
  for (const std::string& p : listed) {
    if (left_out.contains(p)) continue;
    std::string twin = bm25::aligned_path(bm, p);
    if (!exists(twin)) continue;
    std::set<uint32_t> dead = std::move(retired[p]);
    add_side_file(dead, p);
    add_side_file(dead, twin);
    view.vec.push_back(p);
    view.bm25.push_back(std::move(twin));
    view.dead.push_back(std::move(dead));
  }
  return view;
}

}  // namespace

Result<PlaneView> read_plane_view(const std::string& data_dir, std::string_view model) {
  KORVANE_TRY_STATUS(check_no_restart(data_dir, model));
  auto pause = kFirstPause;
  for (int attempt = 1;; ++attempt) {
    bool raced = false;
    KORVANE_ASSIGN_OR_RETURN(PlaneView view, read_once(data_dir, model, raced));
    if (!raced || attempt == kAttempts) return view;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

Result<PlaneSets> open_plane_view(const std::string& data_dir, std::string_view model,
                                  const PlaneSets* previous) {
  const VecSet* old_vec = previous != nullptr ? previous->vec.get() : nullptr;
  const Bm25Set* old_bm = previous != nullptr ? previous->bm25.get() : nullptr;
  auto pause = kFirstPause;
  for (int attempt = 1;; ++attempt) {
    KORVANE_ASSIGN_OR_RETURN(PlaneView view, read_plane_view(data_dir, model));
    Result<std::optional<VecSet>> vec =
        VecSet::open_segments(old_vec, vec_dir(data_dir), model, view.vec, view.dead);
    Result<std::optional<Bm25Set>> bm =
        vec.ok() ? Bm25Set::open_segments(old_bm, view.bm25, view.dead)
                 : Result<std::optional<Bm25Set>>(std::optional<Bm25Set>());
    const Error* failed = !vec.ok() ? &vec.error() : !bm.ok() ? &bm.error() : nullptr;
    if (failed != nullptr) {
      if (!vanished(*failed) || attempt == kAttempts) return *failed;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    PlaneSets sets;
    if (vec->has_value()) sets.vec = std::make_shared<const VecSet>(std::move(**vec));
    if (bm->has_value()) sets.bm25 = std::make_shared<const Bm25Set>(std::move(**bm));
    return sets;
  }
}

}  // namespace korvane::embed::pipeline
