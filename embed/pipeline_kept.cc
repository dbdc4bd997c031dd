#include "embed/pipeline_kept.h"

namespace korvane::embed::pipeline {

void KeptBatches::add(const std::vector<Work>& works) {
  Batch b;
  size_t n = 0;
  for (const Work& w : works) n += w.meta.path.size() + w.text.size();
  b.bytes.reserve(n);
  b.records.reserve(works.size());
  for (const Work& w : works) {
    b.records.push_back(Record{w.key, uint64_t(b.bytes.size()), uint32_t(w.meta.path.size()),
                               uint32_t(w.text.size()), w.meta.start, w.meta.end});
    b.bytes += w.meta.path;
    b.bytes += w.text;
  }
  batches_.push_back(std::move(b));
}

std::vector<Work> KeptBatches::works(size_t i, std::string_view repo) const {
  const Batch& b = batches_[i];
  const std::string_view bytes = b.bytes;
  std::vector<Work> out;
  out.reserve(b.records.size());
  for (const Record& r : b.records) {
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
