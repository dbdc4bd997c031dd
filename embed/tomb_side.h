// Tombstone side files: the deleted local rows of a segment, kept beside it as `<segment>.tomb`
// (a u64 count, then that many u32 ids, little-endian, then the checksum footer of
// embed/checksum_footer.h). Segments are never rewritten; a row is retired by adding its id here.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "types/bytes.h"
#include "types/result.h"

namespace korvane::embed::index {

// The segment path followed by ".tomb".
std::string tomb_side_path(const std::string& segment);

// The ids of the side file in file order; a missing file gives an empty list. A file that cannot
// be read, does not decode or fails its checksum is an error naming it: read as empty, it would
// bring deleted rows back.
Result<std::vector<uint32_t>> read_tomb_side(const std::string& segment);

// Merges `ids` into the side file and replaces it through "<side>.tomb.tmp" and a rename. The
// read-merge-rename cycle holds an exclusive flock on the segment file, so writers in several
// processes never lose each other's ids nor tear the shared temporary; a segment that is gone
// fails ("lock {}"), and so does a side file that cannot be read as it stands.
Status write_tomb_side(const std::string& segment, const std::set<uint32_t>& ids);

// Decodes a u64 count and that many u32 values from the front of `bytes` (later bytes are
// ignored); nothing when the bytes cannot hold the count. Allocates no more than the bytes hold.
std::optional<std::vector<uint32_t>> decode_u32_list(ByteView bytes);
void encode_u32_list(std::string& out, const std::set<uint32_t>& ids);

}  // namespace korvane::embed::index
