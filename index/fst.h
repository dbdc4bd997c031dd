// Sorted-key maps stored as finite-state transducers: byte-string keys to u64 values, built from
// keys in increasing order and read in place from the bytes (a section of a mapped shard).
// The byte format is described in docs/sorted_key_map.md.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/bytes.h"
#include "types/result.h"

namespace korvane::index {

// Where lookups read a map's bytes when they are not to be read in place: copies of the parts
// they touch, read through a file. A lookup asks for each node's bytes just before it reads them,
// and again at every later read, so a source may reuse its room for other bytes in between.
class FstByteSource {
 public:
  virtual ~FstByteSource() = default;
  // Bytes [lo, hi) of the map (lo < hi <= its size): a pointer to their copy, valid until the
  // next call, or null when they are to be read in place (the map's bytes are the file's).
  virtual const uint8_t* copy_of(uint64_t lo, uint64_t hi) = 0;
};

namespace fst_detail {
// What opening found out about a map's bytes; shared by the map and its streams.
struct MapView {
  ByteView bytes;
  FstByteSource* source = nullptr;  // read in place when null
  uint64_t version = 0;
  uint64_t root = 0;
  uint64_t len = 0;
  uint64_t node_end = 0;  // one past the last byte that may belong to a node
};

// One node decoded from its bytes: where its fields lie and how wide they are.
struct Node {
  uint64_t addr = 0;   // the state byte (0: the empty final node, which has no bytes)
  uint64_t first = 0;  // the node's lowest byte
  uint32_t ntrans = 0;
  uint8_t kind = 0;   // one of the kinds in fst.cc
  uint8_t tsize = 0;  // width of the target deltas
  uint8_t osize = 0;  // width of the outputs
  bool is_final = false;
  uint8_t input = 0;  // the single input of the one-transition kinds
  uint64_t final_output = 0;
  uint64_t index_at = 0;   // the 256-byte transition index, when present
  uint64_t inputs_at = 0;  // the input bytes (and, below them, deltas and outputs)
  bool has_index = false;
};
}  // namespace fst_detail

// Builds one map in memory. Keys must arrive in strictly increasing byte-wise order.
class FstBuilder {
 public:
  FstBuilder();
  ~FstBuilder();
  FstBuilder(FstBuilder&&) noexcept;
  FstBuilder& operator=(FstBuilder&&) noexcept;
  FstBuilder(const FstBuilder&) = delete;
  FstBuilder& operator=(const FstBuilder&) = delete;

  // A key equal to the previous one is a duplicate-key error, a smaller one an out-of-order
  // error; a failed insert leaves the map unchanged.
  Status insert(std::string_view key, uint64_t value);
  // Number of keys inserted so far.
  uint64_t len() const;
  // Writes the remaining nodes and the footer and returns the map's bytes (format version 3).
  // The builder is spent afterwards: further inserts fail.
  std::string finish() &&;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A non-owning view over map bytes. Lookups and listings never read outside the bytes, whatever
// they hold: a damaged map yields absent keys, a stopped listing or an error, never a crash.
class FstMap {
 public:
  // Fails when the bytes are not a map: shorter than 36 bytes, an unknown version (0 or above
  // 3), or a root address of 0 anywhere but in a 36-byte version 3 map.
  // With `source`, the bytes the open and the lookups read are read from it (it must outlive
  // the map and give the same bytes); `bytes` still bounds every read. Streams and the checksum
  // read in place.
  static Result<FstMap> open(ByteView bytes, FstByteSource* source = nullptr);

  // The value of `key`, or nothing when absent. Allocates nothing.
  std::optional<uint64_t> get(std::string_view key) const;
  // The same, telling a damaged node on the key's path (an error) from an absent key (nothing).
  Result<std::optional<uint64_t>> find(std::string_view key) const;
  // The values of the keys that equal `key` but for the case of ASCII letters (`key` itself
  // among them), appended to `values` in no set order: one walk in which the variants share
  // their common prefixes, in place of a find() per variant (up to 2^letters of them, so for
  // short keys such as grams). A damaged node on the path of some variant gives the error
  // find() gives for it, after the values of the other variants are appended.
  Status find_ascii_case_variants(std::string_view key, std::vector<uint64_t>& values) const;
  // The key count stored in the footer.
  uint64_t len() const { return view_.len; }
  uint64_t root_address() const { return view_.root; }
  uint64_t version() const { return view_.version; }
  ByteView bytes() const { return view_.bytes; }

  // Lists the entries in increasing byte-wise key order. key() stays valid until the next
  // next() call.
  class Stream {
   public:
    // Advances to the next entry; false at the end or when damaged bytes stopped the listing.
    bool next();
    std::string_view key() const { return key_; }
    uint64_t value() const { return value_; }
    // True when the listing stopped on damaged bytes rather than at the end.
    bool failed() const { return failed_; }

   private:
    friend class FstMap;
    struct Frame {
      fst_detail::Node node;
      uint64_t sum = 0;   // outputs summed on the way to this node
      uint32_t next = 0;  // next transition number to follow
      int last_input = -1;
    };
    fst_detail::MapView view_;
    std::vector<Frame> stack_;
    std::string key_;
    uint64_t value_ = 0;
    uint64_t emitted_ = 0;
    bool started_ = false;
    bool done_ = true;  // a stream not made by FstMap::stream() lists nothing
    bool failed_ = false;
  };
  // The stream reads the map's bytes, which must outlive it (the FstMap itself need not).
  Stream stream() const;

  // Checks the CRC-32C footer of a version 3 map against its bytes (versions 1 and 2 have none).
  // Reads the whole map: for readers that take the map whole, not for lookups.
  Status verify_checksum() const;

  // Every entry in key order, or an error when damaged bytes stop the listing.
  Result<std::vector<std::pair<std::string, uint64_t>>> entries() const;

 private:
  explicit FstMap(const fst_detail::MapView& view) : view_(view) {}
  fst_detail::MapView view_;
};

}  // namespace korvane::index
