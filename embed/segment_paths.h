// Where a model's segments lie and how a reader tells that a segment file changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::embed {

// A segment file's size and modification time, compared to reuse unchanged segments on reopen.
// Reading the metadata failed: size 0 and no time.
struct SegmentStamp {
  uint64_t size = 0;
  std::optional<std::pair<int64_t, uint32_t>> mtime;  // seconds, nanoseconds
  friend bool operator==(const SegmentStamp&, const SegmentStamp&) = default;
};
SegmentStamp segment_stamp(const std::string& path);

namespace index {
// The model's vector segments in `dir`: `<model>.vrvec` first when it exists, then the
// "<model>.d*.vrvec" deltas in ascending name order. Never fails. The model id goes through
// model_file_id.
std::vector<std::string> segment_paths(const std::string& dir, std::string_view model);
}  // namespace index

namespace bm25 {
// The same for BM25 segments (".vrbm25"); the two lists share their stems and order.
std::vector<std::string> segment_paths(const std::string& dir, std::string_view model);
}  // namespace bm25

}  // namespace korvane::embed
