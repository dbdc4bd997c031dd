// Where a model's segments lie, what new ones are called, and how a reader tells that a segment
// file or a whole plane changed. Every name built from a model id goes through model_file_id.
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

// A plane's stamp for one model: the total bytes of its segment files and of their side files
// that exist, and the newest modification time among them (nothing when none reported one).
struct SetStamp {
  uint64_t total = 0;
  std::optional<std::pair<int64_t, uint32_t>> newest;  // seconds, nanoseconds
  friend bool operator==(const SetStamp&, const SetStamp&) = default;
};

namespace index {
// The model's vector segments in `dir`: `<model>.vrvec` first when it exists, then the
// "<model>.d*.vrvec" deltas in ascending name order. Never fails. The model id goes through
// model_file_id.
std::vector<std::string> segment_paths(const std::string& dir, std::string_view model);

// `dir` joined with a fresh delta name "<model>.d<ms:013><pid%1e6:06><seq%100:02>.vrvec": wall
// clock milliseconds (0 before the epoch), the process id, and a process-wide counter that keeps
// two names of one millisecond apart. Creates nothing.
std::string next_delta_path(const std::string& dir, std::string_view model);

// The stamp of the model's vector segments and their side files; nothing without a segment.
std::optional<SetStamp> set_stamp(const std::string& dir, std::string_view model);
}  // namespace index

namespace bm25 {
// The same for BM25 segments (".vrbm25"); the two lists share their stems and order.
std::vector<std::string> segment_paths(const std::string& dir, std::string_view model);

// The BM25 segment in `dir` aligned with a vector segment: its file name with ".vrvec" replaced
// by ".vrbm25" ("segment.vrbm25" when the vector path has no UTF-8 file name).
std::string aligned_path(const std::string& dir, const std::string& vec_path);

std::optional<SetStamp> set_stamp(const std::string& dir, std::string_view model);
}  // namespace bm25

}  // namespace korvane::embed
