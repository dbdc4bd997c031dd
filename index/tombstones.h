// The set of deleted docids of a shard, and its byte form in the TOMBSTONES section: the portable
// Roaring serialisation. We write array and bitmap containers only (cookie 12346, with the
// offset header); we read array, bitmap and run containers (cookies 12346 and 12347) and check
// every length, order and cardinality on the way, so that a damaged section is reported, never
// trusted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/bytes.h"
#include "types/result.h"

namespace korvane::index {

class DocidBitmap {
 public:
  DocidBitmap() = default;

  bool contains(uint32_t v) const;
  // True when `v` was not yet in the set.
  bool insert(uint32_t v);
  void insert_all(const DocidBitmap& other);
  uint64_t cardinality() const;
  bool empty() const { return containers_.empty(); }
  // Every value in ascending order.
  std::vector<uint32_t> to_vector() const;

  // Portable serialisation without run containers: cookie 12346, container count, per
  // container its key and cardinality − 1, per container its byte offset, then the containers
  // (sorted u16 values up to 4,096 values, else 1,024 little-endian u64 words).
  std::string serialize() const;
  size_t serialized_size() const;

  // Reads one serialisation from the front of `bytes`; bytes after it are ignored. Error
  // messages: "unknown cookie value", "size is greater than supported", "failed to fill whole
  // buffer" (cut short), and messages naming unsorted keys or values, a wrong bitmap
  // cardinality or an overflowing run.
  static Result<DocidBitmap> deserialize(ByteView bytes);

  bool operator==(const DocidBitmap& o) const;

 private:
  struct Container {
    uint16_t key = 0;
    uint32_t card = 0;
    std::vector<uint16_t> array;   // sorted values while card <= 4096
    std::vector<uint64_t> bitmap;  // 1024 words once card > 4096
  };
  Container* find(uint16_t key);
  const Container* find(uint16_t key) const;
  static void to_bitmap(Container& c);
  std::vector<Container> containers_;  // ascending keys
};

// The largest serialisation of any set of docids below `doc_count`.
size_t max_serialized_size(uint64_t doc_count);

// The check kept at the end of a TOMBSTONES section of Z bytes (docs/shard_format.md): two
// 32-byte records in the last 64 bytes, each naming a generation, a state, and the length and
// CRC-32C of a list. A rewrite first stores the new list's copy right before the records with a
// pending record (synced), then the list at the front (synced), then marks it complete in the
// other record: whatever a crash leaves, the newest readable record names a list that is whole.
inline constexpr size_t kTombRecordSize = 32;
inline constexpr size_t kTombRecordsSize = 2 * kTombRecordSize;
inline constexpr std::string_view kTombRecordMagic = "VRTOMBS1";

enum class TombState : uint32_t {
  kPending = 1,   // the list is the copy before the records; the front may be anything
  kComplete = 2,  // the list is at the front (and its copy before the records)
};

struct TombRecord {
  uint32_t gen = 0;
  TombState state = TombState::kComplete;
  uint32_t len = 0;  // bytes of the serialisation
  uint32_t crc = 0;  // CRC-32C of those bytes
};

// The 32 bytes of a record, ending with the masked CRC-32C of the 28 before it.
std::string encode_tomb_record(const TombRecord& r);

// Whether a list of `len` bytes and its copy fit a section of `size` bytes with the records.
inline bool tomb_copy_fits(uint64_t len, uint64_t size) {
  return size >= kTombRecordsSize && 2 * len <= size - kTombRecordsSize;
}
// Where the copy of a list of `len` bytes starts in a section of `size` bytes.
inline uint64_t tomb_copy_at(uint64_t len, uint64_t size) { return size - kTombRecordsSize - len; }

// Which list a section holds, from its last 64 bytes (`records`) and its size: the newest
// readable record (highest generation, complete before pending) and its slot, or nothing when
// no record reads (a shard written before the check, whose list is read unchecked as before).
struct TombChoice {
  std::optional<TombRecord> record;
  int slot = -1;
  // Where the list lies in the section, and its length (unchecked: from 0 to the section's end).
  uint64_t at = 0;
  uint64_t len = 0;
};
TombChoice choose_tombstone_list(ByteView records, uint64_t section_size);

// The set the list holds: `list` is the section's bytes at choice.at (choice.len of them; for an
// unchecked list, the bytes from the section's start, of which the serialisation is a prefix).
// Errors: "the list does not match its checksum" (complete), "the list and its copy do not match
// their checksum" (pending: the rewrite was cut short and the copy damaged), or the bitmap
// reader's message.
Result<DocidBitmap> decode_tombstone_list(const TombChoice& choice, ByteView list);

// Both steps over the whole section.
Result<DocidBitmap> read_tombstone_section(ByteView section, TombChoice* choice = nullptr);

// A new shard's section of `size` bytes: the empty set at the front, its copy and a complete
// record when they fit (else zeros, unchecked).
std::string initial_tombstone_section(size_t size);
// A section of `size` bytes holding `set` (whose serialisation fits it) as a new shard does.
std::string tombstone_section_of(const DocidBitmap& set, size_t size);

}  // namespace korvane::index
