// Document extraction: decides for each read file whether and as what it is indexed, and fetches
// its trigrams, symbols and calls from the extraction cache or computes and stores them. Every
// index the system writes passes its files through extract_docs, so the rules here (markers,
// language, size caps, the binary test) hold everywhere.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ingest/cas.h"
#include "types/records.h"

namespace korvane::ingest {

// One file as an indexing run read it.
struct SourceFile {
  std::string path;     // repository-relative, as the caller listed it
  std::string content;  // raw bytes
};

// One document ready for the shard writer.
struct PreparedDoc {
  DocMeta meta;  // repo_id 0; lang = the language the document is indexed as
  std::string content;
  ExtractedArtifact artifact;
  bool cached = false;  // the artifact came from the extraction cache
};

// Start of the text of entries that stand in for a file's contents; such entries are indexed as
// Text whatever their path.
inline constexpr std::string_view kNameOnlyMarker = "korvane name-only entry";
inline constexpr std::string_view kPdfMarker = "korvane pdf text";
inline constexpr size_t kContentCap = 4 * 1024 * 1024;  // largest content indexed at all
inline constexpr size_t kTextCap = 256 * 1024;          // largest content indexed as Text
inline constexpr size_t kBinaryWindow = 8192;           // bytes the binary test looks at

// The skip message of a file that is certainly not indexed, judged from its path's language and
// its size alone, before its content is read; nothing when the content must be looked at. It
// agrees with extract_docs, so a listing may leave such files unread.
std::optional<std::string_view> skip_before_reading(Lang path_lang, uint64_t size);
// The same from the path, which also skips secret files (keys, credentials) without reading them.
std::optional<std::string_view> skip_before_reading(std::string_view path, uint64_t size);

// The per-document decision: the language the content is indexed as, or the skip message
// ("skip: unknown language", "skip: >4MiB", "skip: text file over the cap", "skip: binary").
// Tests in order: secret path, marked entry, unknown language, content cap, text cap, binary. A
// secret path is never indexed, not even as a marked entry: no entry the system makes for a file
// of its own has a secret name, so a marker there can only come from the file's own bytes.
struct Classification {
  Lang lang = Lang::kUnknown;
  std::string_view skip;  // empty when indexed
};
Classification classify(std::string_view path, std::string_view content);

// Prepares the files that are indexed, in input order; the others are dropped with a debug event.
// Runs on two threads of its own. A cached artifact whose language differs from the one the
// document is now indexed as is recomputed (and stored again), since the cache is keyed by
// content alone. A failed store is a warning only. Never fails.
std::vector<PreparedDoc> extract_docs(std::vector<SourceFile> docs, const cas::Cas& cache);

// The same work for a run of many batches, on threads kept from one batch to the next (each
// keeps its parsers and query cursors), one per core up to eight. Memory stays bounded: a
// worker starts a document only while the contents being extracted total at most
// kExtractBytesInFlight, or when no other is in flight. One batch at a time: start() hands it
// over and returns at once, collect() waits for it. Should no thread start, start() does the
// work itself.
inline constexpr size_t kExtractBytesInFlight = 8u << 20;
inline constexpr size_t kTrimAfterDocBytes = 1u << 20;
inline constexpr size_t kTrimEveryBatches = 16;
class ExtractPool {
 public:
  explicit ExtractPool(const cas::Cas& cache);
  ~ExtractPool();
  ExtractPool(const ExtractPool&) = delete;
  ExtractPool& operator=(const ExtractPool&) = delete;

  void start(std::vector<SourceFile> docs);
  // The batch's documents in input order (as extract_docs gives them); nothing when no batch is
  // out.
  std::vector<PreparedDoc> collect();

 private:
  void worker();

  const cas::Cas& cache_;
  std::mutex mu_;
  std::condition_variable work_cv_;  // a batch started, budget freed, or stopping
  std::condition_variable done_cv_;  // the batch is done
  std::vector<SourceFile> docs_;
  std::vector<std::optional<PreparedDoc>> slots_;
  size_t next_ = 0;       // the next document to claim
  size_t finished_ = 0;   // documents of the batch done
  size_t in_flight_ = 0;  // content bytes being extracted
  size_t largest_ = 0;    // the largest content of the batch
  size_t batches_ = 0;    // batches collected
  bool out_ = false;      // a batch was started and not collected
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace korvane::ingest
