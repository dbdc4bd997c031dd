// A repository's chunked batches held between its two readings (the one that learns and the one
// that embeds) in a compact form: each batch's paths and texts end to end in one buffer with a
// record of 40 bytes a work. A Work holds its text three times over (whole, first line, rest)
// in several blocks of its own; the first line, the rest and the metadata are made again when a
// batch is taken back, the key is kept.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embed/pipeline_works.h"

namespace korvane::embed::pipeline {

class KeptBatches {
 public:
  // Appends a batch of works of one repository (their meta.repo is not kept: see `works`).
  void add(const std::vector<Work>& works);
  size_t size() const { return batches_.size(); }
  // Batch `i`'s works as they were added, with `repo` as their repository.
  std::vector<Work> works(size_t i, std::string_view repo) const;
  // The same, and the batch's bytes are let go.
  std::vector<Work> take(size_t i, std::string_view repo);
  void clear() { std::vector<Batch>().swap(batches_); }

 private:
  struct Record {
    std::array<uint8_t, 16> key;
    uint64_t at;  // the path's first byte in the batch's buffer; the text follows it
    uint32_t path_len, text_len;
    uint32_t start, end;
  };
  // A batch's records, then its paths and texts, in one mapping of its own: held from the
  // counting to the embedding of the repository, they would otherwise sit between the phases'
  // short-lived blocks and leave holes as large as the repository's texts when they go.
  class Batch {
   public:
    Batch() = default;
    Batch(size_t records, size_t bytes);
    Batch(Batch&& o) noexcept { *this = std::move(o); }
    Batch& operator=(Batch&& o) noexcept;
    ~Batch();
    std::span<Record> records() const { return {static_cast<Record*>(map_), n_records_}; }
    char* bytes() const { return static_cast<char*>(map_) + n_records_ * sizeof(Record); }
    std::string_view bytes_view() const {
      return map_ == nullptr ? std::string_view() : std::string_view(bytes(), n_bytes_);
    }

   private:
    void* map_ = nullptr;
    size_t map_len_ = 0;
    size_t n_records_ = 0;
    size_t n_bytes_ = 0;
  };
  std::vector<Batch> batches_;
};

}  // namespace korvane::embed::pipeline
