/*
 * Implements LEB128 varints and the posting-list block format. encode_doc_postings cuts the ids
 * into blocks of 128 and writes each with its header. PostingCursor walks the blocks in place and
 * skips empty ones. next_docid rebuilds each id from the block's running total and discards the
 * extra varints. pos_ and body_end_ are byte offsets into the borrowed stream.
 */
#include "types/codec.h"

namespace korvane::codec {

std::optional<uint64_t> read_varint(ByteView bytes, size_t& pos) {
  if (pos >= bytes.size()) return std::nullopt;
  uint64_t value = 0;
  // At most ten bytes are read. Nine hold 63 bits, so the tenth contributes only its low bit as
  // bit 63, and its other bits are dropped.
  for (int k = 0; k < 10; ++k) {
    if (pos >= bytes.size()) return std::nullopt;
    uint8_t b = bytes[pos++];
    if (k == 9) {
      if (b & 0x80) return std::nullopt;
      value |= uint64_t(b & 1) << 63;
      return value;
    }
    value |= uint64_t(b & 0x7f) << (7 * k);
    if (!(b & 0x80)) return value;
  }
  return std::nullopt;  // not reached
}

void write_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

std::string encode_doc_postings(std::span<const uint32_t> ids) {
  std::string out;
  out.reserve(ids.size() * 2);
  std::string body;
  // Deltas restart from 0 in each block, so each block's first id is stored whole.
  for (size_t start = 0; start < ids.size(); start += 128) {
    size_t end = std::min(ids.size(), start + 128);
    body.clear();
    body.reserve((end - start) * 3);
    uint32_t previous = 0;
    for (size_t i = start; i < end; ++i) {
      write_varint(body, uint32_t(ids[i] - previous));
      // The extra count, always 0 here.
      body.push_back('\0');
      previous = ids[i];
    }
    // The header comes after the body is built because its length is only known then. For
    // ascending input, ids[end-1] is the block's largest id.
    put_u32_le(out, ids[end - 1]);
    put_u32_le(out, uint32_t(body.size()));
    out += body;
  }
  return out;
}

// Skips leading blocks of length 0 and stops at the first block with a body. Fewer than 8 bytes
// for a header means there are no ids.
PostingCursor::PostingCursor(ByteView stream) : stream_(stream) {
  if (stream.size() < 8) {
    done_ = true;
    return;
  }
  size_t h = 0;
  for (;;) {
    max_id_ = load_u32_le(stream.data() + h);
    uint32_t len = load_u32_le(stream.data() + h + 4);
    body_end_ = h + 8 + size_t(len);
    if (len != 0) {
      pos_ = h + 8;
      return;
    }
    h = body_end_;
    if (stream.size() - h < 8) {
      pos_ = h;
      done_ = true;
      return;
    }
  }
}

std::optional<uint32_t> PostingCursor::next_docid() {
  if (done_) return std::nullopt;
  // Moves past each finished body onto the next header, skips empty blocks, and restarts last_ at
  // 0 for every block.
  while (pos_ >= body_end_) {
    if (pos_ > stream_.size() || stream_.size() - pos_ < 8) {
      done_ = true;
      return std::nullopt;
    }
    max_id_ = load_u32_le(stream_.data() + pos_);
    uint32_t len = load_u32_le(stream_.data() + pos_ + 4);
    body_end_ = pos_ + 8 + size_t(len);
    pos_ += 8;
    last_ = 0;
    if (len == 0) pos_ = body_end_;
  }
  auto delta = read_varint(stream_, pos_);
  if (!delta) return std::nullopt;
  // Only the low 32 bits of the delta count, and a sum beyond 32 bits is treated as malformed.
  uint64_t docid = uint64_t(last_) + (*delta & 0xffffffffu);
  if (docid > 0xffffffffu) return std::nullopt;
  last_ = uint32_t(docid);
  auto n = read_varint(stream_, pos_);
  if (!n) return std::nullopt;
  for (uint64_t i = 0; i < *n; ++i)
    if (!read_varint(stream_, pos_)) return std::nullopt;
  return last_;
}

}  // namespace korvane::codec
