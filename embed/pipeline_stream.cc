#include "embed/pipeline_stream.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/parallel.h"
#include "embed/bm25_terms.h"
#include "embed/crash_point.h"
#include "embed/pipeline_kept.h"
#include "embed/pipeline_planes.h"
#include "embed/segment_paths.h"

namespace korvane::embed::pipeline {
namespace {

using Clock = std::chrono::steady_clock;
using korvane::index::VisibleDoc;

// The next batch of `docs` from `at`: up to the limits' document count and content bytes, and
// at least one document.
size_t batch_end(std::span<const VisibleDoc> docs, size_t at, const StreamLimits& limits) {
  size_t end = at, bytes = 0;
  while (end < docs.size() && end - at < limits.batch_docs) {
    if (end > at && bytes + docs[end].meta.size > limits.batch_bytes) break;
    bytes += docs[end].meta.size;
    ++end;
  }
  return end;
}

// Gives the heap's free pages back to the system: after each batch is chunked, each part of an
// observation and each phase of a repository. Parsing a batch's documents and learning from a
// part spread short-lived blocks (syntax trees, tokens, updates) over every worker's arena,
// between blocks that live on; the pages they leave free would otherwise stay resident, and a
// large repository, with more of its largest documents parsed and more parts learned, would
// leave more of them at once. A call walks the arenas' free blocks only.
void give_back_free_pages() { ::malloc_trim(0); }

// One observation of a repository's new texts, handed to the embedder in parts; the part held
// back is always the last one sent, so the observation ends on a part marked last. When
// `counting`, the texts are only counted ahead of the observation proper.
class Observation {
 public:
  Observation(const Embedder& embedder, size_t part, bool counting)
      : embedder_(embedder), part_(part), counting_(counting) {}
  Status add(std::vector<std::string>& texts) {
    for (std::string& t : texts) {
      if (pending_.size() >= part_) {
        KORVANE_TRY_STATUS(send(false));
        pending_.clear();
      }
      pending_.push_back(std::move(t));
    }
    texts.clear();
    return ok_status();
  }
  Status end() {
    if (pending_.empty()) return ok_status();
    Status st = send(true);
    pending_.clear();
    return st;
  }

 private:
  Status send(bool last) {
    Status st = counting_ ? embedder_.count_part(pending_) : embedder_.observe_part(pending_, last);
    give_back_free_pages();
    return st;
  }

  const Embedder& embedder_;
  size_t part_;
  bool counting_;
  std::vector<std::string> pending_;
};

// The texts of an observation between its counting and its learning, in an unnamed file beside
// the segment being written (each a little-endian u32 length, then its bytes): a repository too
// big to keep is then chunked once to learn from and once to embed, not a third time.
class TextSpill {
 public:
  static std::optional<TextSpill> create(const std::string& dir) {
    Result<SpillFile> file = SpillFile::create(dir);
    if (!file.ok()) return std::nullopt;
    return TextSpill(std::move(*file));
  }
  Status add(const std::vector<std::string>& texts) {
    for (const std::string& t : texts) {
      uint8_t len[4];
      const uint32_t n = uint32_t(t.size());
      for (int i = 0; i < 4; ++i) len[i] = uint8_t(n >> (8 * i));
      KORVANE_TRY_STATUS(file_.append(len, sizeof len));
      KORVANE_TRY_STATUS(file_.append(t.data(), t.size()));
    }
    return ok_status();
  }
  // Every text added, in order, handed to `each` a few at a time.
  template <typename Each>
  Status replay(size_t at_once, const Each& each) {
    std::string carry;
    std::vector<std::string> texts;
    KORVANE_TRY_STATUS(file_.replay([&](const char* data, size_t n) -> Status {
      carry.append(data, n);
      size_t at = 0;
      while (carry.size() - at >= 4) {
        uint32_t len = 0;
        for (int i = 0; i < 4; ++i) len |= uint32_t(uint8_t(carry[at + i])) << (8 * i);
        if (carry.size() - at - 4 < len) break;
        texts.emplace_back(carry, at + 4, len);
        at += 4 + size_t(len);
        if (texts.size() >= at_once) KORVANE_TRY_STATUS(each(texts));
      }
      carry.erase(0, at);
      return ok_status();
    }));
    if (!carry.empty()) return Error("an observation's spill file ends inside a text");
    if (!texts.empty()) KORVANE_TRY_STATUS(each(texts));
    return ok_status();
  }

 private:
  explicit TextSpill(SpillFile file) : file_(std::move(file)) {}
  SpillFile file_;
};

// Adds a batch's rows to the pair writer on a thread of its own, one batch at a time, while the
// next batch is chunked and embedded. One thread for the whole run: a thread per batch would
// each take memory of its own from the allocator.
class RowWriter {
 public:
  explicit RowWriter(PairWriter& writer) : writer_(writer) {}
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;
  ~RowWriter() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Waits for the batch in hand; gives its outcome.
  Status wait() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return !busy_; });
    Status st = std::move(status_);
    status_ = ok_status();
    return st;
  }

  // Hands a batch over (after `wait`); written here when no thread can be started.
  Status start(std::vector<Work> works, std::vector<Vector> vectors) {
    if (!thread_.joinable() && !no_thread_) {
      try {
        thread_ = std::thread([this] { serve(); });
      } catch (const std::system_error&) {
        no_thread_ = true;
      }
    }
    if (no_thread_) return writer_.add(works, vectors);
    {
      std::lock_guard<std::mutex> lock(mu_);
      works_ = std::move(works);
      vectors_ = std::move(vectors);
      busy_ = true;
    }
    changed_.notify_all();
    return ok_status();
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return busy_ || stop_; });
      if (!busy_) return;
      std::vector<Work> works = std::move(works_);
      std::vector<Vector> vectors = std::move(vectors_);
      lock.unlock();
      Status st = writer_.add(works, vectors);
      works = {};
      vectors = {};
      lock.lock();
      status_ = std::move(st);
      busy_ = false;
      changed_.notify_all();
    }
  }

  PairWriter& writer_;
  std::thread thread_;
  bool no_thread_ = false;
  std::mutex mu_;
  std::condition_variable changed_;
  bool busy_ = false, stop_ = false;
  std::vector<Work> works_;
  std::vector<Vector> vectors_;
  Status status_ = ok_status();
};

// Every document's content is read through its shard's mapping once a reading: the pages read
// are dropped from the process (not from the page cache) after each batch, so that what stays
// resident does not grow with the corpus.
void release_read_pages(const korvane::index::ShardSet& set, std::span<const VisibleDoc> docs) {
  std::vector<size_t> shards;
  for (const VisibleDoc& d : docs) {
    if (d.shard < set.size() && (shards.empty() || shards.back() != d.shard)) {
      shards.push_back(d.shard);
    }
  }
  std::sort(shards.begin(), shards.end());
  shards.erase(std::unique(shards.begin(), shards.end()), shards.end());
  for (size_t s : shards) set.shard(s).release_content_pages();
}

size_t text_bytes(const std::vector<Work>& works) {
  size_t n = 0;
  for (const Work& w : works) n += w.text.size() + w.first_line.size() + w.rest.size();
  return n;
}

}  // namespace

Result<PairWriter> PairWriter::open(const std::string& data_dir, std::string_view model,
                                    size_t dim) {
  std::string vec_path = index::next_delta_path(vec_dir(data_dir), model);
  std::string bm25_path = bm25::aligned_path(bm25_dir(data_dir), vec_path);
  KORVANE_ASSIGN_OR_RETURN(VecSegmentWriter vec, VecSegmentWriter::open(vec_path, dim));
  // The BM25 lists beyond the builder's budget wait in unnamed files beside the segment.
  return PairWriter(data_dir, std::move(vec), std::move(bm25_path), bm25_dir(data_dir));
}

std::string PairWriter::spill_dir() const {
  std::string dir = std::filesystem::path(vec_.path()).parent_path().string();
  return dir.empty() ? "." : dir;
}

Status PairWriter::add(std::vector<Work>& works, std::vector<Vector>& vectors) {
  if (vectors.size() != works.size()) {
    return Error(std::to_string(vectors.size()) + " vectors for " + std::to_string(works.size()) +
                 " chunks");
  }
  // Tokenizing is the costly part; rows are independent. The encodings that follow keep order.
  std::vector<RowTf> tf(works.size());
  parallel::for_each(size_t(0), works.size(), [&](size_t i) {
    tf[i] = RowTf(bm25::unigram_tf(works[i].rest), bm25::unigram_tf(works[i].first_line));
  });
  for (size_t i = 0; i < works.size(); ++i) {
    KORVANE_TRY_STATUS(vec_.add(works[i].meta, vectors[i]));
    // A row's vector is encoded now: its memory goes back while the next batch is embedded.
    vectors[i] = Vector();
    bm25_.add(tf[i].first, tf[i].second);
    tf[i] = RowTf();
  }
  return ok_status();
}

Result<std::pair<std::string, std::string>> PairWriter::finish(const PairIntent& intent) {
  KORVANE_TRY_STATUS(publish_pair_at(
      data_dir_, vec_.path(), bm25_path_, [&](const std::string&) { return vec_.finish(); },
      [&](const std::string& path) { return bm25_.finish(path); }, intent));
  return std::make_pair(vec_.path(), bm25_path_);
}

Status chunk_in_batches(const korvane::index::ShardSet& set, std::string_view repo,
                        std::span<const VisibleDoc> docs, size_t max_chars,
                        const StreamLimits& limits, const BatchWorks& each) {
  for (size_t at = 0; at < docs.size();) {
    const size_t end = batch_end(docs, at, limits);
    KORVANE_ASSIGN_OR_RETURN(std::vector<Work> works,
                             chunk_docs(set, repo, docs.subspan(at, end - at), max_chars));
    release_read_pages(set, docs.subspan(at, end - at));
    give_back_free_pages();
    KORVANE_TRY_STATUS(each(works));
    at = end;
  }
  return ok_status();
}

Result<std::vector<EmbedReport>> stream_repos(const korvane::index::ShardSet& set,
                                              VectorCache& cache,
                                              const std::vector<std::string>& repos,
                                              const Embedder& embedder, size_t max_chars,
                                              PairWriter& writer, const StreamLimits& limits) {
  const bool learns = embedder.learns();
  std::vector<EmbedReport> reports;
  RowWriter rows(writer);
  for (const std::string& repo : repos) {
    const auto start = Clock::now();
    EmbedReport report;
    const std::vector<VisibleDoc> docs = repo_docs(set, repo, std::nullopt);
    // One reading of the repository: each batch of documents chunked and handed to `each`.
    auto read_batches = [&](const BatchWorks& each) -> Status {
      return chunk_in_batches(set, repo, docs, max_chars, limits, each);
    };

    // The first reading: what the embedder learns from this repository, observed, or counted
    // ahead when the embedder can use that (it then learns in memory bounded by its vocabulary
    // cap) and observed in a reading of its own (or from the kept works).
    KeptBatches kept(writer.spill_dir());  // the batches' works while they fit the budget
    bool keep = learns;
    if (learns) {
      const bool ahead = embedder.counts_ahead();
      KeySet considered;
      Observation observation(embedder, limits.observe_texts, ahead);
      std::vector<std::string> texts;
      size_t kept_bytes = 0;
      // Without one (no file can be made there), the repository is read once more to learn.
      std::optional<TextSpill> spill;
      if (ahead) spill = TextSpill::create(writer.spill_dir());
      KORVANE_TRY_STATUS(read_batches([&](std::vector<Work>& works) -> Status {
        gather_new_texts(cache, works, considered, texts);
        if (spill && !spill->add(texts).ok()) spill.reset();
        KORVANE_TRY_STATUS(observation.add(texts));
        if (keep) {
          kept_bytes += text_bytes(works);
          // Without a file for them, the repository is read once more to embed.
          keep = kept_bytes <= limits.kept_bytes && kept.add(works).ok();
          if (!keep) kept.clear();
        }
        return ok_status();
      }));
      KORVANE_TRY_STATUS(observation.end());
      considered.clear();  // the learning reading gathers its texts anew
      give_back_free_pages();
      if (ahead) {
        // The same texts again: the cache took nothing in since.
        KeySet observed;
        Observation learning(embedder, limits.observe_texts, false);
        if (keep) {
          for (size_t i = 0; i < kept.size(); ++i) {
            KORVANE_ASSIGN_OR_RETURN(std::vector<Work> works, kept.works(i, repo));
            gather_new_texts(cache, works, observed, texts);
            KORVANE_TRY_STATUS(learning.add(texts));
          }
        } else if (spill) {
          KORVANE_TRY_STATUS(spill->replay(
              limits.observe_texts, [&](std::vector<std::string>& t) { return learning.add(t); }));
        } else {
          KORVANE_TRY_STATUS(read_batches([&](std::vector<Work>& works) -> Status {
            gather_new_texts(cache, works, observed, texts);
            return learning.add(texts);
          }));
        }
        KORVANE_TRY_STATUS(learning.end());
        give_back_free_pages();
      }
    }

    // The second reading (or the kept works): vectors, then rows. A batch's rows are encoded
    // while the next batch is chunked and embedded; the writer sees the batches in order.
    KeySet missed;
    // A batch holding one large document runs to thousands of chunks: its vectors are made and
    // handed over a slice at a time, so that at most two slices' vectors are held at once.
    auto embed_into_writer = [&](std::vector<Work>& works) -> Status {
      const size_t n = works.size();
      report.chunks += n;
      const size_t step = std::max<size_t>(limits.embed_rows, 1);
      for (size_t at = 0; at < n; at += step) {
        std::vector<Work> slice;
        if (n <= step) {
          slice = std::move(works);
        } else {
          const auto from = works.begin() + ptrdiff_t(at);
          slice.assign(std::make_move_iterator(from),
                       std::make_move_iterator(from + ptrdiff_t(std::min(step, n - at))));
        }
        KORVANE_ASSIGN_OR_RETURN(std::vector<Vector> vectors,
                                 embed_batch(cache, slice, embedder, report, missed));
        KORVANE_TRY_STATUS(rows.wait());
        KORVANE_TRY_STATUS(rows.start(std::move(slice), std::move(vectors)));
      }
      works = {};
      return ok_status();
    };
    if (keep) {
      for (size_t i = 0; i < kept.size(); ++i) {
        KORVANE_ASSIGN_OR_RETURN(std::vector<Work> works, kept.take(i, repo));
        KORVANE_TRY_STATUS(embed_into_writer(works));
      }
    } else {
      KORVANE_TRY_STATUS(read_batches(embed_into_writer));
    }
    KORVANE_TRY_STATUS(rows.wait());
    cache.flush();
    give_back_free_pages();
    report.repo = repo;
    report.elapsed_ms = millis_since(start);
    reports.push_back(std::move(report));
    crash_point("repo-embedded");
  }
  return reports;
}

}  // namespace korvane::embed::pipeline
