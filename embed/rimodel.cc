#include "embed/rimodel.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "core/file_util.h"
#include "core/utf8.h"
#include "embed/checksum_footer.h"
#include "types/bytes.h"

namespace korvane::embed {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "components are read in place from the little-endian file");

constexpr size_t kRecordSize = 16;

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, int64_t(st.st_mtim.tv_sec),
                      int64_t(st.st_mtim.tv_nsec)};
}

std::string file_name_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Calls `fn(name)` for every entry of the folder holding `path`.
template <typename Fn>
void for_each_sibling(const std::string& path, Fn fn) {
  DIR* d = ::opendir(parent_dir(path).c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) fn(std::string_view(e->d_name));
  ::closedir(d);
}

}  // namespace

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

bool is_snapshot(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  return got == sizeof buf && std::string_view(buf, 8) == kRimodelMagic;
}

Snapshot::~Snapshot() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), map_len_);
}

Result<SnapshotPtr> Snapshot::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno("open " + path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Error::from_errno("map " + path, e);
  }
  std::shared_ptr<Snapshot> s(new Snapshot());
  s->len_ = size_t(st.st_size);
  s->map_len_ = s->len_ == 0 ? 1 : s->len_;
  s->identity_ = identity_of(st);
  void* p = ::mmap(nullptr, s->map_len_, PROT_READ, MAP_SHARED, fd, 0);
  int e = errno;
  ::close(fd);
  if (p == MAP_FAILED) return Error::from_errno("map " + path, e);
  s->data_ = static_cast<const uint8_t*>(p);
  if (s->len_ < kRimodelHeaderSize ||
      std::memcmp(s->data_, kRimodelMagic.data(), kRimodelMagic.size()) != 0) {
    return Error::invalid_data(path + ": not a flat rindex model");
  }
  // A damaged model would change every query's vector without a sign: its checksum footer is
  // checked first, and the sections end where the footer begins.
  KORVANE_ASSIGN_OR_RETURN(const uint64_t sections,
                           checked_sections_length(ByteView(s->data_, s->len_), path, "rindex model"));
  s->len_ = size_t(sections);
  const uint8_t* h = s->data_;
  s->dim_ = load_u32_le(h + 8);
  s->n_entries_ = load_u32_le(h + 12);
  s->texts_ = load_u64_le(h + 16);
  s->n_slots_ = load_u32_le(h + 24);
  s->slots_off_ = load_u64_le(h + 32);
  s->entries_off_ = load_u64_le(h + 40);
  s->blob_off_ = load_u64_le(h + 48);
  s->comps_off_ = load_u64_le(h + 56);
  KORVANE_TRY_STATUS(s->check(path));
  return SnapshotPtr(std::move(s));
}

Status Snapshot::check(const std::string& path) const {
  auto corrupt = [&] { return Error::invalid_data(path + ": corrupt rindex model file"); };
  auto within = [&](uint64_t off, uint64_t size) {
    uint64_t end;
    return !__builtin_add_overflow(off, size, &end) && end <= len_;
  };
  if (!within(slots_off_, 4 * uint64_t(n_slots_)) ||
      !within(entries_off_, kRecordSize * uint64_t(n_entries_)) || blob_off_ > len_ ||
      comps_off_ > len_ || comps_off_ % 8 != 0 || slots_off_ % 4 != 0) {
    return corrupt();
  }
  if (n_entries_ == 0) return ok_status();
  if (n_slots_ == 0 || (n_slots_ & (n_slots_ - 1)) != 0 || blob_off_ > comps_off_) return corrupt();
  // One pass over slots and records, so that lookups and walks never leave the mapping.
  const uint8_t* slots = data_ + slots_off_;
  for (uint32_t s = 0; s < n_slots_; ++s) {
    if (load_u32_le(slots + 4 * size_t(s)) > n_entries_) return corrupt();
  }
  const uint64_t blob_len = comps_off_ - blob_off_;
  const uint64_t total_comps = (len_ - comps_off_) / sizeof(Comp);
  const uint8_t* rec = data_ + entries_off_;
  for (uint32_t i = 0; i < n_entries_; ++i, rec += kRecordSize) {
    uint64_t term_end = uint64_t(load_u32_le(rec)) + load_u16_le(rec + 4);
    uint64_t comp_end = uint64_t(load_u32_le(rec + 12)) + load_u16_le(rec + 6);
    if (term_end > blob_len || comp_end > total_comps) return corrupt();
  }
  return ok_status();
}

std::string_view Snapshot::term_bytes(uint32_t i) const {
  const uint8_t* rec = data_ + entries_off_ + kRecordSize * size_t(i);
  return {reinterpret_cast<const char*>(data_ + blob_off_ + load_u32_le(rec)),
          load_u16_le(rec + 4)};
}

SnapshotEntry Snapshot::entry(uint32_t i) const {
  const uint8_t* rec = data_ + entries_off_ + kRecordSize * size_t(i);
  SnapshotEntry e;
  e.term = term_bytes(i);
  if (!utf8::is_valid(e.term)) {
    e.term = {};
    e.term_ok = false;
  }
  e.count = load_u32_le(rec + 8);
  // Aligned: the mapping starts on a page and comps_off is a multiple of 8.
  const Comp* comps = reinterpret_cast<const Comp*>(data_ + comps_off_) + load_u32_le(rec + 12);
  e.comps = {comps, load_u16_le(rec + 6)};
  return e;
}

std::optional<EntryView> Snapshot::get(std::string_view term) const {
  if (n_entries_ == 0) return std::nullopt;
  const uint32_t mask = n_slots_ - 1;
  uint32_t s = uint32_t(fnv1a64(term)) & mask;
  const uint8_t* slots = data_ + slots_off_;
  // Bounded by the slot count: a damaged file may have no empty slot.
  for (uint32_t probe = 0; probe < n_slots_; ++probe, s = (s + 1) & mask) {
    uint32_t v = load_u32_le(slots + 4 * size_t(s));
    if (v == 0) return std::nullopt;
    if (term_bytes(v - 1) == term) {
      SnapshotEntry e = entry(v - 1);
      return EntryView{e.count, e.comps};
    }
  }
  return std::nullopt;
}

Result<std::string> Snapshot::encode(uint32_t dim, uint64_t texts,
                                     std::span<const EntryRef> entries) {
  auto too_long = [] { return Error::invalid_input("term or context too long"); };
  if (entries.size() > (uint64_t(1) << 30)) return too_long();
  const uint32_t n = uint32_t(entries.size());
  uint32_t n_slots = 16;
  while (n_slots < 2 * uint64_t(n)) n_slots *= 2;
  uint64_t blob_len = 0, total_comps = 0;
  for (const EntryRef& e : entries) {
    if (e.term.size() > 65535 || e.comps.size() > 65535) return too_long();
    blob_len += e.term.size();
    total_comps += e.comps.size();
  }
  if (blob_len > UINT32_MAX || total_comps > UINT32_MAX) return too_long();
  const uint64_t slots_off = kRimodelHeaderSize;
  const uint64_t entries_off = slots_off + 4 * uint64_t(n_slots);
  const uint64_t blob_off = entries_off + kRecordSize * n;
  const uint64_t comps_off = blob_off + ((blob_len + 7) & ~uint64_t(7));
  std::string out(comps_off + sizeof(Comp) * total_comps, '\0');
  uint8_t* b = reinterpret_cast<uint8_t*>(out.data());
  std::memcpy(b, kRimodelMagic.data(), 8);
  store_u32_le(b + 8, dim);
  store_u32_le(b + 12, n);
  store_u64_le(b + 16, texts);
  store_u32_le(b + 24, n_slots);
  store_u64_le(b + 32, slots_off);
  store_u64_le(b + 40, entries_off);
  store_u64_le(b + 48, blob_off);
  store_u64_le(b + 56, comps_off);
  const uint32_t mask = n_slots - 1;
  uint32_t term_off = 0, first_comp = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const EntryRef& e = entries[i];
    uint32_t s = uint32_t(fnv1a64(e.term)) & mask;
    while (load_u32_le(b + slots_off + 4 * size_t(s)) != 0) s = (s + 1) & mask;
    store_u32_le(b + slots_off + 4 * size_t(s), i + 1);
    uint8_t* rec = b + entries_off + kRecordSize * size_t(i);
    store_u32_le(rec, term_off);
    store_u16_le(rec + 4, uint16_t(e.term.size()));
    store_u16_le(rec + 6, uint16_t(e.comps.size()));
    store_u32_le(rec + 8, e.count);
    store_u32_le(rec + 12, first_comp);
    std::memcpy(b + blob_off + term_off, e.term.data(), e.term.size());
    uint8_t* c = b + comps_off + sizeof(Comp) * size_t(first_comp);
    for (const Comp& comp : e.comps) {
      uint32_t bits;
      std::memcpy(&bits, &comp.value, 4);
      store_u32_le(c, comp.dim);
      store_u32_le(c + 4, bits);
      c += 8;
    }
    term_off += uint32_t(e.term.size());
    first_comp += uint32_t(e.comps.size());
  }
  append_checksum_footer(out);
  return out;
}

Result<SnapshotPtr> Snapshot::write(const std::string& path, uint32_t dim, uint64_t texts,
                                    std::span<const EntryRef> entries) {
  KORVANE_ASSIGN_OR_RETURN(std::string bytes, encode(dim, texts, entries));
  if (path.find('/') != std::string::npos) {
    std::string parent = parent_dir(path);
    Status made = create_private_dir(parent);
    if (!made.ok()) return std::move(made).error().context("creating " + parent);
  }
  SnapshotPtr written;
  Status st = atomic_write(path, bytes, [&](const std::string& tmp) -> Status {
    KORVANE_ASSIGN_OR_RETURN(written, Snapshot::open(tmp));
    return ok_status();
  });
  if (!st.ok()) {
    // The rename may have happened with only the folder sync failing: the file is ours.
    if (written && file_identity(path) == written->identity()) return written;
    return std::move(st).error();
  }
  reap_parked(path);
  return written;
}

void reap_parked(const std::string& path) {
  std::string name = file_name_of(path);
  if (name.empty() || !utf8::is_valid(name)) return;
  const std::string prefix = name + ".stale";
  const std::string dir = parent_dir(path);
  for_each_sibling(path, [&](std::string_view entry) {
    if (entry.starts_with(prefix)) ::unlink((dir + "/" + std::string(entry)).c_str());
  });
}

namespace {

// Whether ".<pid>.<more>", the end of a temporary's name after its prefix, names a process that is
// gone from this host.
bool writer_gone(std::string_view rest) {
  if (rest.size() < 3 || rest[0] != '.') return false;
  int64_t pid = 0;
  size_t i = 1;
  for (; i < rest.size() && i < 12 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    pid = pid * 10 + (rest[i] - '0');
  }
  if (i == 1 || i >= rest.size() || rest[i] != '.' || pid <= 1 || pid > INT32_MAX) return false;
  return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

void reap_temporaries(const std::string& path, int64_t max_age_sec) {
  std::string name = file_name_of(path);
  if (name.empty()) return;
  size_t dot = name.find_last_of('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string model_tmp = name + ".tmp";
  const std::string expand_tmp = stem + ".expand.json.tmp";
  const std::string dir = parent_dir(path);
  const int64_t now = int64_t(::time(nullptr));
  for_each_sibling(path, [&](std::string_view entry) {
    std::string_view rest;
    if (entry.starts_with(model_tmp)) {
      rest = entry.substr(model_tmp.size());
    } else if (entry.starts_with(expand_tmp)) {
      rest = entry.substr(expand_tmp.size());
    } else {
      return;
    }
    std::string full = dir + "/" + std::string(entry);
    struct stat st;
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (now - int64_t(st.st_mtim.tv_sec) > max_age_sec || writer_gone(rest))) {
      ::unlink(full.c_str());
    }
  });
}

}  // namespace korvane::embed
