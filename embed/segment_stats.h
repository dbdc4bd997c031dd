// A quick count of a model's vector segments from their headers and side files, for the command
// line's compaction report and the MCP server's compaction check. Opens no segment whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::embed::index {

struct SegmentStats {
  size_t segments = 0;
  uint64_t rows = 0;
  // Per segment the larger of the header's deleted count and the side file's id count: an
  // estimate (the two lists are not merged); compaction computes the exact figure.
  uint64_t deleted = 0;
  friend bool operator==(const SegmentStats&, const SegmentStats&) = default;
};

// Never fails: an unreadable, short or foreign header counts as a segment without rows.
SegmentStats segment_stats(const std::string& dir, std::string_view model);

}  // namespace korvane::embed::index
