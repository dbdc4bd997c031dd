#include "embed/plane_view.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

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

PlaneView read_plane_view(const std::string& data_dir, std::string_view model) {
  const std::string vec = vec_dir(data_dir);
  const std::string bm = bm25_dir(data_dir);
  const std::vector<std::string> listed = index::segment_paths(vec, model);
  std::set<std::string> left_out;
  std::map<std::string, std::set<uint32_t>> retired;
  for (const std::string& p : listed) {
    Result<std::optional<PairIntent>> record = read_publication_record(p);
    // A record that cannot be read leaves its pair standing, as the repair does.
    if (!record.ok() || !record->has_value()) continue;
    if (!exists(bm25::aligned_path(bm, p))) {
      left_out.insert(p);
      continue;
    }
    for (const std::string& r : (*record)->replaced) left_out.insert(r);
    for (const auto& [r, ids] : (*record)->tombstones) retired[r].insert(ids.begin(), ids.end());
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

Result<PlaneSets> open_plane_view(const std::string& data_dir, std::string_view model,
                                  const PlaneSets* previous) {
  const VecSet* old_vec = previous != nullptr ? previous->vec.get() : nullptr;
  const Bm25Set* old_bm = previous != nullptr ? previous->bm25.get() : nullptr;
  auto pause = kFirstPause;
  for (int attempt = 1;; ++attempt) {
    const PlaneView view = read_plane_view(data_dir, model);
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
