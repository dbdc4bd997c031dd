// A repository's chunked batches held between its two readings (the one that learns and the one
// that embeds) in a compact form, in an unnamed file beside the segment being written: each
// batch's records of 40 bytes a work, then its paths and texts end to end. A Work holds its text
// three times over (whole, first line, rest) in several blocks of its own; the first line, the
// rest and the metadata are made again when a batch is read back, the key is kept. In the file
// rather than in memory, they add nothing to what the process holds while the repository is
// learned, however close to the budget it comes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embed/pipeline_works.h"
#include "embed/vec_segment_writer.h"
#include "types/result.h"

namespace korvane::embed::pipeline {

class KeptBatches {
 public:
  // Batches go to a file made in `dir` with the first one.
  explicit KeptBatches(std::string dir) : dir_(std::move(dir)) {}

  // Appends a batch of works of one repository (their meta.repo is not kept: see `works`). On
  // error the batches are of no more use.
  Status add(const std::vector<Work>& works);
  size_t size() const { return batches_.size(); }
  // Batch `i`'s works as they were added, with `repo` as their repository.
  Result<std::vector<Work>> works(size_t i, std::string_view repo);
  // The same, and the batch is not read again.
  Result<std::vector<Work>> take(size_t i, std::string_view repo);
  // Lets go of every batch and of the file.
  void clear();

 private:
  struct Record {
    std::array<uint8_t, 16> key;
    uint64_t at;  // the path's first byte in the batch's bytes; the text follows it
    uint32_t path_len, text_len;
    uint32_t start, end;
  };
  struct Batch {
    uint64_t at = 0;  // its records' first byte in the file; its bytes follow them
    size_t records = 0;
    size_t bytes = 0;
  };

  std::string dir_;
  std::optional<SpillFile> file_;
  std::vector<Batch> batches_;
  std::string staged_;  // the batch being appended
  std::string read_;    // the batch read back; its room serves every batch
};

}  // namespace korvane::embed::pipeline
