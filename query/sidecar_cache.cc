/*
 * Caches, per embedder model, the opened vector and BM25 sets of an engine and reopens one only
 * when its folder's stamp changes. vec_index and bm25_index share lookup, while planes caches both
 * planes opened together and seeds a first opening with sets those lookups already hold. Map
 * access runs under sidecars_mu_, shared to read and exclusive to insert, and opening happens with
 * no lock held. inherit_sidecars copies an older engine's entries without overwriting any.
 */
#include "query/sidecar_cache.h"

#include <mutex>
#include <shared_mutex>

#include "embed/model_restart.h"
#include "query/engine.h"

namespace korvane::query {
namespace {

// An empty root gives the bare plane name; a root ending in '/' gets no second separator, so
// "idx/" and "idx" both give "idx/vec".
std::string plane_dir(const std::string& root, std::string_view plane) {
  if (root.empty()) return std::string(plane);
  if (root.back() == '/') return root + std::string(plane);
  return root + "/" + std::string(plane);
}

// The lookup shared by both planes. `stamp_of` and `reopen` are the plane's own operations.
template <typename Set, typename StampFn, typename ReopenFn>
Result<std::shared_ptr<const Set>> lookup(std::shared_mutex& mu,
                                          std::map<std::string, SidecarEntry<Set>>& map,
                                          const std::string& dir, std::string_view model,
                                          StampFn stamp_of, ReopenFn reopen) {
  std::optional<SidecarStamp> stamp = stamp_of(dir, model);
  // No files for the model: a null set, and any cached entry is left as it is.
  if (!stamp) return std::shared_ptr<const Set>();
  std::shared_ptr<const Set> previous;
  {
    std::shared_lock lock(mu);
    auto it = map.find(std::string(model));
    if (it != map.end()) {
      if (it->second.stamp == *stamp) return it->second.set;
      // A stale entry's set goes to reopen so segments whose files are unchanged can be reused
      // rather than mapped again.
      previous = it->second.set;
    }
  }
  // Opening maps segment files: no lock is held, so queries that find a current entry go on.
  Result<std::optional<Set>> opened = reopen(previous.get(), dir, model);
  // A failed open returns the error and keeps the stale entry cached.
  if (!opened.ok()) return std::move(opened).error();
  if (!opened->has_value()) return std::shared_ptr<const Set>();
  auto set = std::make_shared<const Set>(std::move(**opened));
  {
    std::unique_lock lock(mu);
    // The stored stamp is the one taken before opening, so files changed during the open mismatch
    // and trigger another reopen next time.
    map.insert_or_assign(std::string(model), SidecarEntry<Set>{*stamp, set});
  }
  return set;
}

template <typename Set>
void fill_missing(std::map<std::string, SidecarEntry<Set>>& into,
                  const std::map<std::string, SidecarEntry<Set>>& from) {
  // try_emplace leaves a model already present untouched.
  for (const auto& [model, entry] : from) into.try_emplace(model, entry);
}

}  // namespace

Result<std::shared_ptr<const embed::VecSet>> Engine::vec_index(std::string_view model) const {
  return lookup<embed::VecSet>(sidecars_mu_, sidecars_.vec, plane_dir(root_, "vec"), model,
                               embed::index::set_stamp, embed::VecSet::reopen);
}

Result<std::shared_ptr<const embed::Bm25Set>> Engine::bm25_index(std::string_view model) const {
  return lookup<embed::Bm25Set>(sidecars_mu_, sidecars_.bm25, plane_dir(root_, "bm25"), model,
                                embed::bm25::set_stamp, embed::Bm25Set::reopen);
}

Result<embed::pipeline::PlaneSets> Engine::planes(std::string_view model) const {
  // A model being started over answers for no repository or only some, whatever its segments.
  if (!root_.empty()) KORVANE_TRY_STATUS(embed::pipeline::check_no_restart(root_, model));
  const std::string key(model);
  std::optional<SidecarStamp> vec_stamp = embed::index::set_stamp(plane_dir(root_, "vec"), model);
  std::optional<SidecarStamp> bm25_stamp = embed::bm25::set_stamp(plane_dir(root_, "bm25"), model);
  // Only when both folders lack the model; one present plane still opens a view.
  if (!vec_stamp && !bm25_stamp) return embed::pipeline::PlaneSets{};
  embed::pipeline::PlaneSets previous;
  {
    std::shared_lock lock(sidecars_mu_);
    if (auto it = sidecars_.planes.find(key); it != sidecars_.planes.end()) {
      // Both optional stamps must match, including both being absent for one plane.
      if (it->second.vec_stamp == vec_stamp && it->second.bm25_stamp == bm25_stamp) {
        return it->second.sets;
      }
      previous = it->second.sets;
    } else {
      // Sets opened plane by plane (vec_index, bm25_index) lend their segments.
      if (auto v = sidecars_.vec.find(key); v != sidecars_.vec.end()) previous.vec = v->second.set;
      if (auto b = sidecars_.bm25.find(key); b != sidecars_.bm25.end()) {
        previous.bm25 = b->second.set;
      }
    }
  }
  // Opening maps segment files: no lock is held, so queries that find a current entry go on.
  KORVANE_ASSIGN_OR_RETURN(embed::pipeline::PlaneSets sets,
                           embed::pipeline::open_plane_view(root_, model, &previous));
  {
    std::unique_lock lock(sidecars_mu_);
    sidecars_.planes.insert_or_assign(key, PlanesEntry{vec_stamp, bm25_stamp, sets});
  }
  return sets;
}

void Engine::inherit_sidecars(const Engine& old) {
  // Skipping self avoids taking a shared and then an exclusive lock on the same mutex in one
  // thread.
  if (&old != this) {
    std::shared_lock old_lock(old.sidecars_mu_);
    std::unique_lock lock(sidecars_mu_);
    fill_missing(sidecars_.vec, old.sidecars_.vec);
    fill_missing(sidecars_.bm25, old.sidecars_.bm25);
    for (const auto& [model, entry] : old.sidecars_.planes)
      sidecars_.planes.try_emplace(model, entry);
  }
  inherit_caches(old);
}

}  // namespace korvane::query
