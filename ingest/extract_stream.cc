#include "ingest/extract_stream.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "core/log.h"
#include "index/shard_writer.h"
#include "symbols/lang_spec.h"
#include "types/lang.h"

namespace korvane::ingest {
namespace {

// The process's resident memory in bytes; the largest value when it cannot be read.
size_t resident_bytes() {
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SIZE_MAX;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (n <= 0) return SIZE_MAX;
  buf[n] = '\0';
  // "size resident shared ...", in pages.
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(buf, "%llu %llu", &size, &resident) != 2) return SIZE_MAX;
  return size_t(resident) * size_t(::sysconf(_SC_PAGESIZE));
}

}  // namespace

ExtractionOrder extraction_order(const std::vector<ListedDoc>& docs, size_t early_bytes) {
  std::vector<size_t> large;
  for (size_t i = 0; i < docs.size(); ++i)
    if (docs[i].size >= kEarlyDocBytes) large.push_back(i);
  std::stable_sort(large.begin(), large.end(),
                   [&](size_t a, size_t b) { return docs[a].size > docs[b].size; });
  ExtractionOrder out;
  out.order.reserve(docs.size());
  std::vector<bool> early(docs.size(), false);
  uint64_t total = 0;
  for (size_t i : large) {
    if (total + docs[i].size > early_bytes) break;
    total += docs[i].size;
    out.order.push_back(i);
    early[i] = true;
  }
  out.early = out.order.size();
  for (size_t i = 0; i < docs.size(); ++i)
    if (!early[i]) out.order.push_back(i);
  return out;
}

ExtractStream::ExtractStream(std::vector<ListedDoc> docs, Read read, const cas::Cas& cache,
                             ExtractLimits limits)
    : docs_(std::move(docs)),
      read_(std::move(read)),
      limits_(limits),
      cache_(cache),
      slots_(docs_.size()) {
  if (docs_.empty()) return;
  ExtractionOrder o = extraction_order(docs_, limits_.early_bytes);
  order_ = std::move(o.order);
  early_.assign(docs_.size(), false);
  sample_of_.resize(docs_.size());
  was_read_.assign(docs_.size(), false);
  taken_up_.assign(docs_.size(), false);
  // With no more documents than samples, the samples wait for every read anyway.
  sampled_ = docs_.size() > index::kDictMaxSamples ? docs_.size() : 0;
  for (size_t k = 0; k < o.early; ++k) early_[order_[k]] = true;

  // Each language the listing shows is made ready (its queries compiled) by one worker before it
  // takes documents, so that the first documents of several languages do not compile in turn.
  for (const ListedDoc& d : docs_) {
    Lang l = lang_from_path(d.path);
    if (l != Lang::kUnknown && l != Lang::kText &&
        std::find(langs_.begin(), langs_.end(), l) == langs_.end())
      langs_.push_back(l);
  }

  size_t want =
      std::clamp<size_t>(std::thread::hardware_concurrency(), 1, std::max<size_t>(limits_.workers, 1));
  try {
    for (size_t t = 0; t < want; ++t) workers_.emplace_back([this] { worker(); });
    for (size_t t = 0; t < std::max<size_t>(limits_.readers, 1); ++t)
      readers_.emplace_back([this] { reader(); });
  } catch (const std::system_error& e) {
    log::warn("korvane_ingest", "extraction could not start a thread", {{"error", e.what()}});
    stop_threads();
  }
}

ExtractStream::~ExtractStream() {
  bool worked = !workers_.empty();
  stop_threads();
  if (worked) ::malloc_trim(0);
}

void ExtractStream::stop_threads() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  read_cv_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  for (std::thread& t : readers_) t.join();
  readers_.clear();
}

std::optional<size_t> ExtractStream::next_to_read(std::unique_lock<std::mutex>& lock) {
  while (!stop_) {
    if (sampling_) {
      // The documents the samples come from first, in listing order, as long as they fit the
      // read-ahead budget without waiting: the dictionary's training then starts at once, and
      // the largest documents, taken up next, are still the first extracted that are read.
      if (samples_done_ || sample_next_ >= sampled_) {
        sampling_ = false;
        continue;
      }
      size_t i = sample_next_;
      size_t size = docs_[i].size;
      if (!early_[i] && ahead_ > 0 && ahead_ + size > limits_.read_ahead_bytes) {
        sampling_ = false;
        continue;
      }
      ++sample_next_;
      taken_up_[i] = true;
      if (!early_[i]) ahead_ += size;
      return i;
    }
    while (order_next_ < order_.size() && taken_up_[order_[order_next_]]) ++order_next_;
    if (order_next_ == order_.size()) return std::nullopt;
    size_t i = order_[order_next_];
    size_t size = docs_[i].size;
    if (!early_[i] && ahead_ > 0 && ahead_ + size > limits_.read_ahead_bytes) {
      // The next in order waits for the budget, and every later one with it.
      read_cv_.wait(lock);
      continue;
    }
    ++order_next_;
    taken_up_[i] = true;
    if (!early_[i]) ahead_ += size;
    return i;
  }
  return std::nullopt;
}

void ExtractStream::keep_read(size_t i, Result<std::string> content) {
  Slot& s = slots_[i];
  note_read(i, content.ok() ? &*content : nullptr);
  if (content.ok()) {
    s.file = SourceFile{docs_[i].path, std::move(content).value()};
    (early_[i] ? ready_early_ : ready_).push_back(i);
    work_cv_.notify_one();
  } else {
    s.error = std::move(content).error();
    s.done = true;
    done_cv_.notify_all();
  }
}

void ExtractStream::reader() {
  std::unique_lock<std::mutex> lock(mu_);
  while (std::optional<size_t> i = next_to_read(lock)) {
    lock.unlock();
    Result<std::string> content = read_(*i);
    lock.lock();
    keep_read(*i, std::move(content));
  }
}

void ExtractStream::note_read(size_t i, const std::string* content) {
  if (samples_done_) return;
  was_read_[i] = true;
  // A failed read counts as dropped: the run fails at it anyway, and the writer uses no samples
  // that turn out not to be its documents'.
  if (content && classify(docs_[i].path, *content).skip.empty())
    sample_of_[i] = content->substr(0, std::min(content->size(), index::kDictMaxSampleLen));
  while (read_upto_ < docs_.size() && was_read_[read_upto_] &&
         kept_upto_ < index::kDictMaxSamples) {
    if (sample_of_[read_upto_]) ++kept_upto_;
    ++read_upto_;
  }
  if (kept_upto_ < index::kDictMaxSamples && read_upto_ < docs_.size()) return;
  Samples out;
  for (size_t p = 0; p < read_upto_; ++p) {
    if (!sample_of_[p]) continue;
    out.bytes += *sample_of_[p];
    out.lengths.push_back(sample_of_[p]->size());
  }
  samples_ = std::move(out);
  samples_done_ = true;
  done_cv_.notify_all();
  std::vector<std::optional<std::string>>().swap(sample_of_);
  std::vector<bool>().swap(was_read_);
}

std::optional<ExtractStream::Samples> ExtractStream::take_samples() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<Samples> out = std::move(samples_);
  samples_.reset();
  return out;
}

std::optional<size_t> ExtractStream::claim() {
  // Mostly the first: a later one only while the first does not fit; the largest documents
  // before any other.
  for (std::deque<size_t>* queue : {&ready_early_, &ready_}) {
    for (auto it = queue->begin(); it != queue->end(); ++it) {
      size_t size = docs_[*it].size;
      if (in_flight_ == 0 || in_flight_ + size <= limits_.bytes_in_flight) {
        size_t i = *it;
        queue->erase(it);
        return i;
      }
    }
  }
  return std::nullopt;
}

void ExtractStream::worker() {
  size_t w = warmed_.fetch_add(1);
  if (w < langs_.size()) (void)symbols::spec(langs_[w]);
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    std::optional<size_t> got;
    work_cv_.wait(lock, [&] { return stop_ || (got = claim()).has_value(); });
    if (stop_) return;
    size_t i = *got;
    size_t size = docs_[i].size;
    SourceFile file = std::move(*slots_[i].file);
    slots_[i].file.reset();
    in_flight_ += size;
    ++in_flight_docs_;
    most_.most_bytes = std::max(most_.most_bytes, in_flight_);
    most_.most_docs = std::max(most_.most_docs, in_flight_docs_);
    if (in_flight_ > limits_.bytes_in_flight)
      most_.most_docs_over_budget = std::max(most_.most_docs_over_budget, in_flight_docs_);
    lock.unlock();
    std::optional<PreparedDoc> doc = prepare_doc(file, cache_);
    lock.lock();
    slots_[i].doc = std::move(doc);
    slots_[i].done = true;
    in_flight_ -= size;
    --in_flight_docs_;
    since_trim_ += size;
    bool trim = size >= kTrimAfterDocBytes || since_trim_ >= kTrimEveryBytes;
    if (trim) since_trim_ = 0;
    done_cv_.notify_all();
    work_cv_.notify_all();
    if (trim) {
      lock.unlock();
      if (resident_bytes() >= kTrimAboveResident) ::malloc_trim(0);
      lock.lock();
    }
  }
}

ExtractStream::InFlight ExtractStream::in_flight() {
  std::lock_guard<std::mutex> lock(mu_);
  return most_;
}

void ExtractStream::wait() {
  if (workers_.empty() || taken_ >= docs_.size()) return;
  std::unique_lock<std::mutex> lock(mu_);
  done_cv_.wait(lock, [&] { return slots_[taken_].done || samples_.has_value(); });
}

Result<std::optional<PreparedDoc>> ExtractStream::next() {
  size_t i = taken_;
  if (i >= docs_.size()) return std::optional<PreparedDoc>();
  if (workers_.empty()) {
    // No thread started: the caller's thread reads and extracts, one document at a time.
    ++taken_;
    Result<std::string> content = read_(i);
    if (!content.ok()) return std::move(content).error();
    SourceFile file{docs_[i].path, std::move(content).value()};
    return prepare_doc(file, cache_);
  }
  std::unique_lock<std::mutex> lock(mu_);
  done_cv_.wait(lock, [&] { return slots_[i].done; });
  Slot s = std::move(slots_[i]);
  slots_[i] = Slot();
  ++taken_;
  if (!early_[i]) {
    ahead_ -= docs_[i].size;
    read_cv_.notify_all();
  }
  lock.unlock();
  if (s.error) return std::move(*s.error);
  return std::move(s.doc);
}

}  // namespace korvane::ingest
