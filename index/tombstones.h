// The set of deleted docids of a shard, and its byte form in the TOMBSTONES section: the portable
// Roaring serialisation. We write array and bitmap containers only (cookie 12346, with the
// offset header); we read array, bitmap and run containers (cookies 12346 and 12347) and check
// every length, order and cardinality on the way, so that a damaged section is reported, never
// trusted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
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

}  // namespace korvane::index
