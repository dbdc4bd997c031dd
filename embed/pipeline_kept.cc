/*
 * Spills chunked batches to a file and reads them back on demand. `add` lays each batch out as
 * fixed-size records followed by all its paths and texts. `works` reads one batch back and
 * rebuilds its Works from the key, text, path and line range. `take` does the same and then
 * forgets the batch. `clear` drops the batches, the file and both scratch buffers. The file is
 * made on the first `add`, so `works` and `take` need an index below size().
 */
#include "embed/pipeline_kept.h"

#include <cstring>
#include <utility>

namespace korvane::embed::pipeline {

Status KeptBatches::add(const std::vector<Work>& works) {
  if (!file_) {
    KORVANE_ASSIGN_OR_RETURN(SpillFile file, SpillFile::create(dir_));
    file_.emplace(std::move(file));
  }
  // The file's size before the append is where this batch's first record will land.
  Batch b;
  b.at = file_->size();
  b.records = works.size();
  staged_.clear();
  // The record area is sized up front and filled by memcpy, while paths and texts are appended
  // after it. Each record's `at` counts from the end of that area; for example, path "a.c" with
  // text "int x;" at 0 puts the next work at 9.
  staged_.resize(works.size() * sizeof(Record));
  uint64_t at = 0;
  for (size_t i = 0; i < works.size(); ++i) {
    const Work& w = works[i];
    const Record r{w.key,        at,        uint32_t(w.meta.path.size()), uint32_t(w.text.size()),
                   w.meta.start, w.meta.end};
    std::memcpy(staged_.data() + i * sizeof(Record), &r, sizeof r);
    staged_ += w.meta.path;
    staged_ += w.text;
    at += w.meta.path.size() + w.text.size();
  }
  // Only the path and text bytes are counted; the record area is derived from the record count.
  b.bytes = size_t(at);
  KORVANE_TRY_STATUS(file_->append(staged_.data(), staged_.size()));
  staged_.clear();
  batches_.push_back(b);
  return ok_status();
}

Result<std::vector<Work>> KeptBatches::works(size_t i, std::string_view repo) {
  const Batch& b = batches_[i];
  std::vector<Work> out;
  // An empty batch, or one already taken, comes back empty without touching the file.
  if (b.records == 0) return out;
  // What the file still buffers is written out before a batch is read back.
  KORVANE_TRY_STATUS(file_->drain());
  const size_t len = b.records * sizeof(Record) + b.bytes;
  read_.resize(len);
  // read_at may give fewer bytes than asked, so reading goes on until the whole batch is in.
  for (size_t got = 0; got < len;) {
    KORVANE_ASSIGN_OR_RETURN(size_t n, file_->read_at(b.at + got, read_.data() + got, len - got));
    got += n;
  }
  const std::string_view bytes = std::string_view(read_).substr(b.records * sizeof(Record));
  out.reserve(b.records);
  for (size_t k = 0; k < b.records; ++k) {
    Record r;
    std::memcpy(&r, read_.data() + k * sizeof(Record), sizeof r);
    out.push_back(make_keyed_work(r.key, std::string(bytes.substr(r.at + r.path_len, r.text_len)),
                                  repo, bytes.substr(r.at, r.path_len), r.start, r.end));
  }
  return out;
}

Result<std::vector<Work>> KeptBatches::take(size_t i, std::string_view repo) {
  Result<std::vector<Work>> out = works(i, repo);
  // The slot is kept but emptied, so later batches keep their indexes and a taken batch reads back
  // as an empty list.
  batches_[i] = Batch();
  return out;
}

void KeptBatches::clear() {
  batches_ = {};
  file_.reset();
  std::string().swap(staged_);
  std::string().swap(read_);
}

}  // namespace korvane::embed::pipeline
