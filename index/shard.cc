#include "index/shard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/utf8.h"
#include "index/fst.h"
#include "types/codec.h"

namespace korvane::index {

namespace {

constexpr std::string_view kTarget = "korvane_index::shard";
constexpr uint64_t kMaxContent = uint64_t(1) << 32;

// flock that retries on signals; released by the guard.
class FileLock {
 public:
  FileLock(int fd, int op) : fd_(fd) {
    int rc;
    do rc = ::flock(fd, op);
    while (rc != 0 && errno == EINTR);
    err_ = rc == 0 ? 0 : errno;
  }
  ~FileLock() {
    if (err_ == 0) ::flock(fd_, LOCK_UN);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  int error() const { return err_; }

 private:
  int fd_;
  int err_;
};

struct DCtxHolder {
  ZSTD_DCtx* dctx = nullptr;
  ~DCtxHolder() {
    if (dctx) ZSTD_freeDCtx(dctx);
  }
};

// One decompression context per thread, reused across shards and calls.
ZSTD_DCtx* thread_dctx() {
  thread_local DCtxHolder holder;
  if (!holder.dctx) holder.dctx = ZSTD_createDCtx();
  return holder.dctx;
}

bool fits(uint64_t off, uint64_t len, uint64_t size) { return off <= size && len <= size - off; }

std::atomic<int> g_rewrite_pause_us{0};

}  // namespace

void set_tombstone_rewrite_pause_for_testing(int micros) { g_rewrite_pause_us = micros; }

// The shard's decoding dictionary, built on the first content() call and shared by all threads.
struct Shard::Decoder {
  std::once_flag once;
  ZSTD_DDict* ddict = nullptr;
  bool failed = false;
  ~Decoder() {
    if (ddict) ZSTD_freeDDict(ddict);
  }
};

std::vector<SymPayloadEntry> decode_sym_payload(ByteView body) {
  std::vector<SymPayloadEntry> out;
  size_t pos = 0;
  uint32_t docid = 0;
  while (pos < body.size()) {
    auto delta = codec::read_varint(body, pos);
    if (!delta) break;
    auto line = codec::read_varint(body, pos);
    if (!line) break;
    if (pos >= body.size()) break;
    uint8_t kind = body[pos++];
    auto container = codec::read_varint(body, pos);
    if (!container) break;
    docid += uint32_t(*delta);
    out.push_back({docid, uint32_t(*line), kind, uint32_t(*container)});
  }
  return out;
}

std::vector<CallPayloadEntry> decode_call_payload(ByteView body) {
  std::vector<CallPayloadEntry> out;
  size_t pos = 0;
  uint32_t docid = 0;
  while (pos < body.size()) {
    auto delta = codec::read_varint(body, pos);
    if (!delta) break;
    auto caller = codec::read_varint(body, pos);
    if (!caller) break;
    auto line = codec::read_varint(body, pos);
    if (!line) break;
    docid += uint32_t(*delta);
    out.push_back({docid, uint32_t(*caller), uint32_t(*line)});
  }
  return out;
}

Shard::Shard(Shard&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      map_len_(std::exchange(o.map_len_, 0)),
      meta_(std::move(o.meta_)),
      tombstones_(std::move(o.tombstones_)),
      doc_count_(o.doc_count_),
      created_(o.created_),
      strings_base_(o.strings_base_),
      decoder_(std::move(o.decoder_)) {
  std::copy(std::begin(o.sections_), std::end(o.sections_), sections_);
  std::copy(std::begin(o.present_), std::end(o.present_), present_);
}

Shard& Shard::operator=(Shard&& o) noexcept {
  if (this != &o) {
    this->~Shard();
    new (this) Shard(std::move(o));
  }
  return *this;
}

Shard::~Shard() {
  if (data_) ::munmap(data_, map_len_);
  if (fd_ >= 0) ::close(fd_);
  data_ = nullptr;
  fd_ = -1;
}

Result<Shard> Shard::open(const std::string& path) {
  Shard s;
  s.path_ = path;
  s.fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (s.fd_ < 0) return Error::from_errno("opening " + path, errno);
  struct stat st;
  if (::fstat(s.fd_, &st) != 0) return Error::from_errno("reading metadata of " + path, errno);
  s.size_ = size_t(st.st_size);
  s.map_len_ = s.size_ ? s.size_ : 1;
  void* p = ::mmap(nullptr, s.map_len_, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd_, 0);
  if (p == MAP_FAILED) return Error::from_errno("mapping " + path, errno);
  s.data_ = static_cast<uint8_t*>(p);
  const uint8_t* d = s.data_;

  if (s.size_ < kHeaderSize) return invalid("shard: file smaller than 64-byte header");
  if (std::memcmp(d, kShardMagic.data(), 8) != 0) return invalid("shard: bad magic (not VRSKSHD1)");
  uint32_t version = load_u32_le(d + 8);
  if (version != kShardVersion)
    return invalid("shard: unsupported version " + std::to_string(version));
  uint32_t nsec = load_u32_le(d + 12);
  s.doc_count_ = load_u64_le(d + 16);
  s.created_ = load_u64_le(d + 24);
  if (kHeaderSize + kDirEntrySize * uint64_t(nsec) > s.size_)
    return invalid("shard: truncated section directory");
  for (uint32_t i = 0; i < nsec; ++i) {
    const uint8_t* e = d + kHeaderSize + kDirEntrySize * i;
    uint32_t kind = load_u32_le(e);
    uint64_t off = load_u64_le(e + 8), len = load_u64_le(e + 16);
    if (!fits(off, len, s.size_)) return invalid("shard: section out of bounds");
    if (kind < kSectionSlots) {
      s.sections_[kind] = {off, len};
      s.present_[kind] = true;
    }
  }
  for (uint32_t kind : {section::kDocs, section::kStrings, section::kContent, section::kMeta})
    if (!s.present_[kind]) return invalid("shard: missing section kind " + std::to_string(kind));

  auto meta_bytes = *s.section(section::kMeta);
  auto meta = parse_meta(as_chars(meta_bytes));
  if (!meta.ok()) return invalid("shard: bad META json: " + meta.error().message());
  s.meta_ = std::move(*meta);
  if (s.meta_.doc_count != s.doc_count_)
    return invalid("shard: META doc_count disagrees with header");

  if (s.present_[section::kTombstones]) {
    FileLock lock(s.fd_, LOCK_SH);
    if (lock.error()) return Error::from_errno("locking " + path, lock.error());
    auto t = s.parse_tombstones_locked();
    if (!t.ok()) return invalid("shard: bad tombstones: " + t.error().message());
    s.tombstones_ = std::move(*t);
  }

  auto strings = *s.section(section::kStrings);
  if (strings.size() < 4) return invalid("shard: STRINGS too small");
  uint64_t repos = load_u32_le(strings.data());
  if (4 + 8 * repos > strings.size()) return invalid("shard: STRINGS repo table truncated");
  s.strings_base_ = s.sections_[section::kStrings].first + 4 + 8 * repos;
  s.decoder_ = std::make_unique<Decoder>();

  log::debug(kTarget, "shard opened", {{"path", "\"" + path + "\""}, {"docs", s.doc_count_}});
  return s;
}

std::optional<std::string_view> Shard::repo_name(uint32_t repo_id) const {
  if (repo_id >= meta_.repos.size()) return std::nullopt;
  return std::string_view(meta_.repos[repo_id]);
}

std::optional<ByteView> Shard::section(uint32_t kind) const {
  if (kind >= kSectionSlots || !present_[kind]) return std::nullopt;
  auto [off, len] = sections_[kind];
  if (!fits(off, len, size_)) return std::nullopt;
  return ByteView(data_ + off, size_t(len));
}

std::optional<DocMeta> Shard::doc(uint32_t docid) const {
  if (docid >= doc_count_) return std::nullopt;
  auto docs = section(section::kDocs);
  if (!docs || docs->size() < kDocRecordSize * (uint64_t(docid) + 1)) return std::nullopt;
  const uint8_t* r = docs->data() + kDocRecordSize * size_t(docid);
  uint32_t path_off = load_u32_le(r + 20), path_len = load_u32_le(r + 24);
  if (strings_base_ > size_ || !fits(strings_base_ + path_off, path_len, size_))
    return std::nullopt;
  DocMeta m;
  std::memcpy(m.blob.bytes.data(), r, 16);
  m.repo_id = load_u32_le(r + 16);
  m.path = utf8::lossy(
      std::string_view(reinterpret_cast<const char*>(data_ + strings_base_ + path_off), path_len));
  uint16_t lang = load_u16_le(r + 28);
  m.lang = lang >= 1 && lang <= 7 ? Lang(lang) : Lang::kUnknown;
  m.size = load_u32_le(r + 44);
  return m;
}

Result<std::string> Shard::content(uint32_t docid) const {
  auto docs = section(section::kDocs);
  if (!docs || docs->size() < kDocRecordSize * (uint64_t(docid) + 1) || docid >= doc_count_)
    return invalid("shard: docid " + std::to_string(docid) + " out of range");
  auto content = section(section::kContent);
  if (!content) return invalid("shard: missing CONTENT");
  const uint8_t* r = docs->data() + kDocRecordSize * size_t(docid);
  uint64_t off = load_u64_le(r + 32);
  uint32_t len = load_u32_le(r + 40);
  uint32_t size_hint = load_u32_le(r + 44);
  if (!fits(off, len, content->size())) return invalid("shard: content frame out of bounds");
  const uint8_t* src = content->data() + off;

  ZSTD_DDict* ddict = nullptr;
  if (meta_.zstd_dict) {
    Decoder& dec = *decoder_;
    std::call_once(dec.once, [&] {
      dec.ddict = ZSTD_createDDict(meta_.zstd_dict->data(), meta_.zstd_dict->size());
      dec.failed = dec.ddict == nullptr;
    });
    if (dec.failed) return Error::invalid_data("Dictionary is corrupted");
    ddict = dec.ddict;
  }
  ZSTD_DCtx* dctx = thread_dctx();
  if (!dctx) return Error("zstd: cannot create a decompression context");
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  size_t rc = ZSTD_DCtx_refDDict(dctx, ddict);
  if (ZSTD_isError(rc)) return Error::invalid_data(ZSTD_getErrorName(rc));

  // Size the output from the frame header when it agrees with the record; grow otherwise.
  unsigned long long fcs = ZSTD_getFrameContentSize(src, len);
  size_t cap = fcs != ZSTD_CONTENTSIZE_UNKNOWN && fcs != ZSTD_CONTENTSIZE_ERROR && fcs <= size_hint
                   ? size_t(fcs)
                   : std::min<size_t>(std::max<size_t>(size_hint, 8192), size_t(1) << 24);
  std::string out;
  out.resize(std::max<size_t>(cap, 1));
  if (cap == fcs) {
    // The frame states its size: decode in one call, which skips the streaming window copies.
    size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), src, len);
    if (!ZSTD_isError(n)) {
      out.resize(n);
      return out;
    }
    // Damaged frames take the streaming path below, which names what is wrong.
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  }
  ZSTD_inBuffer in{src, len, 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  for (;;) {
    size_t ret = ZSTD_decompressStream(dctx, &ob, &in);
    if (ZSTD_isError(ret)) return Error::invalid_data(ZSTD_getErrorName(ret));
    if (ret == 0) break;  // frame complete
    if (ob.pos == ob.size) {
      if (out.size() >= kMaxContent) return invalid("shard: content larger than 4 GiB");
      size_t grow = std::min<uint64_t>(kMaxContent, uint64_t(out.size()) * 2);
      out.resize(grow);
      ob.dst = out.data();
      ob.size = out.size();
      continue;
    }
    if (in.pos == in.size) return Error::invalid_data("incomplete frame");
  }
  out.resize(ob.pos);
  return out;
}

std::optional<std::string> Shard::cstr_at(uint32_t offset) const {
  uint64_t start = strings_base_ + offset;
  if (start > size_) return std::nullopt;
  const char* b = reinterpret_cast<const char*>(data_ + start);
  size_t max = size_ - size_t(start);
  const void* z = std::memchr(b, 0, max);
  size_t len = z ? size_t(static_cast<const char*>(z) - b) : max;
  return utf8::lossy(std::string_view(b, len));
}

std::optional<uint64_t> Shard::fst_get(uint32_t kind, std::string_view key) const {
  auto bytes = section(kind);
  if (!bytes) return std::nullopt;
  auto map = FstMap::open(*bytes);
  if (!map.ok()) return std::nullopt;
  return map->get(key);
}

std::vector<std::pair<std::string, uint64_t>> Shard::fst_entries(uint32_t kind) const {
  std::vector<std::pair<std::string, uint64_t>> out;
  auto bytes = section(kind);
  if (!bytes) return out;
  auto map = FstMap::open(*bytes);
  if (!map.ok()) return out;
  auto stream = map->stream();
  while (stream.next()) out.emplace_back(std::string(stream.key()), stream.value());
  return out;
}

std::optional<ByteView> Shard::payload_list(uint32_t kind, uint64_t offset) const {
  auto sec = section(kind);
  if (!sec || !fits(offset, 4, sec->size())) return std::nullopt;
  uint32_t len = load_u32_le(sec->data() + offset);
  if (!fits(offset + 4, len, sec->size())) return std::nullopt;
  return sec->subspan(size_t(offset + 4), len);
}

std::optional<ByteView> Shard::gram_postings(std::string_view gram) const {
  auto off = fst_get(section::kGrams, gram);
  if (!off) return std::nullopt;
  return payload_list(section::kPostings, *off);
}

std::vector<SymbolPosting> Shard::symbol_postings(std::string_view name) const {
  std::vector<SymbolPosting> out;
  auto off = fst_get(section::kSymbols, name);
  if (!off) return out;
  auto body = payload_list(section::kSymbolPostings, *off);
  if (!body) return out;
  for (const auto& e : decode_sym_payload(*body))
    out.push_back({e.docid, e.kind, e.line, cstr_at(e.container_offset).value_or("")});
  return out;
}

std::vector<CallPosting> Shard::call_postings(std::string_view callee) const {
  std::vector<CallPosting> out;
  auto off = fst_get(section::kCalls, callee);
  if (!off) return out;
  auto body = payload_list(section::kCallPostings, *off);
  if (!body) return out;
  for (const auto& e : decode_call_payload(*body))
    out.push_back({e.docid, cstr_at(e.caller_offset).value_or(""), e.line});
  return out;
}

Result<DocidBitmap> Shard::parse_tombstones_locked() const {
  auto sec = section(section::kTombstones);
  if (!sec) return invalid("shard: missing TOMBSTONES section");
  return DocidBitmap::deserialize(*sec);
}

Result<DocidBitmap> Shard::read_tombstones_now() const {
  FileLock lock(fd_, LOCK_SH);
  if (lock.error()) return Error::from_errno("locking " + path_, lock.error());
  return parse_tombstones_locked();
}

Status Shard::lock_exclusive() {
  int rc;
  do rc = ::flock(fd_, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::from_errno("locking " + path_, errno);
  return ok_status();
}

void Shard::unlock_file() { ::flock(fd_, LOCK_UN); }

bool Shard::still_at_path() const {
  struct stat a, b;
  if (::fstat(fd_, &a) != 0 || ::stat(path_.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Status Shard::delete_docs(std::span<const uint32_t> docids) {
  FileLock lock(fd_, LOCK_EX);
  if (lock.error()) return Error::from_errno("locking " + path_, lock.error());
  // A merge removes its inputs while holding their lock: a deletion that arrives later would
  // land in a file nobody reads any more, so refuse it and let the caller reopen.
  if (!still_at_path())
    return invalid("shard: " + path_ +
                   " is no longer in its folder (merged into another shard); reopen the set");

  // 1. What the file holds now, united with what this value knows.
  DocidBitmap next = tombstones_;
  auto sec = section(section::kTombstones);
  if (sec) {
    auto in_file = DocidBitmap::deserialize(*sec);
    if (in_file.ok()) next.insert_all(*in_file);
  }
  // 2. The new docids.
  for (uint32_t d : docids) next.insert(d);
  if (int pause = g_rewrite_pause_us.load(); pause > 0) ::usleep(useconds_t(pause));
  // 3-5. Serialise; it must fit the section (65,536 bytes, or more in large shards).
  std::string ser = next.serialize();
  size_t room = sec ? std::max(sec->size(), kTombstonesMinSize) : kTombstonesMinSize;
  if (ser.size() > room) {
    if (room == kTombstonesMinSize)
      return invalid("shard: tombstone bitmap " + std::to_string(ser.size()) +
                     " bytes exceeds 64KiB section");
    return invalid("shard: tombstone bitmap " + std::to_string(ser.size()) + " bytes exceeds " +
                   std::to_string(room) + "-byte section");
  }
  if (!present_[section::kTombstones]) return invalid("shard: missing TOMBSTONES section");
  if (!sec || sec->size() < kTombstonesMinSize)
    return invalid("shard: TOMBSTONES section smaller than 64KiB");
  // 6. In place: the bitmap, then zeros to the end of the section.
  uint8_t* at = data_ + sections_[section::kTombstones].first;
  std::memcpy(at, ser.data(), ser.size());
  std::memset(at + ser.size(), 0, sec->size() - ser.size());
  // 7. Durable before we report success.
  size_t page = size_t(::sysconf(_SC_PAGESIZE));
  uintptr_t start = reinterpret_cast<uintptr_t>(at) & ~uintptr_t(page - 1);
  uintptr_t end = reinterpret_cast<uintptr_t>(at) + sec->size();
  if (::msync(reinterpret_cast<void*>(start), end - start, MS_SYNC) != 0)
    return Error::from_errno("syncing tombstones of " + path_, errno);
  // 8.
  tombstones_ = std::move(next);
  return ok_status();
}

}  // namespace korvane::index
