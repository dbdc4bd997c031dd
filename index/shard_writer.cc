#include "index/shard_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <zdict.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "core/file_util.h"
#include "core/log.h"
#include "core/ulid.h"
#include "core/utf8.h"
#include "index/claimed_file.h"
#include "index/crc32c.h"
#include "index/fst.h"
#include "index/packed_grams.h"
#include "index/publication_lock.h"
#include "index/shard_format.h"
#include "index/tombstones.h"
#include "types/bytes.h"
#include "types/codec.h"

namespace korvane::index {

namespace {

constexpr std::string_view kTarget = "korvane_index::writer";
constexpr size_t kMaxGramStats = 10000;
constexpr size_t kDictMinDocs = 101;
constexpr size_t kDictMinCapacity = 1024;
constexpr size_t kDictMaxCapacity = 114688;
constexpr int kZstdLevel = 3;

std::string debug_quote(const std::string& s) { return "\"" + s + "\""; }

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string queue_key(uint32_t repo_id, std::string_view path) {
  std::string k;
  k.reserve(4 + path.size());
  put_u32_le(k, repo_id);
  k.append(path);
  return k;
}

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct CDictDeleter {
  void operator()(ZSTD_CDict* c) const { ZSTD_freeCDict(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

Status write_all(int fd, const std::string& path, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno("writing " + path, errno);
    }
    p += w;
    n -= size_t(w);
  }
  return ok_status();
}

Status pwrite_all(int fd, const std::string& path, std::string_view bytes, uint64_t at) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t w = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(at + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Error::from_errno("writing " + path, w < 0 ? errno : EIO);
    done += size_t(w);
  }
  return ok_status();
}

// Renames without replacing an existing file.
Status rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return ok_status();
  int e = errno;
  if (e != EINVAL && e != ENOSYS) return Error::from_errno("renaming " + from + " to " + to, e);
  // The file system cannot refuse to replace: check first, then rename.
  if (::access(to.c_str(), F_OK) == 0)
    return Error::from_errno("renaming " + from + " to " + to, EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Error::from_errno("renaming " + from + " to " + to, errno);
  return ok_status();
}

struct SymEntry {
  uint32_t docid, line;
  uint8_t kind;
  uint32_t container;
};
struct CallEntry {
  uint32_t docid, caller, line;
};

// Gram -> list slot, open addressing over the 24-bit gram values (the writer's hot loop).
class GramSlots {
 public:
  GramSlots() : table_(1 << 16, 0) {}
  // The slot of `g`; `next` when `g` is new (then `fresh` is set).
  uint32_t find_or_add(Gram g, uint32_t next, bool& fresh) {
    if (2 * (used_ + 1) > table_.size()) grow();
    size_t mask = table_.size() - 1;
    for (size_t i = hash(g) & mask;; i = (i + 1) & mask) {
      uint64_t e = table_[i];
      if (e == 0) {
        table_[i] = (uint64_t(g) + 1) << 32 | next;
        ++used_;
        fresh = true;
        return next;
      }
      if ((e >> 32) == uint64_t(g) + 1) {
        fresh = false;
        return uint32_t(e);
      }
    }
  }
  // The slot of `g`, which was added.
  uint32_t find(Gram g) const {
    size_t mask = table_.size() - 1;
    for (size_t i = hash(g) & mask;; i = (i + 1) & mask)
      if ((table_[i] >> 32) == uint64_t(g) + 1) return uint32_t(table_[i]);
  }

 private:
  static size_t hash(Gram g) { return size_t((uint64_t(g) * 0x9E3779B97F4A7C15ull) >> 20); }
  void grow() {
    std::vector<uint64_t> old(table_.size() * 2, 0);
    old.swap(table_);
    size_t mask = table_.size() - 1;
    for (uint64_t e : old) {
      if (e == 0) continue;
      size_t i = hash(Gram((e >> 32) - 1)) & mask;
      while (table_[i] != 0) i = (i + 1) & mask;
      table_[i] = e;
    }
  }
  std::vector<uint64_t> table_;
  size_t used_ = 0;
};

// The samples of the first `n` documents, each cut at kDictMaxSampleLen bytes.
template <class Docs>
void collect_samples(const Docs& docs, size_t n, std::string& samples,
                     std::vector<size_t>& lengths) {
  lengths.reserve(n);
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) total += std::min(docs[i]->content.size(), kDictMaxSampleLen);
  samples.reserve(total);
  for (size_t i = 0; i < n; ++i) {
    size_t len = std::min(docs[i]->content.size(), kDictMaxSampleLen);
    samples.append(docs[i]->content.data(), len);
    lengths.push_back(len);
  }
}

Result<std::string> train_dictionary(const std::string& samples,
                                     const std::vector<size_t>& lengths) {
  size_t capacity = dict_capacity(samples.size());
  std::string dict(capacity, '\0');
  size_t got = ZDICT_trainFromBuffer(dict.data(), capacity, samples.data(), lengths.data(),
                                     unsigned(lengths.size()));
  if (ZDICT_isError(got)) return Error(ZDICT_getErrorName(got));
  dict.resize(got);
  return dict;
}

Result<std::string> train_dictionary(const std::vector<PendingDoc*>& docs) {
  std::string samples;
  std::vector<size_t> lengths;
  collect_samples(docs, std::min(docs.size(), kDictMaxSamples), samples, lengths);
  return train_dictionary(samples, lengths);
}

// Raw content queued beyond the framed documents before they are compressed together, once the
// dictionary is known: enough work for every compression thread.
constexpr size_t kFrameBatchBytes = 8u << 20;

size_t worker_count(size_t items) {
  size_t hw = std::max<unsigned>(1, std::thread::hardware_concurrency());
  return std::max<size_t>(1, std::min({hw, size_t(8), items}));
}

// Runs work(i) for every i below `count` on up to worker_count(count) threads; each thread first
// calls make_state() and passes its state to every call. Should no thread start, the caller's
// thread does the work.
template <class MakeState, class Work>
void run_parallel(size_t count, MakeState make_state, Work work) {
  std::atomic<size_t> next{0};
  auto loop = [&] {
    auto state = make_state();
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(state, i);
  };
  std::vector<std::thread> pool;
  size_t want = worker_count(count);
  for (size_t t = 1; t < want; ++t) {
    try {
      pool.emplace_back(loop);
    } catch (const std::system_error&) {
      break;
    }
  }
  loop();
  for (std::thread& t : pool) t.join();
}

// Runs every job at once: the first on the caller's thread, each other on a thread of its own.
// Should a thread not start, the caller's thread runs that job too.
void run_together(std::initializer_list<std::function<void()>> jobs) {
  std::vector<std::thread> threads;
  std::vector<const std::function<void()>*> left;
  const std::function<void()>* first = nullptr;
  for (const auto& job : jobs) {
    if (!first) {
      first = &job;
      continue;
    }
    try {
      threads.emplace_back(job);
    } catch (const std::system_error&) {
      left.push_back(&job);
    }
  }
  if (first) (*first)();
  for (const auto* job : left) (*job)();
  for (std::thread& t : threads) t.join();
}

// A compression context set as every content frame is made: level 3, a content checksum (which
// readers check when decoding: a damaged frame fails instead of giving other text), and the
// shard's dictionary when it has one.
Result<std::unique_ptr<ZSTD_CCtx, CCtxDeleter>> frame_context(const ZSTD_CDict* cdict) {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx) return Error("zstd: cannot create a compression context");
  size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kZstdLevel);
  if (ZSTD_isError(rc)) return Error(ZSTD_getErrorName(rc));
  rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
  if (ZSTD_isError(rc)) return Error(ZSTD_getErrorName(rc));
  if (cdict) {
    rc = ZSTD_CCtx_refCDict(cctx.get(), cdict);
    if (ZSTD_isError(rc)) return Error(ZSTD_getErrorName(rc));
  }
  return cctx;
}

// Compresses every document of `docs` that is not framed yet into its frame and drops its raw
// content. The first error is returned; a document that failed stays unframed.
Status frame_docs(const std::vector<PendingDoc*>& docs, const ZSTD_CDict* cdict) {
  std::mutex mu;
  Status first = ok_status();
  auto fail = [&](Error e) {
    std::lock_guard<std::mutex> lock(mu);
    if (first.ok()) first = std::move(e);
  };
  struct State {
    std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx;
    std::string buf;
  };
  run_parallel(
      docs.size(),
      [&] {
        State st;
        auto c = frame_context(cdict);
        if (c.ok()) {
          st.cctx = std::move(*c);
        } else {
          fail(std::move(c).error());
        }
        return st;
      },
      [&](State& st, size_t i) {
        PendingDoc& doc = *docs[i];
        if (!st.cctx || doc.framed) return;
        const std::string& src = doc.content;
        // The buffer only grows: a resize that grows it again would zero the bytes anew.
        size_t bound = ZSTD_compressBound(src.size());
        if (st.buf.size() < bound) st.buf.resize(bound);
        size_t got = ZSTD_compress2(st.cctx.get(), st.buf.data(), bound, src.data(), src.size());
        if (ZSTD_isError(got)) return fail(Error(ZSTD_getErrorName(got)));
        if (got > UINT32_MAX) return fail(invalid("shard: content frame exceeds 4 GiB"));
        doc.frame.assign(st.buf.data(), got);
        doc.framed = true;
        std::string().swap(doc.content);
      });
  return first;
}

}  // namespace

struct DictTraining {
  std::string samples;  // kept after training while `ahead` (to be compared)
  std::vector<size_t> lengths;
  std::thread thread;
  std::atomic<bool> done{false};
  std::optional<Result<std::string>> dict;          // set once `done`
  std::unique_ptr<ZSTD_CDict, CDictDeleter> cdict;  // made on first use of a trained dictionary
  bool ahead = false;  // samples the caller gave, not yet found equal to the documents' own

  ~DictTraining() { join(); }
  void join() {
    if (thread.joinable()) thread.join();
  }
  // The trained dictionary, loaded for compression; null while training or when it failed.
  const ZSTD_CDict* ready() {
    if (!done.load(std::memory_order_acquire)) return nullptr;
    join();
    if (!cdict && dict && dict->ok())
      cdict.reset(ZSTD_createCDict((*dict)->data(), (*dict)->size(), kZstdLevel));
    return cdict.get();
  }
};

size_t dict_capacity(size_t sample_bytes) {
  return std::min(std::max(sample_bytes / 10, kDictMinCapacity), kDictMaxCapacity);
}

uint32_t StringBlob::intern_bytes(std::string_view bytes) {
  auto it = index_.find(bytes);
  if (it != index_.end()) return it->second;
  uint32_t off = uint32_t(bytes_.size());
  bytes_.append(bytes);
  index_.emplace(std::string(bytes), off);
  return off;
}

uint32_t StringBlob::intern_cstr(std::string_view bytes) {
  size_t z = bytes.find('\0');
  std::string terminated(bytes.substr(0, z));
  terminated.push_back('\0');
  return intern_bytes(terminated);
}

Error to_io(const Error& map_error) { return Error::invalid_data(map_error.message()); }

Result<ShardWriter> ShardWriter::create(const std::string& dir) {
  KORVANE_ASSIGN_OR_RETURN(ShardWriter w, create_named(dir, new_ulid()));
  w.name_at_publish_ = true;
  return w;
}

Result<ShardWriter> ShardWriter::create_named(const std::string& dir, const std::string& ulid) {
  ShardWriter w;
  w.tmp_path_ = join_path(dir, "shard-" + ulid + ".vrsk.tmp");
  w.final_path_ = join_path(dir, "shard-" + ulid + ".vrsk");
  if (::access(w.final_path_.c_str(), F_OK) == 0)
    return Error::from_errno("creating " + w.tmp_path_, EEXIST);
  // Claimed until it is renamed or removed, so that no sweep of leftovers takes it meanwhile.
  Result<ClaimedFile> claim = ClaimedFile::create(w.tmp_path_);
  if (!claim.ok()) {
    w.finished_ = true;  // nothing to remove
    return std::move(claim).error();
  }
  w.tmp_ = std::move(claim).value();
  std::time_t now = std::time(nullptr);
  w.created_ = now > 0 ? uint64_t(now) : 0;
  log::debug(kTarget, "shard writer created", {{"tmp_path", debug_quote(w.tmp_path_)}});
  return w;
}

ShardWriter::ShardWriter(ShardWriter&& o) noexcept
    : tmp_path_(std::move(o.tmp_path_)),
      final_path_(std::move(o.final_path_)),
      tmp_(std::move(o.tmp_)),
      pending_(std::move(o.pending_)),
      queued_(std::move(o.queued_)),
      created_(o.created_),
      created_set_(o.created_set_),
      name_at_publish_(o.name_at_publish_),
      before_publish_(std::move(o.before_publish_)),
      deleted_before_publish_(std::move(o.deleted_before_publish_)),
      when_durable_(std::move(o.when_durable_)),
      publication_(o.publication_),
      finished_(o.finished_),
      live_(o.live_),
      training_(std::move(o.training_)),
      sample_end_(o.sample_end_),
      training_stale_(o.training_stale_),
      framed_upto_(o.framed_upto_),
      raw_bytes_(o.raw_bytes_) {
  o.finished_ = true;
}

ShardWriter& ShardWriter::operator=(ShardWriter&& o) noexcept {
  if (this != &o) {
    if (!finished_) tmp_.remove();
    tmp_path_ = std::move(o.tmp_path_);
    final_path_ = std::move(o.final_path_);
    tmp_ = std::move(o.tmp_);
    pending_ = std::move(o.pending_);
    queued_ = std::move(o.queued_);
    created_ = o.created_;
    created_set_ = o.created_set_;
    name_at_publish_ = o.name_at_publish_;
    before_publish_ = std::move(o.before_publish_);
    deleted_before_publish_ = std::move(o.deleted_before_publish_);
    when_durable_ = std::move(o.when_durable_);
    publication_ = o.publication_;
    finished_ = o.finished_;
    live_ = o.live_;
    training_ = std::move(o.training_);
    sample_end_ = o.sample_end_;
    training_stale_ = o.training_stale_;
    framed_upto_ = o.framed_upto_;
    raw_bytes_ = o.raw_bytes_;
    o.finished_ = true;
  }
  return *this;
}

ShardWriter::~ShardWriter() {
  if (!finished_) tmp_.remove();
}

void ShardWriter::stop_training() {
  if (training_) training_->join();
}

namespace {

// Trains the dictionary of the first kDictMaxSamples of `docs` on a thread of its own; nothing
// when the thread does not start (the caller trains it then).
std::shared_ptr<DictTraining> train_on_thread(std::shared_ptr<DictTraining> t) {
  DictTraining* raw = t.get();
  const bool keep = t->ahead;  // `ahead` changes on the caller's thread only
  try {
    t->thread = std::thread([raw, keep] {
      raw->dict = train_dictionary(raw->samples, raw->lengths);
      if (!keep) std::string().swap(raw->samples);
      raw->done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return t;
}

template <class Docs>
std::shared_ptr<DictTraining> train_on_thread(const Docs& docs) {
  auto t = std::make_shared<DictTraining>();
  collect_samples(docs, std::min(docs.size(), kDictMaxSamples), t->samples, t->lengths);
  return train_on_thread(std::move(t));
}

// Whether `t`'s samples are exactly those of the first documents of `docs` (as collect_samples
// would take them).
template <class Docs>
bool same_samples(const DictTraining& t, const Docs& docs) {
  size_t n = std::min(docs.size(), kDictMaxSamples);
  if (t.lengths.size() != n) return false;
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t len = std::min(docs[i]->content.size(), kDictMaxSampleLen);
    if (docs[i]->framed || t.lengths[i] != len || at + len > t.samples.size() ||
        std::memcmp(t.samples.data() + at, docs[i]->content.data(), len) != 0)
      return false;
    at += len;
  }
  return at == t.samples.size();
}

}  // namespace

void ShardWriter::start_training() {
  std::vector<const PendingDoc*> live;
  live.reserve(kDictMaxSamples);
  for (const PendingDoc& p : pending_)
    if (!p.dead) live.push_back(&p);
  if (training_ && training_->ahead) {
    // Trained from the caller's samples: kept when they are the documents' own.
    if (same_samples(*training_, live)) {
      training_->ahead = false;
      if (training_->done.load(std::memory_order_acquire)) {
        training_->join();
        std::string().swap(training_->samples);
      }
      sample_end_ = pending_.size();
      return;
    }
    training_.reset();
  }
  training_ = train_on_thread(live);
  if (training_) sample_end_ = pending_.size();
}

void ShardWriter::train_ahead(std::string samples, std::vector<size_t> lengths) {
  if (training_ || lengths.empty()) return;
  auto t = std::make_shared<DictTraining>();
  t->samples = std::move(samples);
  t->lengths = std::move(lengths);
  t->ahead = true;
  training_ = train_on_thread(std::move(t));
}

void ShardWriter::compress_queued(bool all) {
  if (!training_ || training_stale_ || training_->ahead) return;
  if (!all && raw_bytes_ < kFrameBatchBytes) return;
  const ZSTD_CDict* cdict = training_->ready();
  if (!cdict) return;
  std::vector<PendingDoc*> todo;
  for (size_t i = framed_upto_; i < pending_.size(); ++i)
    if (!pending_[i].dead && !pending_[i].framed) todo.push_back(&pending_[i]);
  // A failed frame stays raw; the end compresses it again and reports the error.
  (void)frame_docs(todo, cdict);
  framed_upto_ = pending_.size();
  raw_bytes_ = 0;
}

Status ShardWriter::unframe_all() {
  const ZSTD_CDict* unused = training_ ? training_->ready() : nullptr;
  (void)unused;
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) return Error("zstd: cannot create a decompression context");
  for (PendingDoc& p : pending_) {
    if (!p.framed) continue;
    unsigned long long size = ZSTD_getFrameContentSize(p.frame.data(), p.frame.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN)
      return Error("zstd: a queued frame has no content size");
    std::string out(size_t(size), '\0');
    const std::string& dict = **training_->dict;
    size_t got = ZSTD_decompress_usingDict(dctx.get(), out.data(), out.size(), p.frame.data(),
                                           p.frame.size(), dict.data(), dict.size());
    if (ZSTD_isError(got) || got != out.size())
      return Error("zstd: a queued frame does not decode");
    p.content = std::move(out);
    std::string().swap(p.frame);
    p.framed = false;
  }
  framed_upto_ = 0;
  return ok_status();
}

Result<uint32_t> ShardWriter::add_doc(const DocMeta& meta, std::string_view content,
                                      const ExtractedArtifact& artifact) {
  return add_doc(DocMeta(meta), std::string(content), ExtractedArtifact(artifact));
}

Result<uint32_t> ShardWriter::add_doc(DocMeta&& meta, std::string&& content,
                                      ExtractedArtifact&& artifact) {
  uint32_t pos = uint32_t(pending_.size());
  auto [it, inserted] = queued_.try_emplace(queue_key(meta.repo_id, meta.path), pos);
  if (!inserted) {
    PendingDoc& old = pending_[it->second];
    old.dead = true;
    std::string().swap(old.frame);
    std::string().swap(old.grams);
    // The dictionary is trained on the first live documents: replacing one of them changes it.
    if (training_ && it->second < sample_end_) training_stale_ = true;
    it->second = pos;
  } else {
    ++live_;
  }
  raw_bytes_ += content.size();
  std::string grams = pack_grams(std::move(artifact.grams));
  pending_.push_back(PendingDoc{std::move(meta),
                                std::move(content),
                                std::move(artifact),
                                std::move(grams),
                                false,
                                false,
                                {}});
  if (live_ == kDictMaxSamples && (!training_ || training_->ahead)) start_training();
  compress_queued(false);
  return pos;
}

Result<std::string> ShardWriter::finish(const std::vector<std::string>& repos) && {
  return std::move(*this).finish(repos, BeforeWrite());
}

Result<std::string> ShardWriter::finish(const std::vector<std::string>& repos,
                                        const BeforeWrite& before_write) && {
  auto r = finish_impl(repos, &before_write);
  if (!r.ok() && !finished_) {
    // The writer is spent either way: a failed finish leaves no temporary file behind.
    tmp_.remove();
    finished_ = true;
  }
  pending_.clear();
  queued_.clear();
  return r;
}

Result<std::string> ShardWriter::finish_impl(const std::vector<std::string>& repos,
                                             const BeforeWrite* before_write) {
  // A shard takes its place in the order (created, then name) when it is finished, not when its
  // writer started: a merge that ran meanwhile gave its compound shard the place of its newest
  // input, and a shard started before that input would sort behind the compound shard, whose old
  // copies of the documents it replaces would hide its own. This `created` is raised, under the
  // publication lock, if a shard in place has a later one (step 17).
  if (!created_set_) {
    const std::time_t now = std::time(nullptr);
    created_ = now > 0 ? uint64_t(now) : 0;
  }

  // 1. Survivors in queue order.
  std::vector<PendingDoc*> docs;
  docs.reserve(pending_.size());
  for (auto& p : pending_)
    if (!p.dead) docs.push_back(&p);
  const size_t n = docs.size();
  if (n > UINT32_MAX) return invalid("shard: too many documents");
  // Readers refuse a record whose repository is not in the table: do not write one.
  for (const PendingDoc* d : docs)
    if (d->meta.repo_id >= repos.size())
      return invalid("shard: repository id " + std::to_string(d->meta.repo_id) + " of " +
                     d->meta.path + " beyond the table of " + std::to_string(repos.size()));
  for (const PendingDoc* d : docs)
    if (d->meta.path.size() > UINT32_MAX) return invalid("shard: path longer than 4 GiB");

  // The dictionary: the one trained while the documents came, unless a replaced sample changed
  // the samples; otherwise it is trained now, on a thread of its own while the maps are built.
  if (training_ && training_stale_) {
    training_->join();
    KORVANE_TRY_STATUS(unframe_all());
    training_.reset();
  }
  if (training_ && training_->ahead) {
    if (n < kDictMinDocs || !same_samples(*training_, docs)) training_.reset();
  }
  if (!training_ && n >= kDictMinDocs) training_ = train_on_thread(docs);

  // 2-3. Strings, and the three maps.
  StringBlob blob;
  std::vector<std::pair<uint32_t, uint32_t>> repo_table;
  for (const auto& name : repos)
    repo_table.emplace_back(blob.intern_bytes(name), uint32_t(name.size()));
  std::vector<std::pair<uint32_t, uint32_t>> path_entries;
  path_entries.reserve(n);
  GramSlots gram_slot;
  std::vector<Gram> slot_gram;
  // Each gram's docid list, all in one array: the list of slot s is
  // gram_docs[list_start[s], list_start[s] + list_size[s]). A first pass counts, a second fills;
  // each document's grams are released as soon as they are folded in.
  std::vector<uint32_t> list_size;
  std::map<std::string, std::vector<SymEntry>> symbols;
  std::map<std::string, std::vector<CallEntry>> calls;
  uint64_t total_raw = 0;
  // Grams on one thread (their lists, their order and their statistics); strings, symbols and
  // calls on another.
  std::vector<uint64_t> list_start;
  std::vector<uint32_t> gram_docs;
  std::vector<uint32_t> slots;  // grams in ascending byte order (the packed integer order)
  ShardMeta meta;
  auto fold_grams = [&] {
    // A document's packed grams are distinct: each adds one to its gram's list.
    for (size_t d = 0; d < n; ++d) {
      for_each_packed_gram(docs[d]->grams, [&](Gram g) {
        bool fresh = false;
        uint32_t slot = gram_slot.find_or_add(g, uint32_t(slot_gram.size()), fresh);
        if (fresh) {
          slot_gram.push_back(g);
          list_size.push_back(0);
        }
        ++list_size[slot];
      });
    }
    list_start.resize(slot_gram.size());
    uint64_t at = 0;
    for (size_t s = 0; s < list_start.size(); ++s) {
      list_start[s] = at;
      at += list_size[s];
    }
    gram_docs.resize(at);
    std::vector<uint64_t> fill = list_start;
    for (size_t d = 0; d < n; ++d) {
      std::string& packed = docs[d]->grams;
      for_each_packed_gram(packed,
                           [&](Gram g) { gram_docs[fill[gram_slot.find(g)]++] = uint32_t(d); });
      std::string().swap(packed);
    }
    gram_slot = GramSlots();

    slots.resize(slot_gram.size());
    for (uint32_t i = 0; i < slots.size(); ++i) slots[i] = i;
    std::sort(slots.begin(), slots.end(),
              [&](uint32_t a, uint32_t b) { return slot_gram[a] < slot_gram[b]; });

    // 4. Gram statistics.
    std::vector<uint32_t> by_count = slots;
    std::stable_sort(by_count.begin(), by_count.end(),
                     [&](uint32_t a, uint32_t b) { return list_size[a] > list_size[b]; });
    if (by_count.size() > kMaxGramStats) by_count.resize(kMaxGramStats);
    meta.gram_stats.reserve(by_count.size());
    for (uint32_t s : by_count)
      meta.gram_stats.emplace_back(utf8::lossy(gram_bytes(slot_gram[s])), list_size[s]);
  };
  auto fold_names = [&] {
    for (size_t d = 0; d < n; ++d) {
      PendingDoc& doc = *docs[d];
      path_entries.emplace_back(blob.intern_bytes(doc.meta.path), uint32_t(doc.meta.path.size()));
      for (SymbolRec& s : doc.artifact.symbols) {
        uint32_t o = blob.intern_cstr(s.container);
        symbols[std::move(s.name)].push_back({uint32_t(d), s.line, uint8_t(s.kind), o});
      }
      for (CallRec& c : doc.artifact.calls) {
        uint32_t o = blob.intern_cstr(c.caller);
        calls[std::move(c.callee)].push_back({uint32_t(d), o, c.line});
      }
      std::vector<SymbolRec>().swap(doc.artifact.symbols);
      std::vector<CallRec>().swap(doc.artifact.calls);
      total_raw += doc.meta.size;
    }
  };
  run_together({fold_grams, fold_names});
  auto gram_list = [&](uint32_t s) {
    return std::span<const uint32_t>(gram_docs.data() + list_start[s], list_size[s]);
  };
  if (blob.bytes().size() > UINT32_MAX) return invalid("shard: string blob exceeds 4 GiB");

  // 5. Dictionary.
  std::optional<std::string> dict;
  std::optional<Result<std::string>> trained;
  if (training_) {
    training_->join();
    trained = std::move(*training_->dict);
  }
  if (!trained && n >= kDictMinDocs) trained = train_dictionary(docs);
  if (trained) {
    if (trained->ok()) {
      dict = std::move(**trained);
    } else {
      log::warn(kTarget, "zstd dict training failed; writing shard without dict",
                {{"error", trained->error().message()}});
    }
  }

  std::unique_ptr<ZSTD_CDict, CDictDeleter> cdict;
  if (dict) {
    cdict.reset(ZSTD_createCDict(dict->data(), dict->size(), kZstdLevel));
    if (!cdict) return Error("zstd: cannot load the dictionary");
  }
  // 6-11. The content frames (those not compressed yet, on several threads, then laid end to
  // end), DOCS and STRINGS on one thread; each map with its payload lists on a thread of its own.
  training_.reset();
  std::string content, docs_sec, strings_sec;
  std::vector<std::pair<uint64_t, uint32_t>> frames;
  std::string grams_sec, postings_sec, symbols_sec, sym_postings_sec, calls_sec, call_postings_sec;
  auto build_content = [&]() -> Status {
    KORVANE_TRY_STATUS(frame_docs(docs, cdict.get()));
    cdict.reset();
    frames.reserve(n);
    {
      size_t total = 0;
      for (size_t d = 0; d < n; ++d) total += docs[d]->frame.size();
      content.reserve(total);
    }
    for (size_t d = 0; d < n; ++d) {
      std::string& frame = docs[d]->frame;
      frames.emplace_back(content.size(), uint32_t(frame.size()));
      content.append(frame);
      std::string().swap(frame);
    }

    // 7. DOCS.
    docs_sec.reserve(n * kDocRecordSize);
    for (size_t d = 0; d < n; ++d) {
      const DocMeta& m = docs[d]->meta;
      docs_sec.append(reinterpret_cast<const char*>(m.blob.bytes.data()), 16);
      put_u32_le(docs_sec, m.repo_id);
      put_u32_le(docs_sec, path_entries[d].first);
      put_u32_le(docs_sec, path_entries[d].second);
      put_u16_le(docs_sec, uint16_t(m.lang));
      put_u16_le(docs_sec, 0);
      put_u64_le(docs_sec, frames[d].first);
      put_u32_le(docs_sec, frames[d].second);
      put_u32_le(docs_sec, m.size);
    }

    // 8. STRINGS.
    put_u32_le(strings_sec, uint32_t(repos.size()));
    for (auto [off, len] : repo_table) {
      put_u32_le(strings_sec, off);
      put_u32_le(strings_sec, len);
    }
    strings_sec += blob.bytes();

    return ok_status();
  };
  auto build_grams = [&]() -> Status {
    FstBuilder b;
    for (uint32_t s : slots) {
      std::string enc = codec::encode_doc_postings(gram_list(s));
      uint64_t off = postings_sec.size();
      put_u32_le(postings_sec, uint32_t(enc.size()));
      postings_sec += enc;
      auto st = b.insert(gram_bytes(slot_gram[s]), off);
      if (!st.ok()) return to_io(st.error());
    }
    grams_sec = std::move(b).finish();
    std::vector<uint32_t>().swap(gram_docs);
    return ok_status();
  };
  auto build_symbols = [&]() -> Status {
    FstBuilder b;
    std::string body;
    for (const auto& [name, entries] : symbols) {
      body.clear();
      uint32_t prev = 0;
      for (const auto& e : entries) {
        codec::write_varint(body, uint32_t(e.docid - prev));
        codec::write_varint(body, e.line);
        body.push_back(char(e.kind));
        codec::write_varint(body, e.container);
        prev = e.docid;
      }
      if (body.size() > UINT32_MAX) return invalid("shard: symbol list exceeds 4 GiB");
      uint64_t off = sym_postings_sec.size();
      put_u32_le(sym_postings_sec, uint32_t(body.size()));
      sym_postings_sec += body;
      auto st = b.insert(name, off);
      if (!st.ok()) return to_io(st.error());
    }
    symbols_sec = std::move(b).finish();
    symbols.clear();
    return ok_status();
  };
  auto build_calls = [&]() -> Status {
    FstBuilder b;
    std::string body;
    for (const auto& [name, entries] : calls) {
      body.clear();
      uint32_t prev = 0;
      for (const auto& e : entries) {
        codec::write_varint(body, uint32_t(e.docid - prev));
        codec::write_varint(body, e.caller);
        codec::write_varint(body, e.line);
        prev = e.docid;
      }
      if (body.size() > UINT32_MAX) return invalid("shard: call list exceeds 4 GiB");
      uint64_t off = call_postings_sec.size();
      put_u32_le(call_postings_sec, uint32_t(body.size()));
      call_postings_sec += body;
      auto st = b.insert(name, off);
      if (!st.ok()) return to_io(st.error());
    }
    calls_sec = std::move(b).finish();
    calls.clear();
    return ok_status();
  };
  Status built[4] = {ok_status(), ok_status(), ok_status(), ok_status()};
  run_together({[&] { built[0] = build_content(); }, [&] { built[1] = build_grams(); },
                [&] { built[2] = build_symbols(); }, [&] { built[3] = build_calls(); }});
  for (Status& st : built) KORVANE_TRY_STATUS(std::move(st));

  // 12. TOMBSTONES: the empty set, in a section that can hold every docid of this shard.
  std::string tomb_sec = initial_tombstone_section(tombstone_section_size(n));

  // 13. META.
  meta.repos = repos;
  meta.doc_count = n;
  meta.total_raw_bytes = total_raw;
  meta.zstd_dict = std::move(dict);
  meta.created = utc_text(created_);
  // Readers check these at open: a changed byte of a record or a string would otherwise go
  // unnoticed wherever it still points inside the file (a path one byte longer).
  meta.docs_crc32c = crc32c(as_bytes(docs_sec));
  meta.strings_crc32c = crc32c(as_bytes(strings_sec));
  std::string meta_sec = meta_to_json(meta);

  // 14. Layout.
  const std::string* sections[kSectionCount] = {
      &docs_sec,         &strings_sec, &content,           &grams_sec, &postings_sec, &symbols_sec,
      &sym_postings_sec, &calls_sec,   &call_postings_sec, &tomb_sec,  &meta_sec};
  uint64_t offsets[kSectionCount];
  uint64_t at = kHeaderSize + kDirEntrySize * kSectionCount;
  for (size_t k = 0; k < kSectionCount; ++k) {
    at = (at + 7) & ~uint64_t(7);
    offsets[k] = at;
    at += sections[k]->size();
  }

  // Deletions known before the file exists (the merge forwards late tombstones this way).
  DocidBitmap deleted;
  auto add_deleted = [&](const Result<std::vector<uint32_t>>& more) -> Result<bool> {
    if (!more.ok()) return more.error();
    if (more->empty()) return false;
    for (uint32_t d : *more) deleted.insert(d);
    std::string ser = deleted.serialize();
    if (ser.size() > tomb_sec.size())
      return invalid("shard: tombstone bitmap " + std::to_string(ser.size()) + " bytes exceeds " +
                     std::to_string(tomb_sec.size()) + "-byte section");
    tomb_sec = tombstone_section_of(deleted, tomb_sec.size());
    return true;
  };
  if (before_write && *before_write) KORVANE_TRY_STATUS(add_deleted((*before_write)()));

  // 15-16. Write the temporary file and make it durable.
  std::string head;
  head.reserve(kHeaderSize + kDirEntrySize * kSectionCount);
  head.append(kShardMagic);
  put_u32_le(head, kShardVersion);
  put_u32_le(head, kSectionCount);
  put_u64_le(head, n);
  put_u64_le(head, created_);
  head.append(kHeaderSize - head.size(), '\0');
  for (uint32_t k = 0; k < kSectionCount; ++k) {
    put_u32_le(head, k + 1);
    put_u32_le(head, 0);
    put_u64_le(head, offsets[k]);
    put_u64_le(head, sections[k]->size());
  }
  // Written through the claimed descriptor, which stays open (and the file claimed) until the
  // file has its final name.
  const int fd = tmp_.fd();
  if (fd < 0) return Error::from_errno("opening " + tmp_path_, EBADF);
  uint64_t written = head.size();
  if (auto st = write_all(fd, tmp_path_, head.data(), head.size()); !st.ok())
    return std::move(st).error();
  static const char kZeros[8] = {};
  for (size_t k = 0; k < kSectionCount; ++k) {
    if (offsets[k] > written) {
      if (auto st = write_all(fd, tmp_path_, kZeros, size_t(offsets[k] - written)); !st.ok())
        return std::move(st).error();
    }
    if (auto st = write_all(fd, tmp_path_, sections[k]->data(), sections[k]->size()); !st.ok())
      return std::move(st).error();
    written = offsets[k] + sections[k]->size();
  }
  if (::fsync(fd) != 0) return Error::from_errno("syncing " + tmp_path_, errno);
  if (when_durable_) when_durable_();

  // 17. The place in the order. With the folder's publication lock, drawn under it: before every
  // shard in place (a merge's compound shard made while this one was built among them), and no
  // other shard takes a place until the caller releases the lock. Without it, a fresh ULID, which
  // sorts after every shard named before it within the same second.
  if (name_at_publish_) {
    const std::string dir = parent_dir(tmp_path_);
    if (publication_ != nullptr) KORVANE_TRY_STATUS(publication_->acquire(dir));
    std::string ulid = new_ulid();
    if (publication_ != nullptr && !created_set_) {
      KORVANE_ASSIGN_OR_RETURN(ShardPlace place, newest_place(dir, created_));
      if (place.created != created_) {
        // Written again in place: the header's time and META's text of it, as long as before.
        created_ = place.created;
        meta.created = utc_text(created_);
        const std::string moved = meta_to_json(meta);
        if (moved.size() != meta_sec.size())
          return invalid("shard: META changes length with the creation time " + meta.created);
        std::string at;
        put_u64_le(at, created_);
        KORVANE_TRY_STATUS(pwrite_all(fd, tmp_path_, at, 24));
        KORVANE_TRY_STATUS(pwrite_all(fd, tmp_path_, moved, offsets[kSectionCount - 1]));
        if (::fsync(fd) != 0) return Error::from_errno("syncing " + tmp_path_, errno);
      }
      ulid = std::move(place.ulid);
    }
    final_path_ = join_path(dir, "shard-" + ulid + ".vrsk");
  }

  // 18. Into place, and the folder synced so that the name survives a crash.
  if (before_publish_) KORVANE_TRY_STATUS(before_publish_());
  if (deleted_before_publish_) {
    // The temporary file is this writer's alone: TOMBSTONES is written again as a whole.
    KORVANE_ASSIGN_OR_RETURN(bool more, add_deleted(deleted_before_publish_()));
    if (more) {
      KORVANE_TRY_STATUS(pwrite_all(fd, tmp_path_, tomb_sec, offsets[section::kTombstones - 1]));
      if (::fsync(fd) != 0) return Error::from_errno("syncing " + tmp_path_, errno);
    }
  }
  KORVANE_TRY_STATUS(rename_no_replace(tmp_path_, final_path_));
  finished_ = true;
  tmp_.release();  // the temporary name is gone: nothing left to claim
  if (auto st = fsync_dir(parent_dir(final_path_)); !st.ok()) {
    ::unlink(final_path_.c_str());
    return std::move(st).error();
  }
  log::info(kTarget, "shard written", {{"path", debug_quote(final_path_)}, {"docs", n}});
  return final_path_;
}

}  // namespace korvane::index
