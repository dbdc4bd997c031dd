// The semantic sidecars of an engine: per embedder model, the open vector set and BM25 set with
// the stamp of their files when they were opened. Sets are shared: a query keeps its own share
// while it runs, so replacing an entry never pulls a set from under a running query, and two
// engines may share one set.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "embed/bm25_set.h"
#include "embed/plane_view.h"
#include "embed/segment_paths.h"
#include "embed/vec_set.h"

namespace korvane::query {

// The stamp of a plane's files (sizes and newest modification time); equal stamps mean the cached
// set is current.
using SidecarStamp = embed::SetStamp;

template <typename Set>
struct SidecarEntry {
  SidecarStamp stamp;
  std::shared_ptr<const Set> set;
};

// The two planes of a model as searches read them (embed/plane_view.h), with the stamps of both
// folders taken before they were opened.
struct PlanesEntry {
  std::optional<SidecarStamp> vec_stamp;
  std::optional<SidecarStamp> bm25_stamp;
  embed::pipeline::PlaneSets sets;
};

// Entries are added or replaced, never removed; the engine guards the maps with one
// reader-writer lock, held only for one lookup or one insertion.
struct SidecarCache {
  std::map<std::string, SidecarEntry<embed::VecSet>> vec;
  std::map<std::string, SidecarEntry<embed::Bm25Set>> bm25;
  std::map<std::string, PlanesEntry> planes;
};

}  // namespace korvane::query
