/*
 * Encodes an ExtractedArtifact as a little-endian payload (Writer) and back (Reader), wraps it in
 * a magic prefix and one checksummed zstd frame, and stores it as one file per BlobId. put writes
 * encode_entry's output to a temporary file and renames it over the entry. get runs decode_entry,
 * then compares the stamped extraction version. Compression and decompression contexts are reused
 * per thread. Damage, an unknown code or another version all end as nothing rather than as an
 * error.
 */
#include "ingest/cas.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/file_util.h"
#include "core/log.h"
#include "core/utf8.h"

namespace korvane::ingest::cas {
namespace {

constexpr char kMagic[4] = {'C', 'A', 'S', '2'};
constexpr int kLevel = 3;

// Upper bounds on what a length prefix may reserve before the elements are actually read: 1 MiB
// worth of each kind of element, so a corrupt count ends in a miss, not a huge allocation.
constexpr uint64_t kMaxReserveGrams = 43690;
constexpr uint64_t kMaxReserveSymbols = 16384;
constexpr uint64_t kMaxReserveCalls = 18724;
constexpr uint64_t kMaxReserveBytes = 1 << 20;

// Numbers put's temporary files within this process; together with the process id it keeps
// concurrent puts from sharing one temporary file.
std::atomic<uint64_t> g_tmp_counter{0};

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Writes into a buffer already sized by serialized_size and checks no bounds, so the size formula
// and the write order must stay in step.
class Writer {
 public:
  explicit Writer(char* p) : p_(p) {}
  void u32(uint32_t v) {
    store_u32_le(reinterpret_cast<uint8_t*>(p_), v);
    p_ += 4;
  }
  void u64(uint64_t v) {
    store_u64_le(reinterpret_cast<uint8_t*>(p_), v);
    p_ += 8;
  }
  void bytes(std::string_view s) {
    u64(s.size());
    if (!s.empty()) std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  char* pos() const { return p_; }

 private:
  char* p_;
};

// Each read checks the bytes left before it advances, so pos_ never passes the end and b_.size() -
// pos_ cannot wrap; a false return makes the caller give up on the whole payload.
class Reader {
 public:
  explicit Reader(ByteView b) : b_(b) {}
  bool u32(uint32_t& v) {
    if (b_.size() - pos_ < 4) return false;
    v = load_u32_le(b_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool u64(uint64_t& v) {
    if (b_.size() - pos_ < 8) return false;
    v = load_u64_le(b_.data() + pos_);
    pos_ += 8;
    return true;
  }
  // A length-prefixed byte string that must be valid UTF-8.
  bool text(std::string& out) {
    uint64_t n;
    // The length is compared as a u64 against what is left, before any narrowing to size_t, so a
    // huge count fails instead of being cut down.
    if (!u64(n) || n > b_.size() - pos_) return false;
    out.assign(reinterpret_cast<const char*>(b_.data() + pos_), size_t(n));
    pos_ += size_t(n);
    return utf8::is_valid(out);
  }
  // A length-prefixed gram: three bytes.
  bool gram(Gram& g) {
    uint64_t n;
    if (!u64(n) || n != 3 || b_.size() - pos_ < 3) return false;
    g = make_gram(b_.data() + pos_);
    pos_ += 3;
    return true;
  }

 private:
  ByteView b_;
  size_t pos_ = 0;
};

struct CctxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DctxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// One context per thread, created on first use and freed when the thread exits; a failed creation
// yields null, which the callers check.
ZSTD_CCtx* thread_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CctxDeleter> ctx(ZSTD_createCCtx());
  return ctx.get();
}
ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DctxDeleter> ctx(ZSTD_createDCtx());
  return ctx.get();
}

// Decodes every zstd frame of `in` to its end; nothing on any error or a frame cut short.
std::optional<std::string> zstd_decode_all(ByteView in) {
  ZSTD_DCtx* d = thread_dctx();
  if (!d) return std::nullopt;
  ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
  std::string out;
  // The frame header's content size is a hint only: it is capped, and the output grows as
  // decoding actually produces bytes.
  unsigned long long hint = ZSTD_getFrameContentSize(in.data(), in.size());
  size_t reserve = ZSTD_DStreamOutSize();
  // The + 1 keeps the buffer non-empty for a hint of 0, so the doubling below always grows it; a
  // hint of 1000 reserves 1001 bytes, so an exact-size frame decodes without regrowing.
  if (hint != ZSTD_CONTENTSIZE_UNKNOWN && hint != ZSTD_CONTENTSIZE_ERROR)
    reserve = size_t(std::min<unsigned long long>(hint, 64ull << 20)) + 1;
  out.resize(reserve);
  size_t produced = 0;
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  size_t last = 0;
  while (ib.pos < ib.size) {
    if (produced == out.size()) out.resize(out.size() * 2);
    ZSTD_outBuffer ob{out.data() + produced, out.size() - produced, 0};
    last = ZSTD_decompressStream(d, &ob, &ib);
    if (ZSTD_isError(last)) return std::nullopt;
    produced += ob.pos;
  }
  // Flush what the decoder still holds for a frame whose input has all been consumed.
  while (last != 0) {
    if (produced == out.size()) out.resize(out.size() * 2);
    ZSTD_outBuffer ob{out.data() + produced, out.size() - produced, 0};
    last = ZSTD_decompressStream(d, &ob, &ib);
    if (ZSTD_isError(last)) return std::nullopt;
    produced += ob.pos;
    if (ob.pos == 0 && last != 0) return std::nullopt;  // the frame ends early
  }
  out.resize(produced);
  return out;
}

// Whether `in` is a sequence of complete zstd frames that each carry a content checksum (which
// the decoder then verifies). An entry written before checksums were added cannot be verified
// and is a miss: the next extraction of its content writes it again, with a checksum.
bool every_frame_checksummed(ByteView in) {
  if (in.empty()) return false;
  size_t pos = 0;
  while (pos < in.size()) {
    // A zstd frame starts with its magic number, then the frame header descriptor, whose bit 2
    // is the content checksum flag. Skippable frames (other magic numbers) are refused.
    if (in.size() - pos < 5 || load_u32_le(in.data() + pos) != ZSTD_MAGICNUMBER) return false;
    if ((in[pos + 4] & 0x04) == 0) return false;
    // A frame cut short gives an error here, so truncated entries are refused before any decoding;
    // the flag is checked per frame, so a second frame without a checksum fails too.
    size_t n = ZSTD_findFrameCompressedSize(in.data() + pos, in.size() - pos);
    if (ZSTD_isError(n) || n == 0) return false;
    pos += n;
  }
  return true;
}

}  // namespace

// Fixed part: 8 for the gram count, 8 and 8 for the symbol and call counts, then 12 for size, lang
// and version (written as 8 + 4). Each gram is an 8-byte length plus 3 bytes, each symbol 28 (two
// lengths, three u32s) plus its texts, each call 20 plus its texts. One gram, symbol "f" in "C"
// and call "g" from "f": 36 + 11 + 30 + 22 = 99.
size_t serialized_size(const ExtractedArtifact& a) {
  size_t n = 8 + a.grams.size() * (8 + 3) + 8 + 8 + 8 + 4;
  for (const SymbolRec& s : a.symbols) n += 28 + s.name.size() + s.container.size();
  for (const CallRec& c : a.calls) n += 20 + c.callee.size() + c.caller.size();
  return n;
}

std::string serialize_artifact(const ExtractedArtifact& a, uint32_t version) {
  std::string out(serialized_size(a), '\0');
  Writer w(out.data());
  w.u64(a.grams.size());
  for (Gram g : a.grams) {
    w.u64(3);
    char* p = w.pos();
    // The gram's low 24 bits go out high byte first: 0xff00ff becomes ff 00 ff.
    p[0] = char(uint8_t(g >> 16));
    p[1] = char(uint8_t(g >> 8));
    p[2] = char(uint8_t(g));
    // The Writer is rebuilt past the three raw bytes, since its own methods write only integers
    // and length-prefixed strings.
    w = Writer(p + 3);
  }
  w.u64(a.symbols.size());
  for (const SymbolRec& s : a.symbols) {
    w.bytes(s.name);
    w.u32(uint32_t(s.kind));
    w.u32(s.line);
    w.u32(s.col);
    w.bytes(s.container);
  }
  w.u64(a.calls.size());
  for (const CallRec& c : a.calls) {
    w.bytes(c.callee);
    w.bytes(c.caller);
    w.u32(c.line);
  }
  w.u32(a.size);
  w.u32(uint32_t(a.lang));
  w.u32(version);
  return out;
}

std::optional<ExtractedArtifact> deserialize_artifact(ByteView payload, uint32_t* version) {
  Reader r(payload);
  ExtractedArtifact a;
  uint64_t n;
  if (!r.u64(n)) return std::nullopt;
  // Reserving at most the cap and then growing by push_back keeps a corrupt count from allocating
  // before the data bears it out; a count beyond the bytes ends in a failed read.
  a.grams.reserve(size_t(std::min(n, kMaxReserveGrams)));
  for (uint64_t i = 0; i < n; ++i) {
    Gram g;
    if (!r.gram(g)) return std::nullopt;
    a.grams.push_back(g);
  }
  if (!r.u64(n)) return std::nullopt;
  a.symbols.reserve(size_t(std::min(n, kMaxReserveSymbols)));
  for (uint64_t i = 0; i < n; ++i) {
    SymbolRec s;
    uint32_t kind;
    if (!r.text(s.name) || !r.u32(kind) || !r.u32(s.line) || !r.u32(s.col) || !r.text(s.container))
      return std::nullopt;
    // Codes above 255 are refused before the narrowing cast, so 265 cannot pass as 9; lang is
    // guarded the same way below.
    auto k = kind <= 255 ? symbol_kind_from_code(uint8_t(kind)) : std::nullopt;
    if (!k) return std::nullopt;
    s.kind = *k;
    a.symbols.push_back(std::move(s));
  }
  if (!r.u64(n)) return std::nullopt;
  a.calls.reserve(size_t(std::min(n, kMaxReserveCalls)));
  for (uint64_t i = 0; i < n; ++i) {
    CallRec c;
    if (!r.text(c.callee) || !r.text(c.caller) || !r.u32(c.line)) return std::nullopt;
    a.calls.push_back(std::move(c));
  }
  uint32_t lang;
  if (!r.u32(a.size) || !r.u32(lang)) return std::nullopt;
  auto l = lang <= 0xffff ? lang_from_code(uint16_t(lang)) : std::nullopt;
  if (!l) return std::nullopt;
  a.lang = *l;
  uint32_t stamp = 0;
  // A payload that ends right after lang yields version 0, which Cas::get treats as a miss.
  if (!r.u32(stamp)) stamp = 0;  // written before entries carried a version
  if (version != nullptr) *version = stamp;
  return a;
}

Result<std::string> encode_entry(const ExtractedArtifact& artifact, uint32_t version) {
  std::string payload = serialize_artifact(artifact, version);
  std::string out(4 + ZSTD_compressBound(payload.size()), '\0');
  std::memcpy(out.data(), kMagic, 4);
  ZSTD_CCtx* c = thread_cctx();
  if (!c) return Error("zstd: cannot create a compression context", ErrorKind::kIo);
  // Resetting the parameters clears whatever an earlier use on this thread set, so the level and
  // checksum flag are set afresh on each call.
  ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, kLevel);
  // The frame carries a checksum of its content, so a damaged entry shows as a miss instead of
  // handing wrong grams, symbols or calls to a new shard.
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  size_t n = ZSTD_compress2(c, out.data() + 4, out.size() - 4, payload.data(), payload.size());
  if (ZSTD_isError(n)) return Error(std::string("zstd: ") + ZSTD_getErrorName(n), ErrorKind::kIo);
  out.resize(4 + n);
  return out;
}

std::optional<ExtractedArtifact> decode_entry(ByteView file, uint32_t* version) {
  if (file.size() < 4 || std::memcmp(file.data(), kMagic, 4) != 0) return std::nullopt;
  // The checksum test comes before decoding, so an entry without a checksum is refused even when
  // it would decode.
  if (!every_frame_checksummed(file.subspan(4))) return std::nullopt;
  auto payload = zstd_decode_all(file.subspan(4));
  if (!payload) return std::nullopt;
  return deserialize_artifact(as_bytes(*payload), version);
}

Result<Cas> Cas::open(const std::string& dir) {
  // Only this step can fail the open. The sweep below is best effort: an unreadable dir or a
  // failed removal is skipped, and only folders actually removed are counted.
  KORVANE_TRY_STATUS(create_private_dir(dir + "/v2").context("opening the extraction cache"));
  uint64_t removed = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::string> legacy;
    // Candidates are gathered first and removed after the listing is closed, so the folder does
    // not change under readdir; "v2" is never a candidate, since 'v' is not a hex digit.
    while (struct dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (std::strlen(name) != 2 || !is_lower_hex(name[0]) || !is_lower_hex(name[1])) continue;
      std::string path = dir + "/" + name;
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) legacy.push_back(path);
    }
    ::closedir(d);
    for (const std::string& path : legacy) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (!ec) ++removed;
    }
  }
  if (removed > 0)
    log::info("korvane_ingest::cas", "swept the legacy extraction cache",
              {{"dir", dir}, {"dirs", removed}});
  return Cas(dir);
}

std::string Cas::entry_path(const BlobId& id) const {
  std::string hex = id.hex();
  return dir_ + "/v2/" + hex.substr(0, 2) + "/" + hex.substr(2);
}

std::optional<ExtractedArtifact> Cas::get(const BlobId& id) const {
  auto bytes = read_file(entry_path(id));
  if (!bytes.ok()) return std::nullopt;
  // version starts at 0, so an entry that fails to decode also fails the version test, as does one
  // written without a version.
  uint32_t version = 0;
  std::optional<ExtractedArtifact> a = decode_entry(as_bytes(*bytes), &version);
  if (version != kExtractionVersion) return std::nullopt;
  return a;
}

Status Cas::put(const BlobId& id, const ExtractedArtifact& artifact) const {
  std::string path = entry_path(id);
  std::string parent = parent_dir(path);
  KORVANE_TRY_STATUS(create_private_dir(parent));
  KORVANE_ASSIGN_OR_RETURN(std::string entry, encode_entry(artifact));
  // The process id and a per-process counter make each temporary name distinct across threads and
  // processes, so concurrent puts of one id never write the same temporary file.
  uint64_t n = g_tmp_counter.fetch_add(1);
  std::string tmp = parent + "/.put-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::from_errno("creating " + tmp, errno);
  size_t off = 0;
  // write may store fewer bytes than asked or be interrupted; the loop goes on until every byte is
  // written.
  while (off < entry.size()) {
    ssize_t w = ::write(fd, entry.data() + off, entry.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error::from_errno("writing " + tmp, e);
    }
    off += size_t(w);
  }
  // close is checked because a write error may first be reported there; on every failure path the
  // temporary file is unlinked.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::from_errno("writing " + tmp, e);
  }
  // The temporary and the entry share a folder, so the rename replaces the entry in one step: a
  // reader sees the old whole entry or the new one, never a partial file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::from_errno("renaming " + tmp + " to " + path, e);
  }
  return ok_status();
}

Cas::Stats Cas::stats() const {
  Stats out;
  std::string v2 = dir_ + "/v2";
  // A missing v2 folder gives zero entries and zero bytes.
  DIR* top = ::opendir(v2.c_str());
  if (!top) return out;
  while (struct dirent* e = ::readdir(top)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string sub = v2 + "/" + e->d_name;
    struct stat st {};
    // Only folders directly under v2 are walked; files placed in v2 itself and anything nested
    // deeper are not counted.
    if (::stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    DIR* d = ::opendir(sub.c_str());
    if (!d) continue;
    while (struct dirent* f = ::readdir(d)) {
      std::string_view fname = f->d_name;
      if (fname.starts_with(".put-")) continue;
      std::string fpath = sub + "/" + f->d_name;
      struct stat fst {};
      if (::stat(fpath.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
      ++out.entries;
      struct stat lst {};
      if (::lstat(fpath.c_str(), &lst) == 0) out.bytes += uint64_t(lst.st_size);
    }
    ::closedir(d);
  }
  ::closedir(top);
  return out;
}

}  // namespace korvane::ingest::cas
