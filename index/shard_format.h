// The shard file layout (see docs/shard_format.md): header, section directory, section kinds and
// the META record. Shared by the writer, the reader and the merge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time_text.h"
#include "types/result.h"

namespace korvane::index {

inline constexpr std::string_view kShardMagic = "VRSKSHD1";
inline constexpr uint32_t kShardVersion = 1;
inline constexpr size_t kHeaderSize = 64;
inline constexpr size_t kDirEntrySize = 24;
inline constexpr size_t kDocRecordSize = 48;
// The writer writes one directory entry per kind 1..11; readers keep slots 0..11.
inline constexpr uint32_t kSectionCount = 11;
inline constexpr uint32_t kSectionSlots = 12;
// The TOMBSTONES section is at least this long. A shard whose worst-case bitmap (every docid
// deleted) would not fit gets a longer section; see tombstone_section_size().
inline constexpr size_t kTombstonesMinSize = 65536;
// The empty Roaring bitmap starts the section: cookie 12346, then a zero container count.
inline constexpr uint32_t kRoaringCookieNoRuns = 12346;
inline constexpr uint32_t kRoaringCookieRuns = 12347;

// Section kinds, the `kind` field of a directory entry.
namespace section {
inline constexpr uint32_t kDocs = 1;
inline constexpr uint32_t kStrings = 2;
inline constexpr uint32_t kContent = 3;
inline constexpr uint32_t kGrams = 4;
inline constexpr uint32_t kPostings = 5;
inline constexpr uint32_t kSymbols = 6;
inline constexpr uint32_t kSymbolPostings = 7;
inline constexpr uint32_t kCalls = 8;
inline constexpr uint32_t kCallPostings = 9;
inline constexpr uint32_t kTombstones = 10;
inline constexpr uint32_t kMeta = 11;
}  // namespace section

// The META record: one compact JSON object with the keys in this order.
struct ShardMeta {
  std::vector<std::string> repos;  // repo_id order
  uint64_t doc_count = 0;
  uint64_t total_raw_bytes = 0;
  std::vector<std::pair<std::string, uint64_t>> gram_stats;  // [text, document count]
  std::optional<std::string> zstd_dict;                      // raw dictionary bytes
  std::string created;                                       // YYYY-MM-DDTHH:MM:SSZ
  // CRC-32C of the DOCS and STRINGS sections as written (unmasked). Shards written before these
  // keys existed have neither; their sections are then read unchecked, as before.
  std::optional<uint32_t> docs_crc32c;
  std::optional<uint32_t> strings_crc32c;

  bool operator==(const ShardMeta&) const = default;
};

// Compact JSON, keys in declaration order; "zstd_dict" is null or standard base64; the two
// checksum keys ("docs_crc32c", "strings_crc32c") are left out when absent.
std::string meta_to_json(const ShardMeta& meta);
// Reads META's JSON text. The error message is the reader's own ("missing field `created` at
// line 1 column 80"); Shard::open puts "shard: bad META json: " in front of it.
Result<ShardMeta> parse_meta(std::string_view text);

// META as a shard open reads it: checked exactly as parse_meta checks it (the same errors), but
// gram_stats is left empty, and a dictionary written as plain base64 text is left undecoded in
// `dict_text` (a view into the text given) for the shard's first content read; `meta.zstd_dict`
// then stays empty. Shard::meta parses the whole record on first use.
struct OpenedMeta {
  ShardMeta meta;
  std::optional<std::string_view> dict_text;
};
Result<OpenedMeta> parse_meta_at_open(std::string_view text);

// Unix seconds as UTC text of the form YYYY-MM-DDTHH:MM:SSZ.
inline std::string utc_text(uint64_t unix_seconds) { return unix_to_iso(unix_seconds); }

// Standard base64 with "=" padding; decoding requires canonical padding.
std::string b64_encode(std::string_view bytes);
Result<std::string> b64_decode(std::string_view text);
// The same into `out`, which has room for text.size() / 4 * 3 bytes: the bytes written, or the
// error b64_decode gives.
Result<size_t> b64_decode_into(std::string_view text, char* out);
// Whether b64_decode accepts `text`, without decoding it.
bool b64_is_valid(std::string_view text);

// An invalid-data error carrying `message` as it is ("shard: bad magic (not VRSKSHD1)").
inline Error invalid(std::string message) { return Error::invalid_data(std::move(message)); }

// The TOMBSTONES length the writer gives a shard of `doc_count` documents: 65,536 bytes, or the
// size of the largest portable serialisation of a set of docids below doc_count when that is
// larger (shards above 458,752 documents), so that every document can always be deleted.
size_t tombstone_section_size(uint64_t doc_count);

}  // namespace korvane::index
