// The stamp by which the MCP server notices that the shard directory changed under its engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace korvane::mcp {

struct ShardsStamp {
  uint64_t count = 0;                                  // files named *.vrsk
  uint64_t bytes = 0;                                  // their total size
  std::optional<std::pair<int64_t, uint32_t>> newest;  // newest modification time (s, ns)
  bool operator==(const ShardsStamp&) const = default;
};

// The stamp of the shard files directly in `dir` (links not followed, subfolders not entered);
// (0, 0, none) when `dir` cannot be listed. Never fails.
ShardsStamp shards_stamp(const std::string& dir);

}  // namespace korvane::mcp
