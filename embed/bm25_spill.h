// Reading back the runs the BM25 builder spills into a SpillFile (embed/vec_segment_writer.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "embed/vec_segment_writer.h"
#include "types/result.h"

namespace korvane::embed::bm25 {

// Reads a range of a spill file (written out) front to back through a buffer.
class RangeReader {
 public:
  RangeReader(const SpillFile& file, uint64_t begin, uint64_t end)
      : file_(&file), pos_(begin), end_(end) {}
  // Appends the next `n` bytes to `out`; false when the range ends first or a read fails
  // (`error` then tells).
  bool read(size_t n, std::string& out);
  bool read_u32(uint32_t& v);
  bool read_u64(uint64_t& v);
  bool at_end() const { return at_ == buf_.size() && pos_ == end_; }
  const Status& error() const { return error_; }

 private:
  bool fill();
  const SpillFile* file_;
  uint64_t pos_, end_;
  std::string buf_;
  size_t at_ = 0;
  Status error_ = ok_status();
};

}  // namespace korvane::embed::bm25
