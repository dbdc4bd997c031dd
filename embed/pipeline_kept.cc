#include "embed/pipeline_kept.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <utility>

namespace korvane::embed::pipeline {

KeptBatches::Batch::Batch(size_t records, size_t bytes) : n_records_(records), n_bytes_(bytes) {
  map_len_ = records * sizeof(Record) + bytes;
  if (map_len_ == 0) return;
  map_ = ::mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map_ == MAP_FAILED) {
    map_ = nullptr;
    throw std::bad_alloc();
  }
}

KeptBatches::Batch& KeptBatches::Batch::operator=(Batch&& o) noexcept {
  std::swap(map_, o.map_);
  std::swap(map_len_, o.map_len_);
  std::swap(n_records_, o.n_records_);
  std::swap(n_bytes_, o.n_bytes_);
  return *this;
}

KeptBatches::Batch::~Batch() {
  if (map_ != nullptr) ::munmap(map_, map_len_);
}

void KeptBatches::add(const std::vector<Work>& works) {
  size_t n = 0;
  for (const Work& w : works) n += w.meta.path.size() + w.text.size();
  Batch b(works.size(), n);
  std::span<Record> records = b.records();
  char* bytes = b.bytes();
  uint64_t at = 0;
  for (size_t i = 0; i < works.size(); ++i) {
    const Work& w = works[i];
    records[i] = Record{
        w.key, at, uint32_t(w.meta.path.size()), uint32_t(w.text.size()), w.meta.start, w.meta.end};
    std::memcpy(bytes + at, w.meta.path.data(), w.meta.path.size());
    at += w.meta.path.size();
    std::memcpy(bytes + at, w.text.data(), w.text.size());
    at += w.text.size();
  }
  batches_.push_back(std::move(b));
}

std::vector<Work> KeptBatches::works(size_t i, std::string_view repo) const {
  const Batch& b = batches_[i];
  const std::string_view bytes = b.bytes_view();
  std::vector<Work> out;
  out.reserve(b.records().size());
  for (const Record& r : b.records()) {
    out.push_back(make_keyed_work(r.key, std::string(bytes.substr(r.at + r.path_len, r.text_len)),
                                  repo, bytes.substr(r.at, r.path_len), r.start, r.end));
  }
  return out;
}

std::vector<Work> KeptBatches::take(size_t i, std::string_view repo) {
  std::vector<Work> out = works(i, repo);
  batches_[i] = Batch();
  return out;
}

}  // namespace korvane::embed::pipeline
