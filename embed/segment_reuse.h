// Reopening a plane: a segment whose file is unchanged since the previous set opened it is shared
// with that set, and a segment's dead rows are its own tombstones plus those of its side file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "embed/segment_paths.h"
#include "embed/tomb_side.h"

namespace korvane::embed {

// The segment of `segments` (opened with `stamps`) at `path`, when its stamp is still `stamp`.
template <class Segment>
std::shared_ptr<const Segment> unchanged_segment(
    const std::vector<std::shared_ptr<const Segment>>& segments,
    const std::vector<SegmentStamp>& stamps, const std::string& path, const SegmentStamp& stamp) {
  for (size_t j = 0; j < segments.size(); ++j) {
    if (std::filesystem::path(segments[j]->path()) == std::filesystem::path(path) &&
        stamps[j] == stamp) {
      return segments[j];
    }
  }
  return nullptr;
}

// The segment's tombstones and the rows its side file at `path` names (ids past its rows dropped);
// a side file that cannot be read is an error naming it.
template <class Segment>
Result<std::set<uint32_t>> dead_rows(const Segment& segment, const std::string& path) {
  std::set<uint32_t> tombs = segment.tombstones();
  KORVANE_ASSIGN_OR_RETURN(std::vector<uint32_t> side, index::read_tomb_side(path));
  for (uint32_t id : side) {
    if (id < segment.n_rows()) tombs.insert(id);
  }
  return tombs;
}

// Adds the rows of `extra` below `n_rows` to `tombs`.
inline void add_dead_rows(std::set<uint32_t>& tombs, const std::set<uint32_t>& extra,
                          uint32_t n_rows) {
  for (uint32_t id : extra) {
    if (id < n_rows) tombs.insert(id);
  }
}

}  // namespace korvane::embed
