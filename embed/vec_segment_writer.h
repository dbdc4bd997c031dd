// A vector segment written row by row, for writers that cannot hold all of a segment's vectors at
// once: each row's metadata, codes and sign bits go to anonymous spill files beside the segment as
// they are added (only its 4-byte scale stays in memory), and `finish` lays out the file with the
// same bytes as `VecIndex::create_segment` given the same rows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "embed/vec_index.h"
#include "types/result.h"

namespace korvane::embed {

// The encoding of one row's metadata in a segment's metadata block.
void put_row_meta(std::string& out, const VecRowMeta& m);

// An anonymous file (no name on disk, so nothing is left behind when the process dies) written
// through a buffer and read back in order once.
class SpillFile {
 public:
  static Result<SpillFile> create(const std::string& dir);
  SpillFile(SpillFile&& o) noexcept;
  SpillFile& operator=(SpillFile&& o) noexcept;
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile();

  Status append(const void* data, size_t len);
  // Everything appended, passed to `sink` in pieces of at most 1 MiB.
  template <typename Sink>
  Status replay(Sink sink);
  uint64_t size() const { return size_; }
  // Writes out what the buffer holds.
  Status drain();
  // Reads up to `len` bytes written out at `at` (at least one).
  Result<size_t> read_at(uint64_t at, char* out, size_t len) const;

 private:
  SpillFile() = default;

  int fd_ = -1;
  std::string dir_;  // where it lies, for errors: it has no name of its own
  std::string buf_;
  uint64_t size_ = 0;
};

class VecSegmentWriter {
 public:
  // A writer of the segment `path` (version 3, or 2 when KORVANE_VEC_F32 is present); creates
  // the folder and the spill files. Nothing appears at `path` before `finish`.
  static Result<VecSegmentWriter> open(const std::string& path, size_t dim);

  // Appends one row; a vector of another length is refused.
  Status add(const VecRowMeta& meta, std::span<const float> vector);
  // Writes the segment through "<stem>.vrvec.tmp" and a rename, after removing a side file left
  // under its name. The writer is spent afterwards.
  Status finish();

  uint64_t rows() const { return scales_.size(); }
  const std::string& path() const { return path_; }

 private:
  VecSegmentWriter(std::string path, size_t dim, bool f32, SpillFile metas, SpillFile codes,
                   SpillFile signs);

  std::string path_;
  size_t dim_;
  bool f32_;
  SpillFile metas_, codes_, signs_;
  std::vector<float> scales_;  // one per row (version 3); a row count only for version 2
  std::vector<int8_t> row_codes_;
  std::vector<uint8_t> row_signs_;
  std::string row_bytes_;
};

template <typename Sink>
Status SpillFile::replay(Sink sink) {
  KORVANE_TRY_STATUS(drain());
  std::string piece(size_t(1) << 20, '\0');
  for (uint64_t at = 0; at < size_;) {
    KORVANE_ASSIGN_OR_RETURN(size_t n, read_at(at, piece.data(), piece.size()));
    KORVANE_TRY_STATUS(sink(piece.data(), n));
    at += n;
  }
  return ok_status();
}

}  // namespace korvane::embed
