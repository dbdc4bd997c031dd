// Extraction of a whole run's documents as one stream: contents are fetched on threads of the
// stream's own and extracted on threads kept for the run (each keeps its parsers and query
// cursors), while the caller takes the results in listing order. Nothing waits for a batch to
// end: a document that takes long to parse holds up no other, and the largest documents start
// first, so that none of them is left running alone at the end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ingest/cas.h"
#include "ingest/extract.h"
#include "types/lang.h"
#include "types/result.h"

namespace korvane::ingest {

// One listed document: its path and the size of its content (known before it is read).
struct ListedDoc {
  std::string path;
  uint64_t size = 0;
};

// Limits. At most kExtractWorkers documents are extracted at once, totalling at most
// kExtractBytesInFlight of content unless a single document is larger (parse trees are many times
// their text); such a document is extracted alone. The largest documents, from kEarlyDocBytes up
// and totalling at most kEarlyBytes, are read and started first; the others are read in listing
// order, at most kReadAheadBytes ahead of the caller. Every document extracted ahead of the
// caller is held, content and artifact, until the caller takes it, and each worker's malloc
// arena keeps the pages of the largest trees it parsed: more bytes ahead raise a first index's
// peak memory more than they shorten it, and more workers do too unless the arenas are trimmed
// early (seven workers trimmed from 256 MiB on stay below four left untrimmed). A worker trims the
// malloc arenas after a document of kTrimAfterDocBytes or more, and after every kTrimEveryBytes of
// extracted content, when the process then holds kTrimAboveResident bytes or more: parse trees are
// freed into each worker's own arena, which would keep the pages of its largest tree otherwise;
// below that much memory the trimming costs more (the pages are faulted in again) than it saves.
// Once its workers stop, the stream trims the arenas in any case: the memory they kept is then free
// for good, and whatever the caller does next (writing the shard) would not reuse it.
inline constexpr size_t kExtractWorkers = 7;
inline constexpr size_t kExtractBytesInFlight = 8u << 20;
inline constexpr size_t kEarlyDocBytes = 64u << 10;
inline constexpr size_t kEarlyBytes = 8u << 20;
inline constexpr size_t kReadAheadBytes = 8u << 20;
inline constexpr size_t kTrimAfterDocBytes = 1u << 20;
inline constexpr size_t kTrimEveryBytes = 64u << 20;
inline constexpr size_t kTrimAboveResident = 256u << 20;
// Documents are read by kExtractReaders threads at once: reading a blob (inflating it, applying
// its deltas) takes about as long as extracting it for many small files, and a single reader
// left the workers waiting for them.
inline constexpr size_t kExtractReaders = 2;

// The limits a stream keeps to; tests set smaller ones.
struct ExtractLimits {
  size_t workers = kExtractWorkers;  // at most; no more than the machine's hardware threads
  size_t bytes_in_flight = kExtractBytesInFlight;
  size_t early_bytes = kEarlyBytes;
  size_t read_ahead_bytes = kReadAheadBytes;
  size_t readers = kExtractReaders;  // at least one
};

// The extraction order: the positions of the documents started first (the largest, largest
// first, ties in listing order, as long as they total at most `early_bytes`), then every other
// in listing order.
struct ExtractionOrder {
  std::vector<size_t> order;
  size_t early = 0;  // order[0, early) are the documents started first
};
ExtractionOrder extraction_order(const std::vector<ListedDoc>& docs,
                                 size_t early_bytes = kEarlyBytes);

class ExtractStream {
 public:
  // Fetches the content of document i; called on the stream's reader threads, by as many at once
  // as the limits allow, once per document. The documents are taken up in this order (reads at
  // once may end in another): first those the samples come from, in listing order (while they fit
  // the read-ahead budget), then the others in extraction order.
  using Read = std::function<Result<std::string>(size_t i)>;

  // Starts reading and extracting at once. Should no worker thread start, next() does the work
  // itself, one document at a time.
  ExtractStream(std::vector<ListedDoc> docs, Read read, const cas::Cas& cache,
                ExtractLimits limits = {});
  ~ExtractStream();  // stops the threads; results not taken are dropped
  ExtractStream(const ExtractStream&) = delete;
  ExtractStream& operator=(const ExtractStream&) = delete;

  // Whether next() has given every document.
  bool done() const { return taken_ == docs_.size(); }
  // Once, as soon as the documents read show them: the samples the shard's dictionary is
  // trained on (see index::ShardWriter::train_ahead), taken from the contents of the first
  // documents extraction keeps, in listing order. Nothing before, or after they were taken.
  struct Samples {
    std::string bytes;
    std::vector<size_t> lengths;
  };
  std::optional<Samples> take_samples();

  // Blocks until next() would not block or samples are ready to take, whichever comes first:
  // the dictionary's training need not wait for the first document in listing order, which
  // the largest documents keep waiting.
  void wait();

  // The next document in listing order as extract_docs prepares it, or nothing when extraction
  // drops it; the read error of the document, when reading it failed.
  Result<std::optional<PreparedDoc>> next();

  // What the workers extracted at once so far: the most content bytes, the most documents, and
  // the most documents while their content exceeded the budget (1 at most: a document over the
  // budget goes alone).
  struct InFlight {
    size_t most_bytes = 0;
    size_t most_docs = 0;
    size_t most_docs_over_budget = 0;
  };
  InFlight in_flight();

 private:
  struct Slot {
    std::optional<SourceFile> file;  // read, not yet claimed
    std::optional<Error> error;      // reading failed
    std::optional<PreparedDoc> doc;  // the result
    bool done = false;               // `doc` or `error` is final
  };
  void stop_threads();
  void reader();
  // The next document to read, its read-ahead budget taken: readers take documents up in the
  // order of Read, one at a time, each waiting for the budget of the next, so that the budget is
  // spent in that order as by a single reader. Nothing once every document is taken up, or when
  // stopping. Under mu_ (`lock`).
  std::optional<size_t> next_to_read(std::unique_lock<std::mutex>& lock);
  // Keeps the content read for document i (or its error) in its slot. Under mu_.
  void keep_read(size_t i, Result<std::string> content);
  // Records the read content of document i (nothing when reading failed) for the samples. Under
  // mu_.
  void note_read(size_t i, const std::string* content);
  void worker();
  // A read document that fits the budget, in reading order; nothing otherwise. Under mu_.
  std::optional<size_t> claim();

  std::vector<ListedDoc> docs_;
  Read read_;
  ExtractLimits limits_;
  const cas::Cas& cache_;
  std::vector<size_t> order_;
  std::vector<bool> early_;  // by position: started first, read outside the read-ahead budget
  std::vector<Lang> langs_;  // the languages of the listed paths, one per worker to make ready
  std::atomic<size_t> warmed_{0};

  std::mutex mu_;
  std::condition_variable work_cv_;  // a document was read, budget freed, or stopping
  std::condition_variable read_cv_;  // a document was taken, or stopping
  std::condition_variable done_cv_;  // a document is done, or the samples are ready
  std::vector<Slot> slots_;
  // Read and not claimed, in reading order: the largest documents (claimed first), the others.
  std::deque<size_t> ready_early_;
  std::deque<size_t> ready_;
  size_t in_flight_ = 0;  // content bytes being extracted
  size_t in_flight_docs_ = 0;
  InFlight most_;
  size_t ahead_ = 0;       // bytes of documents read in listing order and not taken
  size_t taken_ = 0;       // next() has given documents [0, taken_)
  size_t since_trim_ = 0;  // content bytes extracted since the last trim
  // Reading: documents [0, sampled_) are those the samples may come from, taken up in listing
  // order from sample_next_ while `sampling_`; then order_ from order_next_, skipping those taken.
  size_t sampled_ = 0;
  bool sampling_ = true;
  size_t sample_next_ = 0;
  size_t order_next_ = 0;
  std::vector<bool> taken_up_;
  // Samples: the start of each kept document read (by position) until the documents read
  // without a gap from the first show kDictMaxSamples kept ones, or all.
  std::vector<std::optional<std::string>> sample_of_;
  std::vector<bool> was_read_;
  size_t read_upto_ = 0;  // documents [0, read_upto_) are read
  size_t kept_upto_ = 0;  // of which this many are kept
  std::optional<Samples> samples_;
  bool samples_done_ = false;  // samples_ was set (and maybe taken)
  bool stop_ = false;
  std::vector<std::thread> workers_;
  std::vector<std::thread> readers_;
};

}  // namespace korvane::ingest
