// LEB128 varints and the block encoding of document posting lists.
//
// A posting list is a stream of blocks of up to 128 ascending docids: max id (u32 LE), body
// length (u32 LE), then per docid the delta from the previous docid of the block (the first is
// stored whole) as a varint and an extra-count varint (written 0; readers skip that many varints).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "types/bytes.h"

namespace korvane::codec {

// Reads one varint at `pos`. On success, `pos` moves past it. At or past the end: nothing, `pos`
// unchanged. Truncated or over-long (10th byte with bit 7): nothing, `pos` past what was consumed.
std::optional<uint64_t> read_varint(ByteView bytes, size_t& pos);

// Appends the shortest LEB128 form of `v`.
void write_varint(std::string& out, uint64_t v);

// The block stream for ascending docids (without the leading length field).
std::string encode_doc_postings(std::span<const uint32_t> ids);

// Walks one block stream in place; borrows the bytes and never allocates.
class PostingCursor {
 public:
  explicit PostingCursor(ByteView stream);

  // The next docid in ascending order; nothing at the end or on malformed bytes.
  std::optional<uint32_t> next_docid();
  bool done() const { return done_; }

 private:
  ByteView stream_;
  size_t pos_ = 0;
  size_t body_end_ = 0;
  uint32_t max_id_ = 0;
  uint32_t last_ = 0;
  bool done_ = false;
};

}  // namespace korvane::codec
