/*
 * Streams one byte range of a spill file through a buffer refilled up to 1 MiB at a time.
 * Fixed-width values are read on top of the byte reads.
 */
#include "embed/bm25_spill.h"

#include <algorithm>

#include "types/bytes.h"

namespace korvane::embed::bm25 {

bool RangeReader::fill() {
  // Consumed bytes are dropped and the unread tail is kept at the front.
  buf_.erase(0, at_);
  at_ = 0;
  if (pos_ == end_) return false;
  const size_t want = size_t(std::min<uint64_t>(size_t(1) << 20, end_ - pos_));
  const size_t had = buf_.size();
  buf_.resize(had + want);
  // read_at may return fewer bytes than asked, so the loop repeats until the chunk is full.
  for (size_t got = 0; got < want;) {
    Result<size_t> n = file_->read_at(pos_, buf_.data() + had + got, want - got);
    // Keeps what was read, marks the range exhausted and stores the error, so every later read
    // fails.
    if (!n.ok()) {
      error_ = std::move(n).error();
      buf_.resize(had + got);
      pos_ = end_;
      return false;
    }
    got += *n;
    pos_ += *n;
  }
  return true;
}

bool RangeReader::read(size_t n, std::string& out) {
  while (buf_.size() - at_ < n) {
    if (!fill()) {
      // A read with no stored error failed only because the range ran out.
      if (error_.ok()) error_ = Error("a spill file's run ends early", ErrorKind::kIo);
      return false;
    }
  }
  out.append(buf_, at_, n);
  at_ += n;
  return true;
}

bool RangeReader::read_u32(uint32_t& v) {
  std::string s;
  if (!read(4, s)) return false;
  v = load_u32_le(reinterpret_cast<const uint8_t*>(s.data()));
  return true;
}

bool RangeReader::read_u64(uint64_t& v) {
  std::string s;
  if (!read(8, s)) return false;
  v = load_u64_le(reinterpret_cast<const uint8_t*>(s.data()));
  return true;
}

}  // namespace korvane::embed::bm25
