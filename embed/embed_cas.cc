#include "embed/embed_cas.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/file_util.h"
#include "core/log.h"
#include "embed/model_file_id.h"
#include "index/crc32c.h"
#include "types/bytes.h"

namespace korvane::embed {
namespace {

constexpr std::string_view kTarget = "korvane_embed::store";
constexpr size_t kPackHeader = 20;  // key, u32 count
// A record written with its checksum starts with the tag and the masked CRC-32C of the rest of
// the record (key, count, floats); the index offset, of the first float, then lies 28 bytes past
// its start. Readers that predate it find the key and count 20 bytes before the floats as ever.
constexpr char kCheckTag[4] = {'K', 'V', 'C', 'S'};
constexpr size_t kCheckPrefix = 8;  // tag, u32 masked CRC-32C
constexpr size_t kIdxRecord = 28;   // key, u64 offset, u32 count
constexpr size_t kSeenRecord = 16;  // key

using Key = EmbedCas::Key;

struct KeyHash {
  size_t operator()(const Key& k) const {
    uint64_t v;
    std::memcpy(&v, k.data(), sizeof v);  // the key is a hash already
    return size_t(v);
  }
};

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string errno_text(int e) { return std::strerror(e); }

// 0 on success, else the errno of the failing write.
int write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += size_t(n);
  }
  return 0;
}

// Exactly `len` bytes at `offset`; nothing on any error, an early end included.
std::optional<std::string> read_at(int fd, uint64_t offset, size_t len) {
  std::string out(len, '\0');
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, out.data() + done, len - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    done += size_t(n);
  }
  return out;
}

int open_append(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// Holds an exclusive flock on an open file for its lifetime.
class FileLockGuard {
 public:
  explicit FileLockGuard(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        err_ = errno;
        return;
      }
    }
    held_ = true;
  }
  ~FileLockGuard() {
    if (held_) ::flock(fd_, LOCK_UN);
  }
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;
  int error() const { return held_ ? 0 : err_; }

 private:
  int fd_;
  bool held_ = false;
  int err_ = 0;
};

// Cuts a torn record off the end of an append-only file of `record`-byte records, so that the
// next append starts on a record boundary. The caller holds the file's flock. 0 or an errno.
int align_end(int fd, size_t record, uint64_t* end) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  uint64_t size = uint64_t(st.st_size);
  uint64_t torn = size % record;
  if (torn != 0 && ::ftruncate(fd, off_t(size - torn)) != 0) return errno;
  if (end != nullptr) *end = size - torn;
  return 0;
}

// Appends whole records under the file's flock, after cutting off a torn tail. 0 or an errno.
int locked_append(int fd, size_t record, std::string_view data) {
  FileLockGuard lock(fd);
  if (lock.error() != 0) return lock.error();
  if (int e = align_end(fd, record, nullptr); e != 0) return e;
  return write_all(fd, data);
}

void append_key(std::string& out, const Key& key) {
  out.append(reinterpret_cast<const char*>(key.data()), key.size());
}

Key key_at(const uint8_t* p) {
  Key k;
  std::memcpy(k.data(), p, k.size());
  return k;
}

std::string hex(const Key& key) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : key) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The floats of a legacy file: u64 count, then that many f32; later bytes are ignored.
std::optional<std::vector<float>> read_legacy(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes || bytes->size() < 8) return std::nullopt;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes->data());
  uint64_t n = load_u64_le(p);
  if (n > (bytes->size() - 8) / 4) return std::nullopt;
  std::vector<float> out(n);
  for (uint64_t i = 0; i < n; ++i) out[i] = std::bit_cast<float>(load_u32_le(p + 8 + 4 * i));
  return out;
}

std::string_view extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

void walk_dir(const std::string& dir, uint64_t& entries, uint64_t& bytes,
              std::set<std::pair<dev_t, ino_t>>& visited) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    std::string path = join(dir, name);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (visited.insert({st.st_dev, st.st_ino}).second) walk_dir(path, entries, bytes, visited);
      continue;
    }
    if (extension(name) != "bin" || name == "pack.bin") continue;
    struct stat own {};
    entries += 1;
    if (::lstat(path.c_str(), &own) == 0) bytes += uint64_t(own.st_size);
  }
}

}  // namespace

struct EmbedCas::State {
  struct Entry {
    uint64_t offset = 0;  // of the first float: record start + 20
    uint32_t n = 0;
  };

  std::string dir;
  bool seen_only = false;
  std::mutex mu;
  bool loaded = false;

  // Seen-only mode.
  std::unordered_set<Key, KeyHash> seen;
  std::string seen_buf;  // records not yet written
  int seen_fd = -1;

  // Full-vector mode. A put waits in `pending` until written out; only then is its offset known
  // (the pack's real end under the flock) and the key moves to `index`.
  std::unordered_map<Key, Entry, KeyHash> index;
  std::vector<std::pair<Key, std::vector<float>>> pending;
  std::unordered_map<Key, size_t, KeyHash> pending_pos;
  size_t pending_bytes = 0;
  uint64_t pack_len = 0;
  int pack_fd = -1;
  int idx_fd = -1;
  int reader_fd = -1;

  ~State() {
    for (int fd : {seen_fd, pack_fd, idx_fd, reader_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::string file(std::string_view name) const { return join(dir, name); }

  void ensure_loaded() {
    if (loaded) return;
    loaded = true;
    if (seen_only) {
      load_seen();
    } else {
      load_full();
    }
  }

  void load_full() {
    struct stat st {};
    pack_len = ::stat(file("pack.bin").c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    auto idx = read_file(file("pack.idx"));
    if (!idx) return;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(idx->data());
    for (size_t at = 0; at + kIdxRecord <= idx->size(); at += kIdxRecord) {
      uint64_t offset = load_u64_le(p + at + 16);
      uint32_t n = load_u32_le(p + at + 24);
      // A record whose vector never fully reached the pack, or that points before any record's
      // floats, names nothing.
      if (offset < kPackHeader || offset > pack_len || uint64_t(n) * 4 > pack_len - offset) {
        continue;
      }
      index[key_at(p + at)] = Entry{offset, n};
    }
  }

  void load_seen() {
    if (auto s = read_file(file("seen.idx"))) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(s->data());
      for (size_t at = 0; at + kSeenRecord <= s->size(); at += kSeenRecord) {
        seen.insert(key_at(p + at));
      }
    }
    auto idx = read_file(file("pack.idx"));
    if (!idx) return;
    // A vector pack left by full-vector mode: keep its keys, drop its vectors.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(idx->data());
    std::string fresh;
    for (size_t at = 0; at + kIdxRecord <= idx->size(); at += kIdxRecord) {
      Key k = key_at(p + at);
      if (seen.insert(k).second) append_key(fresh, k);
    }
    if (!fresh.empty()) {
      int fd = open_append(file("seen.idx"));
      if (fd < 0) return;  // the pack stays; a later loading tries again
      int e = locked_append(fd, kSeenRecord, fresh);
      ::close(fd);
      if (e != 0) return;
    }
    ::unlink(file("pack.idx").c_str());
    ::unlink(file("pack.bin").c_str());
    log::info(kTarget,
              "embcas: migrated the vector pack to seen-only (hashes kept, vectors dropped)",
              {{"dir", dir}, {"hashes", seen.size()}});
  }

  bool make_dir() {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      log::warn(kTarget, "embcas: create_dir_all failed", {{"path", dir}, {"error", ec.message()}});
      return false;
    }
    return true;
  }

  void put_seen(const Key& key) {
    ensure_loaded();
    if (!seen.insert(key).second) return;
    if (seen_fd < 0) {
      if (!make_dir()) return;
      seen_fd = open_append(file("seen.idx"));
      if (seen_fd < 0) {
        log::warn(kTarget, "embcas: opening seen.idx failed",
                  {{"path", file("seen.idx")}, {"error", errno_text(errno)}});
        return;
      }
    }
    append_key(seen_buf, key);
    if (seen_buf.size() >= kSeenBuffer) write_seen();
  }

  void write_seen() {
    if (seen_buf.empty() || seen_fd < 0) return;
    int e = locked_append(seen_fd, kSeenRecord, seen_buf);
    seen_buf.clear();
    if (e != 0) {
      log::warn(kTarget, "embcas: put failed (seen.idx write)",
                {{"path", file("seen.idx")}, {"error", errno_text(e)}});
    }
  }

  void put_full(const Key& key, std::span<const float> vector) {
    ensure_loaded();
    if (index.contains(key) || pending_pos.contains(key)) return;
    if (vector.size() > UINT32_MAX) {
      log::warn(kTarget, "embcas: put failed (pack write)", {{"error", "vector too long"}});
      return;
    }
    if (pack_fd < 0) {
      if (!make_dir()) return;
      int pack = open_append(file("pack.bin"));
      int pack_err = pack < 0 ? errno : 0;
      int idx = open_append(file("pack.idx"));
      int idx_err = idx < 0 ? errno : 0;
      if (pack < 0 || idx < 0) {
        log::warn(kTarget, "embcas: opening pack failed",
                  {{"path", file(pack < 0 ? "pack.bin" : "pack.idx")},
                   {"error", errno_text(pack < 0 ? pack_err : idx_err)}});
        if (pack >= 0) ::close(pack);
        if (idx >= 0) ::close(idx);
        return;
      }
      pack_fd = pack;
      idx_fd = idx;
    }
    pending_pos[key] = pending.size();
    pending.emplace_back(key, std::vector<float>(vector.begin(), vector.end()));
    pending_bytes += kCheckPrefix + kPackHeader + 4 * vector.size();
    if (pending_bytes >= kPackBuffer) write_pending();
  }

  // Appends the waiting vectors: under the pack's flock their offsets come from the pack's real
  // end, whatever other processes or a torn earlier append left there, and the index records
  // follow on a record boundary of pack.idx (whose writers take the same lock).
  void write_pending() {
    if (pending.empty()) return;
    auto done = [this] {
      pending.clear();
      pending_pos.clear();
      pending_bytes = 0;
    };
    if (pack_fd < 0) {
      done();
      return;
    }
    FileLockGuard lock(pack_fd);
    auto fail = [&](int e) {
      log::warn(kTarget, "embcas: put failed (pack write)",
                {{"path", file("pack.bin")}, {"error", errno_text(e)}});
      done();
    };
    if (lock.error() != 0) return fail(lock.error());
    struct stat st {};
    if (::fstat(pack_fd, &st) != 0) return fail(errno);
    uint64_t end = uint64_t(st.st_size);
    std::string pack;
    pack.reserve(pending_bytes);
    std::string idx;
    idx.reserve(pending.size() * kIdxRecord);
    std::vector<Entry> entries;
    entries.reserve(pending.size());
    for (const auto& [key, vec] : pending) {
      const size_t start = pack.size();
      uint64_t offset = end + start + kCheckPrefix + kPackHeader;
      pack.append(kCheckTag, sizeof kCheckTag);
      put_u32_le(pack, 0);  // the checksum, once the record is in place
      append_key(pack, key);
      put_u32_le(pack, uint32_t(vec.size()));
      for (float f : vec) put_u32_le(pack, std::bit_cast<uint32_t>(f));
      const uint32_t crc = korvane::index::crc32c_mask(
          korvane::index::crc32c(as_bytes(std::string_view(pack).substr(start + kCheckPrefix))));
      store_u32_le(reinterpret_cast<uint8_t*>(pack.data() + start + 4), crc);
      append_key(idx, key);
      put_u64_le(idx, offset);
      put_u32_le(idx, uint32_t(vec.size()));
      entries.push_back(Entry{offset, uint32_t(vec.size())});
    }
    if (int e = write_all(pack_fd, pack); e != 0) return fail(e);
    if (int e = align_end(idx_fd, kIdxRecord, nullptr); e != 0) return fail(e);
    if (int e = write_all(idx_fd, idx); e != 0) return fail(e);
    for (size_t i = 0; i < pending.size(); ++i) index[pending[i].first] = entries[i];
    pack_len = std::max(pack_len, end + pack.size());
    done();
  }

  // The packed vector of an index entry, checked against the record that holds it: its key and
  // count, and its checksum when it was written with one (records written before checksums
  // have none and are read as they were).
  std::optional<std::vector<float>> read_packed(const Key& key, const Entry& e) {
    if (reader_fd < 0) {
      reader_fd = ::open(file("pack.bin").c_str(), O_RDONLY | O_CLOEXEC);
      if (reader_fd < 0) return std::nullopt;
    }
    const size_t prefix = e.offset >= kCheckPrefix + kPackHeader ? kCheckPrefix : 0;
    auto rec =
        read_at(reader_fd, e.offset - kPackHeader - prefix, prefix + kPackHeader + 4 * size_t(e.n));
    if (!rec) return std::nullopt;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(rec->data());
    if (prefix != 0 && std::memcmp(p, kCheckTag, sizeof kCheckTag) == 0) {
      const uint32_t want = load_u32_le(p + 4);
      const uint32_t got = korvane::index::crc32c_mask(
          korvane::index::crc32c(as_bytes(std::string_view(*rec).substr(kCheckPrefix))));
      if (want != got) return std::nullopt;
    }
    p += prefix;
    if (std::memcmp(p, key.data(), key.size()) != 0 || load_u32_le(p + 16) != e.n) {
      return std::nullopt;
    }
    std::vector<float> out(e.n);
    for (uint32_t i = 0; i < e.n; ++i) {
      out[i] = std::bit_cast<float>(load_u32_le(p + kPackHeader + 4 * size_t(i)));
    }
    return out;
  }
};

EmbedCas::EmbedCas(std::unique_ptr<State> state) : state_(std::move(state)) {}
EmbedCas::EmbedCas(EmbedCas&&) noexcept = default;
EmbedCas& EmbedCas::operator=(EmbedCas&& other) noexcept {
  if (this != &other) {
    if (state_) flush();
    state_ = std::move(other.state_);
  }
  return *this;
}
EmbedCas::~EmbedCas() {
  if (state_) flush();
}

EmbedCas EmbedCas::open_mode(const std::string& data_dir, std::string_view model_id,
                             bool seen_only) {
  auto s = std::make_unique<State>();
  s->dir = join(join(data_dir, "embcas"), model_file_id(model_id));
  s->seen_only = seen_only;
  return EmbedCas(std::move(s));
}

const std::string& EmbedCas::dir() const { return state_->dir; }
bool EmbedCas::seen_only() const { return state_->seen_only; }

std::optional<std::vector<float>> EmbedCas::get(const Key& key) {
  State& s = *state_;
  if (s.seen_only) return std::nullopt;
  {
    std::lock_guard lock(s.mu);
    s.ensure_loaded();
    if (s.pending_pos.contains(key)) s.write_pending();
    auto it = s.index.find(key);
    if (it != s.index.end()) {
      auto v = s.read_packed(key, it->second);
      // An entry that does not lead to its own record is forgotten, so that the next put of the
      // key stores the vector again (a later index record wins when loading).
      if (!v) s.index.erase(it);
      return v;
    }
  }
  return read_legacy(legacy_path(s.dir, key));
}

bool EmbedCas::contains(const Key& key) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.ensure_loaded();
    if (s.seen_only) return s.seen.contains(key);
    if (s.index.contains(key) || s.pending_pos.contains(key)) return true;
  }
  struct stat st {};
  return ::stat(legacy_path(s.dir, key).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void EmbedCas::put(const Key& key, std::span<const float> vector) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.seen_only) {
    s.put_seen(key);
  } else {
    s.put_full(key, vector);
  }
}

void EmbedCas::flush() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  s.write_seen();
  s.write_pending();
}

EmbedCas::Stats EmbedCas::stats() {
  State& s = *state_;
  Stats out;
  {
    std::lock_guard lock(s.mu);
    s.ensure_loaded();
    if (s.seen_only) {
      out.entries = s.seen.size();
      out.bytes = 16 * out.entries;
    } else {
      out.entries = s.index.size() + s.pending.size();
      for (const auto& [k, e] : s.index) out.bytes += 4 * uint64_t(e.n);
      for (const auto& [k, v] : s.pending) out.bytes += 4 * uint64_t(v.size());
    }
  }
  walk_legacy(s.dir, out.entries, out.bytes);
  return out;
}

void walk_legacy(const std::string& dir, uint64_t& entries, uint64_t& bytes) {
  std::set<std::pair<dev_t, ino_t>> visited;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) visited.insert({st.st_dev, st.st_ino});
  walk_dir(dir, entries, bytes, visited);
}

std::string legacy_path(const std::string& dir, const EmbedCas::Key& key) {
  std::string h = hex(key);
  return join(join(dir, h.substr(0, 2)), h.substr(2) + ".bin");
}

}  // namespace korvane::embed
