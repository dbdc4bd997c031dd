// A shard file's header and META read on their own, without opening the shard: what a writer
// needs of the other shards of its folder (their place in the order, their repositories), and
// what a loader needs of a shard that does not open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::index {

// The header's creation time; nothing when the file cannot be read or is no shard.
std::optional<uint64_t> peek_created(const std::string& path);

// The repositories META names; nothing when the header, the directory entry of META or META
// itself cannot be read (the shard's other sections may be damaged).
std::optional<std::vector<std::string>> peek_repositories(const std::string& path);

}  // namespace korvane::index
