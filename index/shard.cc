#include "index/shard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
// For zstd's custom allocators, which the shared library exports as well.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "core/log.h"
#include "core/utf8.h"
#include "index/backed_pages.h"
#include "index/crc32c.h"
#include "index/fst.h"
#include "index/mapping_guard.h"
#include "index/page_buffer.h"
#include "index/shard_decoding_memory.h"
#include "types/codec.h"

namespace korvane::index {

namespace {

constexpr std::string_view kTarget = "korvane_index::shard";
constexpr uint64_t kMaxContent = uint64_t(1) << 32;
// Where a frame copied into a page buffer starts: on a page of its own.
constexpr size_t kCopyAlign = 4096;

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

ZSTD_customMem custom_mem(DecodingMemory& memory) {
  return ZSTD_customMem{&DecodingMemory::take_for, &DecodingMemory::give_back_for, &memory};
}

struct DCtxHolder {
  DecodingMemory memory;  // outlives the context, which is freed first
  ZSTD_DCtx* dctx = nullptr;
  ~DCtxHolder() {
    if (dctx) ZSTD_freeDCtx(dctx);
  }
};

// One decompression context per thread, reused across shards and calls.
ZSTD_DCtx* thread_dctx() {
  thread_local DCtxHolder holder;
  if (!holder.dctx) holder.dctx = ZSTD_createDCtx_advanced(custom_mem(holder.memory));
  return holder.dctx;
}

bool fits(uint64_t off, uint64_t len, uint64_t size) { return off <= size && len <= size - off; }

// Whether the start of STRINGS in `head` holds the whole repository table: its count, its
// entries and every name they point at.
bool repo_table_within(ByteView head) {
  if (head.size() < 4) return false;
  const uint64_t repos = load_u32_le(head.data());
  if (4 + 8 * repos > head.size()) return false;
  const uint64_t blob = head.size() - (4 + 8 * repos);
  for (uint64_t r = 0; r < repos; ++r) {
    if (!fits(load_u32_le(head.data() + 4 + 8 * r), load_u32_le(head.data() + 8 + 8 * r), blob))
      return false;
  }
  return true;
}

// Reads `len` bytes at `off` of `fd` into `out`; false when the read fails or comes short.
bool read_all(int fd, char* out, size_t len, uint64_t off) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out + got, len - got, off_t(off + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

// Reads up to `len` bytes at `off` of `fd` into `out`; the number read, less than `len` only
// at the end of the file or when the read fails.
size_t read_some(int fd, char* out, size_t len, uint64_t off) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out + got, len - got, off_t(off + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  return got;
}

// The bytes a posting list's length is read with (payload_list through a descriptor).
constexpr size_t kListReadAhead = 128;

// The bytes of a region that an open reads whole and once (META): copied with one read into the
// thread's page buffer, which the shards it opens next reuse, and which costs less than mapping
// the pages of each.
constexpr size_t kLargestRegion = size_t(64) << 20;  // larger regions are read in place

// The `len` bytes at `off` of `fd`, copied to `at` in `buffer`; nothing when the read comes short
// (the file was cut). Growing keeps what the buffer holds.
std::optional<std::string_view> read_region(PageBuffer& buffer, int fd, uint64_t off, size_t len,
                                            size_t at = 0) {
  if (len > kLargestRegion || at > kLargestRegion - len) return std::nullopt;
  if (!buffer.reserve(at + len) || !read_all(fd, buffer.data() + at, len, off)) return std::nullopt;
  return std::string_view(buffer.data() + at, len);
}

// The records [first, first + n) of DOCS, which lies at `docs_at` in the file, read through `fd`
// into `buffer`; where the read comes short (the file was cut), the mapping's (`mapped`, DOCS as
// mapped), whose reading reports it.
const uint8_t* read_records(PageBuffer& buffer, int fd, uint64_t docs_at, const uint8_t* mapped,
                            uint64_t first, uint64_t n) {
  std::optional<std::string_view> copy =
      read_region(buffer, fd, docs_at + kDocRecordSize * first, size_t(kDocRecordSize * n));
  return copy ? reinterpret_cast<const uint8_t*>(copy->data()) : mapped + kDocRecordSize * first;
}

std::atomic<int> g_rewrite_pause_us{0};
std::atomic<size_t> g_map_copy_blocks{SIZE_MAX};
std::atomic<int> g_tombstone_cut{0};

}  // namespace

void set_tombstone_rewrite_pause_for_testing(int micros) { g_rewrite_pause_us = micros; }
void set_tombstone_cut_for_testing(int step) { g_tombstone_cut = step; }
void set_map_copy_blocks_for_testing(size_t blocks) {
  g_map_copy_blocks = blocks == 0 ? SIZE_MAX : blocks;
}

// The shard's mapping, its decoding dictionary, built on the first content() call and shared by
// all threads, and the whole META record, parsed on the first meta() call.
struct Shard::Decoder {
  std::once_flag once;
  ZSTD_DDict* ddict = nullptr;
  // The dictionary's bytes, which the decoding dictionary refers to rather than copies, and the
  // decoding dictionary's own tables. Freed after the dictionary.
  DecodingMemory memory;
  bool failed = false;
  std::atomic<bool> built{false};
  std::once_flag meta_once;
  ShardMeta meta;
  MappingGuard guard;  // the mapping, for a file cut short while mapped
  void* map = nullptr;
  size_t map_len = 0;
  ~Decoder() {
    // Out of the guard's table before the range can be mapped again by anyone else.
    guard = MappingGuard();
    if (map) ::munmap(map, map_len);
    if (ddict) ZSTD_freeDDict(ddict);
  }
};

struct Shard::Damage {
  std::atomic<bool> damaged{false};
  std::mutex mu;
  std::optional<Error> error;
};

namespace {

// The error for a file cut short while mapped, once a read of the mapping faulted.
std::optional<Error> cut_short(const MappingGuard& guard, const std::string& path, size_t size) {
  if (!guard.faulted()) return std::nullopt;
  struct stat st;
  const std::string now = ::stat(path.c_str(), &st) == 0
                              ? std::to_string(uint64_t(st.st_size)) + " bytes now"
                              : std::string("no longer there");
  return invalid("shard: file cut short while in use (" + std::to_string(size) +
                 " bytes when opened, " + now + ")")
      .context("reading " + path);
}

}  // namespace

std::vector<SymPayloadEntry> decode_sym_payload(ByteView body, bool* complete) {
  std::vector<SymPayloadEntry> out;
  size_t pos = 0;
  uint32_t docid = 0;
  bool whole = true;
  while (pos < body.size()) {
    auto delta = codec::read_varint(body, pos);
    auto line = delta ? codec::read_varint(body, pos) : std::nullopt;
    if (!line || pos >= body.size()) {
      whole = false;
      break;
    }
    uint8_t kind = body[pos++];
    auto container = codec::read_varint(body, pos);
    if (!container) {
      whole = false;
      break;
    }
    docid += uint32_t(*delta);
    out.push_back({docid, uint32_t(*line), kind, uint32_t(*container)});
  }
  if (complete) *complete = whole;
  return out;
}

std::vector<CallPayloadEntry> decode_call_payload(ByteView body, bool* complete) {
  std::vector<CallPayloadEntry> out;
  size_t pos = 0;
  uint32_t docid = 0;
  bool whole = true;
  while (pos < body.size()) {
    auto delta = codec::read_varint(body, pos);
    auto caller = delta ? codec::read_varint(body, pos) : std::nullopt;
    auto line = caller ? codec::read_varint(body, pos) : std::nullopt;
    if (!line) {
      whole = false;
      break;
    }
    docid += uint32_t(*delta);
    out.push_back({docid, uint32_t(*caller), uint32_t(*line)});
  }
  if (complete) *complete = whole;
  return out;
}

Shard::Shard(Shard&& o) noexcept
    : path_(std::move(o.path_)),
      lock_fd_(std::exchange(o.lock_fd_, -1)),
      dev_(o.dev_),
      ino_(o.ino_),
      mtime_ns_(o.mtime_ns_),
      ctime_ns_(o.ctime_ns_),
      data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      map_len_(std::exchange(o.map_len_, 0)),
      meta_(std::move(o.meta_)),
      dict_text_(o.dict_text_),
      tombstones_(std::move(o.tombstones_)),
      hides_unwritten_(o.hides_unwritten_),
      doc_count_(o.doc_count_),
      created_(o.created_),
      identity_(o.identity_),
      strings_base_(o.strings_base_),
      decoder_(std::move(o.decoder_)),
      damage_(std::move(o.damage_)) {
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
  // The decoder owns the mapping once the open made it; the last value sharing it unmaps.
  if (decoder_) {
    decoder_.reset();
  } else if (data_) {
    ::munmap(data_, map_len_);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  data_ = nullptr;
  lock_fd_ = -1;
}

namespace {

// A descriptor closed by the guard.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

uint64_t align8(uint64_t v) { return (v + 7) & ~uint64_t(7); }

int64_t stat_ns(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

Result<Shard> Shard::open(const std::string& path) {
  Shard s;
  s.path_ = path;
  Fd fd;
  // Read-only: a shard is read in place and never written through the mapping, so an index on
  // a read-only mount or in another user's folder reads as any other. delete_docs opens the file
  // for writing itself.
  fd.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd.fd < 0) return Error::from_errno("opening " + path, errno);
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return Error::from_errno("reading metadata of " + path, errno);
  s.dev_ = uint64_t(st.st_dev);
  s.ino_ = uint64_t(st.st_ino);
  s.mtime_ns_ = stat_ns(st.st_mtim);
  s.ctime_ns_ = stat_ns(st.st_ctim);
  s.size_ = size_t(st.st_size);
  s.map_len_ = s.size_ ? s.size_ : 1;
  void* p = ::mmap(nullptr, s.map_len_, PROT_READ, MAP_SHARED, fd.fd, 0);
  if (p == MAP_FAILED) return Error::from_errno("mapping " + path, errno);
  s.data_ = static_cast<uint8_t*>(p);
  s.decoder_ = std::make_shared<Decoder>();
  s.decoder_->map = p;
  s.decoder_->map_len = s.map_len_;
  s.decoder_->guard = MappingGuard(p, s.map_len_);
  s.damage_ = std::make_unique<Damage>();
  // The checks that need the descriptor (the shared lock for TOMBSTONES) run before it is
  // closed; a damaged file is reported under its name.
  Status valid = s.validate(fd.fd);
  if (std::optional<Error> cut = cut_short(s.decoder_->guard, path, s.size_))
    return std::move(*cut);
  if (!valid.ok()) {
    Error e = std::move(valid).error();
    if (e.kind() == ErrorKind::kInvalidData) e.context("reading " + path);
    return e;
  }
  {
    uint64_t h = std::hash<std::string_view>()(path);
    for (uint64_t v : {s.dev_, s.ino_, uint64_t(s.size_), s.created_}) {
      h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    }
    s.identity_ = h;
  }
  log::debug(kTarget, "shard opened", {{"path", "\"" + path + "\""}, {"docs", s.doc_count_}});
  return s;
}

Status Shard::validate(int fd) {
  // The header and the directory (and below, TOMBSTONES and the STRINGS repository table) are
  // checked on copies read through `fd`, the same bytes as the mapping's: a shard that no lookup
  // reaches further then costs no fault on those pages. A copy that cannot be read, or that does
  // not hold what is checked, leaves the check to the mapping.
  uint8_t head[4096];
  const size_t head_len = std::min(size_, sizeof head);
  const uint8_t* d = read_all(fd, reinterpret_cast<char*>(head), head_len, 0) ? head : data_;
  if (size_ < kHeaderSize) return invalid("shard: file smaller than 64-byte header");
  if (std::memcmp(d, kShardMagic.data(), 8) != 0) return invalid("shard: bad magic (not VRSKSHD1)");
  uint32_t version = load_u32_le(d + 8);
  if (version != kShardVersion)
    return invalid("shard: unsupported version " + std::to_string(version));
  uint32_t nsec = load_u32_le(d + 12);
  doc_count_ = load_u64_le(d + 16);
  created_ = load_u64_le(d + 24);
  if (kHeaderSize + kDirEntrySize * uint64_t(nsec) > size_)
    return invalid("shard: truncated section directory");
  if (kHeaderSize + kDirEntrySize * uint64_t(nsec) > head_len) d = data_;
  for (uint32_t i = 0; i < nsec; ++i) {
    const uint8_t* e = d + kHeaderSize + kDirEntrySize * i;
    uint32_t kind = load_u32_le(e);
    uint64_t off = load_u64_le(e + 8), len = load_u64_le(e + 16);
    if (!fits(off, len, size_)) return invalid("shard: section out of bounds");
    if (kind < kSectionSlots) {
      sections_[kind] = {off, len};
      present_[kind] = true;
    }
  }
  // Every kind is written, each at the next multiple of 8 after the one before, META last and
  // the file ending with it: a directory entry that says otherwise was damaged.
  for (uint32_t kind = 1; kind <= kSectionCount; ++kind)
    if (!present_[kind]) return invalid("shard: missing section kind " + std::to_string(kind));
  uint64_t at = align8(kHeaderSize + kDirEntrySize * uint64_t(nsec));
  for (uint32_t kind = 1; kind <= kSectionCount; ++kind) {
    auto [off, len] = sections_[kind];
    if (off != at)
      return invalid("shard: section kind " + std::to_string(kind) + " at offset " +
                     std::to_string(off) + ", expected " + std::to_string(at));
    at = kind == kSectionCount ? off + len : align8(off + len);
  }
  if (at != size_) return invalid("shard: file does not end with META");

  // META is read whole: from a copy when one can be read (the same bytes as the mapping's), else
  // in place. The dictionary's text is kept as a view into the mapping for its first use.
  const auto [meta_off, meta_len] = sections_[section::kMeta];
  const std::string_view in_place = as_chars(*section(section::kMeta));
  PageBuffer& buffer = thread_page_buffer();
  const std::string_view text =
      read_region(buffer, fd, meta_off, size_t(meta_len)).value_or(in_place);
  auto meta = parse_meta_at_open(text);
  buffer.trim();
  if (!meta.ok()) return invalid("shard: bad META json: " + meta.error().message());
  meta_ = std::move(meta->meta);
  if (meta->dict_text)
    dict_text_ =
        in_place.substr(size_t(meta->dict_text->data() - text.data()), meta->dict_text->size());
  if (meta_.doc_count != doc_count_) return invalid("shard: META doc_count disagrees with header");
  if (meta_.created != utc_text(created_))
    return invalid("shard: META created disagrees with header");

  {
    FileLock lock(fd, LOCK_SH);
    if (lock.error()) return Error::from_errno("locking " + path_, lock.error());
    // A set that reads whole from the section's first page is the set the section holds (what
    // follows it is not read); anything else is read from the mapping, which words the error.
    // The records at the section's end say which list to read and its checksum (shards written
    // before the check have none: their list is read as before, unchecked).
    Result<DocidBitmap> t = invalid("");
    const auto [tomb_off, tomb_len] = sections_[section::kTombstones];
    TombChoice choice;
    choice.len = tomb_len;
    bool read = tomb_len < kTombRecordsSize;
    if (!read) {
      uint8_t records[kTombRecordsSize];
      if (read_all(fd, reinterpret_cast<char*>(records), sizeof records,
                   tomb_off + tomb_len - kTombRecordsSize)) {
        choice = choose_tombstone_list(ByteView(records, sizeof records), tomb_len);
        read = true;
      }
    }
    const uint64_t want = choice.record ? choice.len : std::min<uint64_t>(choice.len, 4096);
    if (read) {
      if (std::optional<std::string_view> copy =
              read_region(buffer, fd, tomb_off + choice.at, size_t(want)))
        t = decode_tombstone_list(choice, as_bytes(*copy));
    }
    if (!t.ok()) t = parse_tombstones_locked();
    if (!t.ok()) return invalid("shard: bad tombstones: " + t.error().message());
    tombstones_ = std::move(*t);
  }

  const ByteView strings = *section(section::kStrings);
  const uint8_t* table = strings.data();  // the section's bytes, or a copy of its first page
  if (std::optional<std::string_view> copy =
          read_region(buffer, fd, sections_[section::kStrings].first,
                      size_t(std::min<uint64_t>(strings.size(), 4096))))
    if (repo_table_within(as_bytes(*copy))) table = reinterpret_cast<const uint8_t*>(copy->data());
  if (strings.size() < 4) return invalid("shard: STRINGS too small");
  uint64_t repos = load_u32_le(table);
  if (4 + 8 * repos > strings.size()) return invalid("shard: STRINGS repo table truncated");
  strings_base_ = sections_[section::kStrings].first + 4 + 8 * repos;
  // The table names the same repositories as META, which readers use.
  if (repos != meta_.repos.size())
    return invalid("shard: STRINGS repository table disagrees with META");
  const uint64_t blob_len = strings.size() - (4 + 8 * repos);
  for (uint64_t r = 0; r < repos; ++r) {
    uint32_t off = load_u32_le(table + 4 + 8 * r);
    uint32_t len = load_u32_le(table + 8 + 8 * r);
    if (!fits(off, len, blob_len) ||
        std::string_view(reinterpret_cast<const char*>(table + 4 + 8 * repos + off), len) !=
            meta_.repos[r])
      return invalid("shard: STRINGS repository table disagrees with META");
  }
  KORVANE_TRY_STATUS(validate_docs(fd));
  KORVANE_TRY_STATUS(validate_strings(fd));
  return ok_status();
}

// One pass over DOCS: every record's path lies in the string blob, its frame follows the one
// before it in CONTENT (the writer lays them end to end), its repository and language exist, the
// sizes add up to META's total, and the records match META's checksum when it has one. The
// records are read in slices into the buffer META was read into (the same bytes as the
// mapping's), rather than through the mapping: copying costs far less than mapping each page of
// DOCS, which the search reads no more than a few records of.
Status Shard::validate_docs(int fd) const {
  auto docs = *section(section::kDocs);
  if (docs.size() != kDocRecordSize * doc_count_)
    return invalid("shard: DOCS holds " + std::to_string(docs.size() / kDocRecordSize) +
                   " records, the header says " + std::to_string(doc_count_));
  const uint64_t strings_end =
      sections_[section::kStrings].first + sections_[section::kStrings].second;
  const uint64_t blob_len = strings_end - strings_base_;
  const uint64_t content_len = sections_[section::kContent].second;
  const uint64_t repos = meta_.repos.size();
  uint64_t next_frame = 0, raw = 0;
  uint32_t crc = 0;
  PageBuffer& buffer = thread_page_buffer();
  constexpr uint64_t kSlice = PageBuffer::kSmallest / kDocRecordSize;  // records read at once
  const uint8_t* slice = nullptr;
  uint64_t slice_first = 0;
  for (uint64_t docid = 0; docid < doc_count_; ++docid) {
    if (docid == 0 || docid - slice_first == kSlice) {
      // A read that comes short (the file was cut) leaves the mapping to be read, which reports it.
      slice_first = docid;
      const uint64_t n = std::min(kSlice, doc_count_ - docid);
      slice = read_records(buffer, fd, sections_[section::kDocs].first, docs.data(), docid, n);
      if (meta_.docs_crc32c) crc = crc32c_extend(crc, ByteView(slice, size_t(kDocRecordSize * n)));
    }
    const uint8_t* r = slice + kDocRecordSize * (docid - slice_first);
    auto bad = [&](std::string_view what) {
      return invalid("shard: record of docid " + std::to_string(docid) + ": " + std::string(what));
    };
    if (load_u32_le(r + 16) >= repos) return bad("repository id beyond the table");
    if (!fits(load_u32_le(r + 20), load_u32_le(r + 24), blob_len))
      return bad("path lies outside STRINGS");
    if (load_u16_le(r + 28) > 7 || load_u16_le(r + 30) != 0) return bad("unknown language code");
    uint64_t off = load_u64_le(r + 32), len = load_u32_le(r + 40);
    if (off != next_frame || !fits(off, len, content_len))
      return bad("content frame lies outside CONTENT or out of order");
    next_frame = off + len;
    raw += load_u32_le(r + 44);
  }
  if (next_frame != content_len) return invalid("shard: CONTENT longer than its frames");
  if (raw != meta_.total_raw_bytes)
    return invalid("shard: META total_raw_bytes disagrees with the document sizes");
  if (meta_.docs_crc32c && crc != *meta_.docs_crc32c)
    return invalid("shard: DOCS does not match its checksum in META");
  return ok_status();
}

// STRINGS read whole against META's checksum, a slice at a time through `fd` into the thread's
// buffer (the same bytes as the mapping's; where a read comes short, the mapping's, whose reading
// reports a file cut short). Nothing to check in a shard written without the checksum.
Status Shard::validate_strings(int fd) const {
  if (!meta_.strings_crc32c) return ok_status();
  const ByteView strings = *section(section::kStrings);
  const uint64_t at = sections_[section::kStrings].first;
  PageBuffer& buffer = thread_page_buffer();
  constexpr uint64_t kSlice = PageBuffer::kSmallest;
  uint32_t crc = 0;
  for (uint64_t done = 0; done < strings.size();) {
    const size_t n = size_t(std::min<uint64_t>(kSlice, strings.size() - done));
    std::optional<std::string_view> copy = read_region(buffer, fd, at + done, n);
    crc = crc32c_extend(crc, copy ? as_bytes(*copy) : strings.subspan(size_t(done), n));
    done += n;
  }
  if (crc != *meta_.strings_crc32c)
    return invalid("shard: STRINGS does not match its checksum in META");
  return ok_status();
}

const ShardMeta& Shard::meta() const {
  Decoder& dec = *decoder_;
  std::call_once(dec.meta_once, [&] {
    // META was checked whole at open and never changes, so this parse succeeds.
    auto full = parse_meta(as_chars(*section(section::kMeta)));
    dec.meta = full.ok() ? std::move(*full) : meta_;
  });
  return dec.meta;
}

bool Shard::dictionary_built() const { return decoder_ && decoder_->built.load(); }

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

namespace {

// A DOCS record with its path's bytes, wherever they were read.
DocView record_view(const uint8_t* r, std::string_view path) {
  DocView v;
  std::memcpy(v.blob.bytes.data(), r, 16);
  v.repo_id = Shard::record_repo_id(r);
  v.path = path;
  uint16_t lang = load_u16_le(r + 28);
  v.lang = lang >= 1 && lang <= 7 ? Lang(lang) : Lang::kUnknown;
  v.size = Shard::record_size(r);
  return v;
}

// A frame's output buffer grown to `len` bytes: what it held is not kept (the frame is decoded
// from its start), or kept (extend, while a frame streams into it).
bool grow_frame_buffer(std::string& out, size_t len) {
  out.clear();
  out.resize(len);
  return true;
}
bool extend_frame_buffer(std::string& out, size_t len) {
  out.resize(len);
  return true;
}
bool grow_frame_buffer(PageBuffer& out, size_t len) { return out.resize(len); }
bool extend_frame_buffer(PageBuffer& out, size_t len) { return out.resize(len); }
// A buffer's size backed again where its pages were let go (a page buffer's trim keeps its size).
bool back_frame_buffer(std::string&) { return true; }
bool back_frame_buffer(PageBuffer& out) { return out.reserve(out.size()); }

}  // namespace

std::optional<DocView> Shard::doc_view(uint32_t docid) const {
  if (docid >= doc_count_) return std::nullopt;
  auto docs = section(section::kDocs);
  if (!docs || docs->size() < kDocRecordSize * (uint64_t(docid) + 1)) return std::nullopt;
  const uint8_t* r = docs->data() + kDocRecordSize * size_t(docid);
  std::optional<std::string_view> path = record_path(r);
  if (!path) return std::nullopt;
  return record_view(r, *path);
}

void Shard::scan_records(uint64_t count,
                         const std::function<bool(uint32_t, const DocView&)>& each) const {
  // The views given last as long as the shard: the paths are read in the mapping.
  scan_record_slices(count, [&](uint64_t first, const uint8_t* records, uint64_t n, RecordPaths&) {
    for (uint64_t k = 0; k < n; ++k) {
      const uint8_t* r = records + kDocRecordSize * k;
      std::optional<std::string_view> path = record_path(r);
      if (path && !each(uint32_t(first + k), record_view(r, *path))) return false;
    }
    return true;
  });
}

void Shard::scan_record_slices(
    uint64_t count,
    const std::function<bool(uint64_t, const uint8_t*, uint64_t, RecordPaths&)>& each) const {
  auto docs = section(section::kDocs);
  if (!docs) return;
  count = std::min<uint64_t>({count, doc_count_, docs->size() / kDocRecordSize});
  ShardDescriptor file(*this);
  int fd = file.fd();
  // The records are copied in slices into the first half of the thread's buffer, and the paths
  // into the two quarters after it (all through the mapping when the path no longer names this
  // file). The buffer is the one the opens read META through, whose pages are backed already.
  PageBuffer& buffer = thread_page_buffer();
  if (fd >= 0 && !buffer.reserve(PageBuffer::kSmallest)) fd = -1;
  constexpr uint64_t kSlice = PageBuffer::kSmallest / 2 / kDocRecordSize;
  const uint64_t strings_end =
      sections_[section::kStrings].first + sections_[section::kStrings].second;
  RecordPaths paths(*this, fd, strings_end,
                    fd < 0 ? nullptr : buffer.data() + PageBuffer::kSmallest / 2,
                    PageBuffer::kSmallest / 4);
  for (uint64_t d = 0; d < count; d += kSlice) {
    const uint64_t n = std::min(kSlice, count - d);
    const uint8_t* slice =
        fd < 0 ? docs->data() + kDocRecordSize * d
               : read_records(buffer, fd, sections_[section::kDocs].first, docs->data(), d, n);
    if (!each(d, slice, n, paths)) return;
  }
}

std::optional<std::string_view> RecordPaths::of(const uint8_t* record) {
  const std::optional<std::string_view> in_map = shard_->record_path(record);
  if (!in_map || fd_ < 0) return in_map;
  const uint64_t at = uint64_t(reinterpret_cast<const uint8_t*>(in_map->data()) - shard_->data_);
  const uint64_t len = in_map->size();
  if (at < from_[current_] || at + len > from_[current_] + len_[current_]) {
    if (len > room_ || at > strings_end_ || len > strings_end_ - at) return in_map;
    // Into the other room: the path given last, in the current one, stays readable.
    const int next = 1 - current_;
    const size_t want = size_t(std::min<uint64_t>(room_, strings_end_ - at));
    if (!read_all(fd_, rooms_[next], want, at)) {
      fd_ = -1;  // the file was cut: the mapping reports it
      return in_map;
    }
    current_ = next;
    from_[current_] = at;
    len_[current_] = want;
  }
  return std::string_view(rooms_[current_] + (at - from_[current_]), len);
}

std::optional<DocMeta> Shard::doc(uint32_t docid) const {
  std::optional<DocView> v = doc_view(docid);
  if (!v) return std::nullopt;
  return DocMeta{utf8::lossy(v->path), v->blob, v->repo_id, v->size, v->lang};
}

Result<std::string> Shard::content(uint32_t docid) const {
  std::string out;
  Result<size_t> n = decode_frame(docid, out);
  if (!n.ok()) return read_error(docid, std::move(n).error());
  out.resize(*n);
  return out;
}

Result<std::string_view> Shard::content_view(uint32_t docid, std::string& scratch) const {
  Result<size_t> n = decode_frame(docid, scratch);
  if (!n.ok()) return read_error(docid, std::move(n).error());
  return std::string_view(scratch.data(), *n);
}

Result<std::string_view> Shard::content_view(uint32_t docid, PageBuffer& scratch,
                                             ShardDescriptor* file) const {
  Result<size_t> n = decode_frame(docid, scratch, file != nullptr ? file->fd() : -1);
  if (!n.ok()) return read_error(docid, std::move(n).error());
  return std::string_view(scratch.data(), *n);
}

void Shard::release_content_pages() const {
  auto content = section(section::kContent);
  if (!content) return;
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(content->data()) + page - 1) & ~(page - 1);
  const uintptr_t to =
      (reinterpret_cast<uintptr_t>(content->data()) + content->size()) & ~(page - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

Error Shard::read_error(uint32_t docid, Error e) const {
  std::string what = "docid " + std::to_string(docid);
  if (auto m = doc(docid)) what = std::string(repo_name(m->repo_id).value_or("")) + ":" + m->path;
  Error error = std::move(e).context("reading " + what + " in " + path_);
  // A lookup that reads the document for a line or a snippet leaves it out when it cannot: the
  // damage is kept for the command to report (a docid past the end is the caller's fault).
  if (docid < doc_count_) note_damage(error);
  return error;
}

template <typename Out>
Result<size_t> Shard::decode_frame(uint32_t docid, Out& out, int fd) const {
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
  const uint8_t* const mapped = content->data() + off;
  const uint8_t* src = mapped;
  // Where the frame was copied into `out`: past any room the frame decodes into below (at most
  // the record's size, or 8 KiB), within what the buffer keeps. The buffer may move as it is
  // sized below (keeping its bytes), so the copy is found again by its place.
  std::optional<size_t> copied_at;
  if constexpr (std::is_same_v<Out, PageBuffer>) {
    const size_t at =
        (std::min<size_t>(std::max<size_t>(size_hint, 8192), size_t(1) << 24) + kCopyAlign - 1) &
        ~(kCopyAlign - 1);
    if (fd >= 0 && len > 0 && at + len <= PageBuffer::kKept && out.reserve(at + len) &&
        read_all(fd, out.data() + at, len, sections_[section::kContent].first + off)) {
      copied_at = at;
      src = reinterpret_cast<const uint8_t*>(out.data() + at);
    }
  } else {
    (void)fd;
  }

  ZSTD_DDict* ddict = nullptr;
  if (meta_.zstd_dict || dict_text_) {
    Decoder& dec = *decoder_;
    std::call_once(dec.once, [&] {
      // The open checked the base64 text, so it decodes.
      const size_t most = meta_.zstd_dict ? meta_.zstd_dict->size() : dict_text_->size() / 4 * 3;
      auto* bytes = static_cast<char*>(dec.memory.take(most));
      std::optional<size_t> n;
      if (bytes && meta_.zstd_dict) {
        std::memcpy(bytes, meta_.zstd_dict->data(), most);
        n = most;
      } else if (bytes) {
        Result<size_t> decoded = b64_decode_into(*dict_text_, bytes);
        if (decoded.ok()) n = *decoded;
      }
      if (n) {
        dec.ddict = ZSTD_createDDict_advanced(bytes, *n, ZSTD_dlm_byRef, ZSTD_dct_auto,
                                              custom_mem(dec.memory));
      }
      dec.failed = dec.ddict == nullptr;
      dec.built = true;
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
  // The buffer only grows: a caller that reuses it clears and allocates it once, not per frame.
  // What it held is not kept when it grows: the frame is decoded from its start. The decoder is
  // given the frame's own room, not the whole buffer: zstd words a damaged frame's failure by the
  // room it gets, and that must not depend on what the thread decoded before.
  size_t room = std::max<size_t>(cap, 1);
  if (!back_frame_buffer(out) || (out.size() < room && !grow_frame_buffer(out, room)))
    return Error("cannot allocate " + std::to_string(cap) + " bytes to decode a frame into");
  if constexpr (std::is_same_v<Out, PageBuffer>) {
    if (copied_at) src = reinterpret_cast<const uint8_t*>(out.data() + *copied_at);
  }
  if (cap == fcs) {
    // The frame states its size: decode in one call, which skips the streaming window copies.
    size_t n = ZSTD_decompressDCtx(dctx, out.data(), room, src, len);
    if (!ZSTD_isError(n)) return n;
    // Damaged frames take the streaming path below, which names what is wrong.
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  }
  // From the mapping: the room grows over a copy in the buffer.
  ZSTD_inBuffer in{mapped, len, 0};
  ZSTD_outBuffer ob{out.data(), room, 0};
  for (;;) {
    size_t ret = ZSTD_decompressStream(dctx, &ob, &in);
    if (ZSTD_isError(ret)) return Error::invalid_data(ZSTD_getErrorName(ret));
    if (ret == 0) break;  // frame complete
    if (ob.pos == ob.size) {
      if (room >= kMaxContent) return invalid("shard: content larger than 4 GiB");
      size_t grow = std::min<uint64_t>(kMaxContent, uint64_t(room) * 2);
      if (out.size() < grow && !extend_frame_buffer(out, grow))
        return Error("cannot allocate " + std::to_string(grow) + " bytes to decode a frame into");
      room = grow;
      ob.dst = out.data();
      ob.size = room;
      continue;
    }
    if (in.pos == in.size) return Error::invalid_data("incomplete frame");
  }
  return ob.pos;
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

std::optional<std::string> Shard::cstr_in_strings(uint32_t offset) const {
  const uint64_t end = sections_[section::kStrings].first + sections_[section::kStrings].second;
  uint64_t start = strings_base_ + offset;
  if (start >= end) return std::nullopt;
  const char* b = reinterpret_cast<const char*>(data_ + start);
  const void* z = std::memchr(b, 0, size_t(end - start));
  if (!z) return std::nullopt;
  return utf8::lossy(std::string_view(b, size_t(static_cast<const char*>(z) - b)));
}

namespace {

// The bytes of one section that map lookups read, copied through the file in blocks into the
// thread's page buffer: a block copied once serves every later node in it until the buffer's
// room runs out, when the copies start again from its beginning. A read that comes short (the
// file was cut) leaves the bytes to be read in the mapping, which reports it.
class SectionCopies : public FstByteSource {
 public:
  static constexpr uint64_t kBlock = 4096;
  static constexpr size_t kSlots = PageBuffer::kSmallest / kBlock;

  SectionCopies(int fd, uint64_t at, uint64_t size, PageBuffer& buffer)
      : fd_(fd),
        at_(at),
        size_(size),
        buffer_(buffer),
        slots_(std::min(kSlots, g_map_copy_blocks.load())) {
    blocks_.fill(kFree);
    index_.fill(kFree);
  }

  const uint8_t* copy_of(uint64_t lo, uint64_t hi) override {
    const uint64_t first = lo / kBlock, last = (hi - 1) / kBlock, n = last - first + 1;
    if (n > slots_) return nullptr;
    const size_t s = slot_of(first);
    bool held = s != kFree && s + n <= used_;
    for (uint64_t k = 1; held && k < n; ++k) held = blocks_[s + k] == first + k;
    if (held) return base() + s * kBlock + (lo - first * kBlock);
    if (used_ + n > slots_) forget();
    if (!buffer_.reserve(PageBuffer::kSmallest)) return nullptr;
    const uint64_t from = first * kBlock, to = std::min(size_, (last + 1) * kBlock);
    char* dst = buffer_.data() + used_ * kBlock;
    if (!read_all(fd_, dst, size_t(to - from), at_ + from)) {
      forget();
      return nullptr;
    }
    const size_t at = used_;
    for (uint64_t k = 0; k < n; ++k) remember(first + k, at + k);
    used_ += n;
    return base() + at * kBlock + (lo - from);
  }

 private:
  static constexpr size_t kFree = SIZE_MAX;
  static constexpr size_t kIndex = 4 * kSlots;  // open addressing, a quarter full at most

  const uint8_t* base() { return reinterpret_cast<const uint8_t*>(buffer_.data()); }
  size_t slot_of(uint64_t block) const {
    for (size_t k = block % kIndex;; k = (k + 1) % kIndex) {
      if (index_[k] == kFree) return kFree;
      if (blocks_[index_[k]] == block) return index_[k];
    }
  }
  void remember(uint64_t block, size_t slot) {
    blocks_[slot] = block;
    for (size_t k = block % kIndex;; k = (k + 1) % kIndex) {
      if (index_[k] == kFree || blocks_[index_[k]] == block) {
        index_[k] = slot;
        return;
      }
    }
  }
  void forget() {
    blocks_.fill(kFree);
    index_.fill(kFree);
    used_ = 0;
  }

  int fd_;
  uint64_t at_, size_;
  PageBuffer& buffer_;
  size_t slots_;  // slots in use at most
  size_t used_ = 0;
  std::array<uint64_t, kSlots> blocks_;  // the block each used slot holds
  std::array<size_t, kIndex> index_;     // slots by block
};

// The map whose `bytes` lie at `at` in the shard's file, its nodes read through `file` (into
// `copies`, which must outlive the map) when it has a descriptor, else in place.
Result<FstMap> open_map(ByteView bytes, uint64_t at, ShardDescriptor* file,
                        std::optional<SectionCopies>& copies) {
  if (file != nullptr && file->fd() >= 0)
    copies.emplace(file->fd(), at, bytes.size(), thread_page_buffer());
  return FstMap::open(bytes, copies ? &*copies : nullptr);
}

}  // namespace

std::optional<uint64_t> Shard::fst_get(uint32_t kind, std::string_view key,
                                       ShardDescriptor* file) const {
  auto bytes = section(kind);
  if (!bytes) return std::nullopt;
  std::optional<SectionCopies> copies;
  auto map = open_map(*bytes, sections_[kind].first, file, copies);
  Result<std::optional<uint64_t>> found =
      map.ok() ? map->find(key) : Result<std::optional<uint64_t>>(std::move(map).error());
  if (!found.ok()) {
    note_damage("section kind " + std::to_string(kind) + ": " + found.error().to_string());
    return std::nullopt;
  }
  return *found;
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

Status Shard::check_whole() const {
  static constexpr std::pair<uint32_t, const char*> kMaps[] = {
      {section::kGrams, "GRAMS"}, {section::kSymbols, "SYMBOLS"}, {section::kCalls, "CALLS"}};
  // Copies read through one descriptor, a slice at a time, cost far less than mapping each page.
  Fd fd;
  fd.fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd.fd >= 0 && !is_mapped_file(fd.fd)) {
    ::close(fd.fd);
    fd.fd = -1;
  }
  PageBuffer& buffer = thread_page_buffer();
  for (const auto& [kind, name] : kMaps) {
    auto bad = [&](const std::string& what) {
      return invalid("shard: " + std::string(name) + " map: " + what).context("reading " + path_);
    };
    auto bytes = section(kind);
    if (!bytes) return bad("missing");
    auto map = FstMap::open(*bytes);
    if (!map.ok()) return bad(map.error().message());
    if (map->version() < 3) continue;  // no checksum to check
    const uint64_t at = sections_[kind].first;
    const size_t body = bytes->size() - 4;
    uint32_t crc = 0;
    constexpr size_t kSlice = size_t(1) << 20;
    for (size_t done = 0; done < body;) {
      const size_t n = std::min(kSlice, body - done);
      std::optional<std::string_view> copy;
      if (fd.fd >= 0) copy = read_region(buffer, fd.fd, at + done, n);
      crc = crc32c_extend(crc, copy ? as_bytes(*copy) : bytes->subspan(done, n));
      done += n;
    }
    buffer.trim();
    if (crc32c_mask(crc) != load_u32_le(bytes->data() + body))
      return bad("sorted-key map checksum mismatch");
  }
  if (std::optional<Error> cut = cut_short_damage()) return std::move(*cut);
  return ok_status();
}

Result<std::vector<std::pair<std::string, uint64_t>>> Shard::fst_entries_checked(
    uint32_t kind) const {
  auto bytes = section(kind);
  if (!bytes) return invalid("shard: missing section kind " + std::to_string(kind));
  auto map = FstMap::open(*bytes);
  if (map.ok()) {
    Status crc = map->verify_checksum();
    if (crc.ok()) {
      auto entries = map->entries();
      if (entries.ok() && entries->size() == map->len()) return entries;
      if (entries.ok())
        map = invalid("sorted-key map lists fewer keys than it holds");
      else
        map = std::move(entries).error();
    } else {
      map = std::move(crc).error();
    }
  }
  return std::move(map).error().context("shard: section kind " + std::to_string(kind));
}

namespace {

// The list at `offset` of section `sec` (its first 4 bytes inside it), its length taken from
// the `got` bytes copied from there to `copy` (the last room() of `file`) when they hold it and
// from the mapping otherwise; a body that lies within the copy is kept by `file`.
std::optional<ByteView> list_at(ByteView sec, uint64_t offset, char* copy, size_t got,
                                ShardDescriptor* file) {
  const uint8_t* at = got >= 4 ? reinterpret_cast<const uint8_t*>(copy) : sec.data() + offset;
  uint32_t len = load_u32_le(at);
  if (!fits(offset + 4, len, sec.size())) return std::nullopt;
  if (got >= 4 && len <= got - 4) {
    file->keep(4 + size_t(len));
    return ByteView(reinterpret_cast<const uint8_t*>(copy) + 4, len);
  }
  return sec.subspan(size_t(offset + 4), len);
}

// The bytes one read of neighbouring lists' lengths spans at most (read_gram_lists): a read
// costs about as much as copying a few KiB, so lengths closer than this share one.
constexpr size_t kListSpan = 4096;
// The longest list body copied_list reads through the file: a longer one spans enough pages of
// the mapping that each of its faults maps many pages that are used.
constexpr size_t kListCopied = 32 * 1024;

}  // namespace

std::optional<ByteView> Shard::payload_list(uint32_t kind, uint64_t offset,
                                            ShardDescriptor* file) const {
  auto sec = section(kind);
  if (!sec || !fits(offset, 4, sec->size())) return std::nullopt;
  if (file != nullptr && file->fd() >= 0) {
    // One read costs the same for the length alone or with the short bodies most lists of a
    // selective trigram have; it stays within the section.
    const size_t want = size_t(std::min<uint64_t>(kListReadAhead, sec->size() - offset));
    char* copy = file->room(want);
    const size_t got = read_some(file->fd(), copy, want, sections_[kind].first + offset);
    return list_at(*sec, offset, copy, got, file);
  }
  return list_at(*sec, offset, nullptr, 0, nullptr);
}

std::optional<ByteView> Shard::gram_postings(std::string_view gram, ShardDescriptor* file) const {
  auto off = fst_get(section::kGrams, gram);
  if (!off) return std::nullopt;
  auto list = payload_list(section::kPostings, *off, file);
  if (!list) note_damage("posting list outside POSTINGS");
  return list;
}

void Shard::gram_postings_any_case(std::string_view gram, std::vector<ByteView>& out,
                                   ShardDescriptor* file) const {
  auto bytes = section(section::kGrams);
  if (!bytes) return;
  std::vector<uint64_t> offsets;
  auto map = FstMap::open(*bytes);
  Status found =
      map.ok() ? map->find_ascii_case_variants(gram, offsets) : Status(std::move(map).error());
  if (!found.ok()) {
    note_damage("section kind " + std::to_string(section::kGrams) + ": " +
                found.error().to_string());
  }
  // The offsets first, then the lists' length fields: independent reads that can overlap.
  for (uint64_t off : offsets) {
    auto list = payload_list(section::kPostings, off, file);
    if (!list) {
      note_damage("posting list outside POSTINGS");
      continue;
    }
    out.push_back(*list);
  }
}

ByteView Shard::copied_list(ByteView body, ShardDescriptor* file) const {
  auto sec = section(section::kPostings);
  if (!sec || body.empty() || body.size() > kListCopied || body.data() < sec->data() ||
      body.data() + body.size() > sec->data() + sec->size() || file == nullptr || file->fd() < 0)
    return body;
  const uint64_t at = sections_[section::kPostings].first + uint64_t(body.data() - sec->data());
  char* copy = file->kept_room(body.size());
  if (read_some(file->fd(), copy, body.size(), at) != body.size()) return body;
  return ByteView(reinterpret_cast<const uint8_t*>(copy), body.size());
}

GramLists Shard::find_grams(std::span<const std::string> grams, bool any_case,
                            ShardDescriptor* file) const {
  GramLists found;
  found.ends.reserve(grams.size());
  // A trigram has at most 8 ASCII case variants: room for all of them at once, rather than a
  // chain of ever larger copies.
  found.offsets.reserve(any_case ? 8 * grams.size() : grams.size());
  auto bytes = section(section::kGrams);
  if (!bytes) {
    found.ends.assign(grams.size(), 0);
    return found;
  }
  std::optional<SectionCopies> copies;
  auto map = open_map(*bytes, sections_[section::kGrams].first, file, copies);
  for (size_t i = 0; i < grams.size(); ++i) {
    Status walked = ok_status();
    if (!map.ok()) {
      walked = Status(map.error());
    } else if (any_case) {
      walked = map->find_ascii_case_variants(grams[i], found.offsets);
    } else if (Result<std::optional<uint64_t>> one = map->find(grams[i]); !one.ok()) {
      walked = std::move(one).error();
    } else if (*one) {
      found.offsets.push_back(**one);
    }
    found.ends.push_back(uint32_t(found.offsets.size()));
    if (!walked.ok()) {
      found.damage.emplace_back(
          i, "section kind " + std::to_string(section::kGrams) + ": " + walked.error().to_string());
    }
  }
  return found;
}

void Shard::read_gram_lists(GramLists& found, size_t count, ShardDescriptor* file) const {
  const size_t n = count < found.ends.size() ? found.begin(count) : found.offsets.size();
  found.lists.assign(found.offsets.size(), std::nullopt);
  auto sec = section(section::kPostings);
  if (!sec || n == 0) return;
  if (file == nullptr || file->fd() < 0) {
    for (size_t k = 0; k < n; ++k)
      found.lists[k] = payload_list(section::kPostings, found.offsets[k]);
    return;
  }
  // In file order, each length read with what payload_list would have read after it; lengths
  // whose reads lie within kListSpan of the first share one read.
  std::vector<uint32_t> order(n);
  for (size_t k = 0; k < n; ++k) order[k] = uint32_t(k);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return found.offsets[a] < found.offsets[b]; });
  char span[kListSpan];
  for (size_t first = 0; first < n;) {
    const uint64_t from = found.offsets[order[first]];
    if (!fits(from, 4, sec->size())) break;  // this and every later one lies outside
    size_t last = first + 1;
    uint64_t to = std::min<uint64_t>(from + kListReadAhead, sec->size());
    while (last < n && fits(found.offsets[order[last]], 4, sec->size())) {
      const uint64_t end =
          std::min<uint64_t>(found.offsets[order[last]] + kListReadAhead, sec->size());
      if (end - from > kListSpan) break;
      to = std::max(to, end);
      ++last;
    }
    const size_t got =
        read_some(file->fd(), span, size_t(to - from), sections_[section::kPostings].first + from);
    for (size_t j = first; j < last; ++j) {
      const uint64_t offset = found.offsets[order[j]];
      const size_t at = size_t(offset - from);
      const size_t want = size_t(std::min<uint64_t>(kListReadAhead, sec->size() - offset));
      const size_t have = got > at ? std::min(want, got - at) : 0;
      char* copy = file->room(want);
      std::memcpy(copy, span + at, have);
      found.lists[order[j]] = list_at(*sec, offset, copy, have, file);
    }
    first = last;
  }
}

void Shard::take_gram_lists(const GramLists& found, size_t i, std::vector<ByteView>& out) const {
  if (i >= found.ends.size()) return;
  for (const auto& [gram, what] : found.damage) {
    if (gram == i) note_damage(what);
  }
  for (size_t k = found.begin(i); k < found.ends[i]; ++k) {
    const std::optional<ByteView> list = k < found.lists.size() ? found.lists[k] : std::nullopt;
    if (!list) {
      note_damage("posting list outside POSTINGS");
      continue;
    }
    out.push_back(*list);
  }
}

void Shard::gram_doc_ids(std::string_view gram, std::vector<uint32_t>& out) const {
  auto list = gram_postings(gram);
  if (list) decode_doc_ids(*list, out);
}

void Shard::decode_doc_ids(ByteView list, std::vector<uint32_t>& out) const {
  const size_t before = out.size();
  Status st = decode_postings_checked(list, doc_count_, out);
  if (st.ok()) return;
  out.resize(before);
  note_damage("posting list: " + st.error().to_string());
}

std::vector<SymbolPosting> Shard::symbol_postings(std::string_view name,
                                                  ShardDescriptor* file) const {
  std::vector<SymbolPosting> out;
  auto off = fst_get(section::kSymbols, name, file);
  if (!off) return out;
  auto body = payload_list(section::kSymbolPostings, *off, file);
  bool whole = false;
  std::vector<SymPayloadEntry> entries;
  if (body) entries = decode_sym_payload(*body, &whole);
  if (!whole || entries.empty()) {
    note_damage("symbol list damaged");
    return out;
  }
  for (const auto& e : entries) {
    std::optional<std::string> container = cstr_in_strings(e.container_offset);
    if (e.docid >= doc_count_ || !container) {
      note_damage("symbol record out of bounds");
      return {};
    }
    out.push_back({e.docid, e.kind, e.line, std::move(*container)});
  }
  return out;
}

std::vector<CallPosting> Shard::call_postings(std::string_view callee) const {
  std::vector<CallPosting> out;
  auto off = fst_get(section::kCalls, callee);
  if (!off) return out;
  auto body = payload_list(section::kCallPostings, *off);
  bool whole = false;
  std::vector<CallPayloadEntry> entries;
  if (body) entries = decode_call_payload(*body, &whole);
  if (!whole || entries.empty()) {
    note_damage("call list damaged");
    return out;
  }
  for (const auto& e : entries) {
    std::optional<std::string> caller = cstr_in_strings(e.caller_offset);
    if (e.docid >= doc_count_ || !caller) {
      note_damage("call record out of bounds");
      return {};
    }
    out.push_back({e.docid, std::move(*caller), e.line});
  }
  return out;
}

namespace {

// read_varint with the one-byte form (nearly every delta and every zero count of a posting
// list) read in line; longer forms take the general reader.
inline std::optional<uint64_t> posting_varint(ByteView bytes, size_t& pos) {
  if (pos < bytes.size() && bytes[pos] < 0x80) return bytes[pos++];
  return codec::read_varint(bytes, pos);
}

}  // namespace

Status decode_postings_checked(ByteView list, uint64_t doc_count, std::vector<uint32_t>& out) {
  const size_t first = out.size();
  // Two bytes or more per entry: a delta and a count of extra values.
  out.reserve(first + list.size() / 2);
  size_t pos = 0;
  while (pos < list.size()) {
    if (list.size() - pos < 8) return invalid("posting block header cut short");
    uint32_t max_id = load_u32_le(list.data() + pos);
    uint32_t len = load_u32_le(list.data() + pos + 4);
    pos += 8;
    if (len == 0 || len > list.size() - pos) return invalid("posting block length out of range");
    ByteView body = list.subspan(pos, len);
    pos += len;
    size_t at = 0;
    uint32_t previous = 0;
    while (at < body.size()) {
      auto delta = posting_varint(body, at);
      auto extra = delta ? posting_varint(body, at) : std::nullopt;
      if (!extra || *delta > 0xffffffffu - previous) return invalid("posting entry damaged");
      for (uint64_t k = 0; k < *extra; ++k)
        if (!posting_varint(body, at)) return invalid("posting entry damaged");
      uint32_t docid = previous + uint32_t(*delta);
      if ((out.size() > first && docid <= out.back()) || docid >= doc_count)
        return invalid("posting docid " + std::to_string(docid) + " out of order or range");
      out.push_back(docid);
      previous = docid;
    }
    if (out.size() == first || out.back() != max_id)
      return invalid("posting block does not end at its stated docid");
  }
  if (out.size() == first) return invalid("empty posting list");
  return ok_status();
}

void Shard::note_damage(std::string what) const {
  note_damage(invalid("shard: " + std::move(what)).context("reading " + path_));
}

void Shard::note_damage(Error error) const {
  Damage& d = *damage_;
  std::lock_guard<std::mutex> lock(d.mu);
  if (d.error) return;
  d.error = std::move(error);
  d.damaged = true;
}

std::optional<Error> Shard::lookup_damage() const {
  // A file cut short while mapped comes first, whatever was recorded before: reads past its new
  // end gave zeros (mapping_guard.h), so nothing read from it since can be trusted.
  if (!decoder_) return std::nullopt;
  if (std::optional<Error> cut = cut_short_damage()) return cut;
  if (!damage_ || !damage_->damaged.load()) return std::nullopt;
  std::lock_guard<std::mutex> lock(damage_->mu);
  return damage_->error;
}

std::optional<Error> Shard::cut_short_damage() const {
  if (!decoder_) return std::nullopt;
  return cut_short(decoder_->guard, path_, size_);
}

Result<DocidBitmap> Shard::parse_tombstones_locked() const {
  auto sec = section(section::kTombstones);
  if (!sec) return invalid("shard: missing TOMBSTONES section");
  return read_tombstone_section(*sec);
}

Result<DocidBitmap> Shard::read_tombstones_now() const {
  Fd fd;
  fd.fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd.fd < 0) return Error::from_errno("opening " + path_, errno);
  FileLock lock(fd.fd, LOCK_SH);
  if (lock.error()) return Error::from_errno("locking " + path_, lock.error());
  return parse_tombstones_locked();
}

std::optional<Shard> Shard::share_if_unchanged() const {
  if (!decoder_ || !damage_ || lock_fd_ >= 0) return std::nullopt;
  Fd fd;
  fd.fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd.fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return std::nullopt;
  if (uint64_t(st.st_dev) != dev_ || uint64_t(st.st_ino) != ino_ || size_t(st.st_size) != size_ ||
      stat_ns(st.st_mtim) != mtime_ns_ || stat_ns(st.st_ctim) != ctime_ns_)
    return std::nullopt;
  if (cut_short_damage()) return std::nullopt;
  Result<DocidBitmap> tombstones = [&]() -> Result<DocidBitmap> {
    FileLock lock(fd.fd, LOCK_SH);
    if (lock.error()) return Error::from_errno("locking " + path_, lock.error());
    return parse_tombstones_locked();
  }();
  if (!tombstones.ok()) return std::nullopt;
  Shard s;
  s.path_ = path_;
  s.dev_ = dev_;
  s.ino_ = ino_;
  s.mtime_ns_ = mtime_ns_;
  s.ctime_ns_ = ctime_ns_;
  s.data_ = data_;
  s.size_ = size_;
  s.map_len_ = map_len_;
  std::copy(std::begin(sections_), std::end(sections_), s.sections_);
  std::copy(std::begin(present_), std::end(present_), s.present_);
  s.meta_ = meta_;
  s.dict_text_ = dict_text_;
  s.tombstones_ = std::move(*tombstones);
  s.doc_count_ = doc_count_;
  s.created_ = created_;
  s.identity_ = identity_;
  s.strings_base_ = strings_base_;
  s.decoder_ = decoder_;
  s.damage_ = std::make_unique<Damage>();
  return s;
}

Status Shard::lock_exclusive() {
  unlock_file();
  int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Error::from_errno("opening " + path_, errno);
  int rc;
  do rc = ::flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return Error::from_errno("locking " + path_, err);
  }
  lock_fd_ = fd;
  return ok_status();
}

void Shard::unlock_file() {
  if (lock_fd_ < 0) return;
  ::close(lock_fd_);  // closing the only descriptor of the open file releases its flock
  lock_fd_ = -1;
}

bool Shard::still_at_path() const {
  struct stat b;
  if (::stat(path_.c_str(), &b) != 0) return false;
  return uint64_t(b.st_dev) == dev_ && uint64_t(b.st_ino) == ino_;
}

bool Shard::is_mapped_file(int fd) const {
  struct stat st;
  return ::fstat(fd, &st) == 0 && uint64_t(st.st_dev) == dev_ && uint64_t(st.st_ino) == ino_ &&
         size_t(st.st_size) == size_;
}

ShardDescriptor::ShardDescriptor(ShardDescriptor&& o) noexcept
    : shard_(o.shard_),
      fd_(std::exchange(o.fd_, -1)),
      tried_(o.tried_),
      own_(std::move(o.own_)),
      shared_(o.shared_) {}

ShardDescriptor& ShardDescriptor::operator=(ShardDescriptor&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    shard_ = o.shard_;
    fd_ = std::exchange(o.fd_, -1);
    tried_ = o.tried_;
    own_ = std::move(o.own_);
    shared_ = o.shared_;
  }
  return *this;
}

ShardDescriptor::~ShardDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int ShardDescriptor::fd() {
  if (tried_) return fd_;
  tried_ = true;
  const int fd = ::open(shard_->path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!shard_->is_mapped_file(fd)) {
    ::close(fd);
    return -1;
  }
  fd_ = fd;
  return fd_;
}

namespace {

// pwrite of all of `bytes` at `at`.
bool write_all(int fd, std::string_view bytes, uint64_t at) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

Status Shard::delete_docs(std::span<const uint32_t> docids) {
  // The lock needs a descriptor of the file; one opened by path that names another file (a
  // merge replaced ours) fails the check below.
  Fd fd;
  fd.fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd.fd < 0 && errno != ENOENT) return Error::from_errno("opening " + path_, errno);
  std::optional<FileLock> lock;
  if (fd.fd >= 0) {
    lock.emplace(fd.fd, LOCK_EX);
    if (lock->error()) return Error::from_errno("locking " + path_, lock->error());
  }
  // A merge removes its inputs while holding their lock: a deletion that arrives later would
  // land in a file nobody reads any more, so refuse it and let the caller reopen.
  if (fd.fd < 0 || !still_at_path())
    return invalid("shard: " + path_ +
                   " is no longer in its folder (merged into another shard); reopen the set");
  // A refusal names the file, as the errors of open do.
  auto refuse = [&](std::string why) {
    return Error::invalid_data(std::move(why)).context("rewriting tombstones of " + path_);
  };
  auto sec = section(section::kTombstones);
  if (!present_[section::kTombstones]) return refuse("shard: missing TOMBSTONES section");

  // 1. What the file holds now (checked: a list that does not match its checksum is damage,
  // which is reported rather than written over), united with what this value knows.
  DocidBitmap next = tombstones_;
  TombChoice now;
  if (sec) {
    auto in_file = read_tombstone_section(*sec, &now);
    if (!in_file.ok()) return refuse("shard: bad tombstones: " + in_file.error().message());
    next.insert_all(*in_file);
  }
  // 2. The new docids.
  for (uint32_t d : docids) next.insert(d);
  if (int pause = g_rewrite_pause_us.load(); pause > 0) ::usleep(useconds_t(pause));
  // 3-5. Serialise; it must fit the section (65,536 bytes, or more in large shards).
  std::string ser = next.serialize();
  size_t room = sec ? std::max(sec->size(), kTombstonesMinSize) : kTombstonesMinSize;
  if (ser.size() > room) {
    if (room == kTombstonesMinSize)
      return refuse("shard: tombstone bitmap " + std::to_string(ser.size()) +
                    " bytes exceeds 64KiB section");
    return refuse("shard: tombstone bitmap " + std::to_string(ser.size()) + " bytes exceeds " +
                  std::to_string(room) + "-byte section");
  }
  if (!sec || sec->size() < kTombstonesMinSize)
    return refuse("shard: TOMBSTONES section smaller than 64KiB");

  // 6-7. In place, through the descriptor (the mapping is read-only; it shares the file's pages,
  // so it sees the new bytes at once). Each step leaves a section that reads whole, whatever a
  // crash cuts short (docs/shard_format.md).
  const uint64_t base = sections_[section::kTombstones].first;
  const uint64_t size = sec->size();
  auto fail = [&](const char* what) {
    return Error::from_errno(std::string(what) + " tombstones of " + path_, errno ? errno : EIO);
  };
  auto sync = [&]() -> Status {
    if (::fdatasync(fd.fd) != 0) return fail("syncing");
    return ok_status();
  };
  // The front: the list, then zeros up to `end`.
  auto write_front = [&](std::string_view list, uint64_t end) -> Status {
    std::string front(list);
    front.resize(size_t(end), '\0');
    if (g_tombstone_cut.load() == 3) front.resize(list.size() / 2);
    if (!write_all(fd.fd, front, base)) return fail("rewriting");
    if (g_tombstone_cut.load() == 3) return invalid("tombstone rewrite cut short for testing");
    return sync();
  };
  auto write_record = [&](int slot, const TombRecord& r) -> Status {
    if (!write_all(fd.fd, encode_tomb_record(r),
                   base + size - kTombRecordsSize + kTombRecordSize * uint64_t(slot)))
      return fail("rewriting");
    return ok_status();
  };
  std::optional<TombRecord> newest = now.record;
  int newest_slot = now.slot;
  // A rewrite cut short left its list only in the copy: put it at the front first and mark it
  // complete, so that the copy may be written over below.
  if (newest && newest->state == TombState::kPending) {
    const ByteView copy = sec->subspan(size_t(now.at), size_t(now.len));
    const std::string list(reinterpret_cast<const char*>(copy.data()), copy.size());
    KORVANE_TRY_STATUS(write_front(list, now.at));
    TombRecord done = *newest;
    done.state = TombState::kComplete;
    newest_slot = 1 - newest_slot;
    KORVANE_TRY_STATUS(write_record(newest_slot, done));
    newest = done;
  }
  if (tomb_copy_fits(ser.size(), size)) {
    // a. The copy and a pending record in the slot not holding the newest one, synced: from
    // here the new list reads whole from the copy, while the front still holds the old one.
    const uint64_t copy_at = tomb_copy_at(ser.size(), size);
    const int slot = newest_slot == 0 ? 1 : 0;
    TombRecord r{newest ? newest->gen + 1 : 1, TombState::kPending, uint32_t(ser.size()),
                 crc32c(as_bytes(ser))};
    if (!write_all(fd.fd, ser, base + copy_at)) return fail("rewriting");
    KORVANE_TRY_STATUS(write_record(slot, r));
    KORVANE_TRY_STATUS(sync());
    if (g_tombstone_cut.load() == 2) return invalid("tombstone rewrite cut short for testing");
    // b. The front, synced.
    KORVANE_TRY_STATUS(write_front(ser, copy_at));
    // c. Complete, in the other slot: lost or torn by a crash, the pending record stands and
    // names the same list.
    r.state = TombState::kComplete;
    KORVANE_TRY_STATUS(write_record(1 - slot, r));
  } else {
    // A list too long to keep a copy of (only in sections written before the check, or with
    // docids beyond the document count): the records go first, then the list, unchecked.
    std::string zeros(kTombRecordsSize, '\0');
    if (!write_all(fd.fd, zeros, base + size - kTombRecordsSize)) return fail("rewriting");
    KORVANE_TRY_STATUS(sync());
    KORVANE_TRY_STATUS(write_front(ser, size));
  }
  // 8.
  tombstones_ = std::move(next);
  hides_unwritten_ = false;
  return ok_status();
}

}  // namespace korvane::index
