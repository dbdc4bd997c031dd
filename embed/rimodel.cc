#include "embed/rimodel.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>

#include "core/file_util.h"
#include "core/utf8.h"
#include "embed/checksum_footer.h"
#include "index/crc32c.h"
#include "types/bytes.h"

namespace korvane::embed {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "components are read in place from the little-endian file");

constexpr size_t kRecordSize = 16;
// An entry whose components the held copy of single words' components lacks.
constexpr uint32_t kNotHeld = UINT32_MAX;
// Where that copy's components begin, after a u32 per entry.
constexpr size_t words_comps_off(uint32_t n_entries) {
  return (size_t(4) * n_entries + 7) & ~size_t(7);
}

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
  KORVANE_ASSIGN_OR_RETURN(
      const uint64_t sections,
      checked_mapped_sections_length(ByteView(s->data_, s->len_), path, "rindex model"));
  s->len_ = size_t(sections);
  const uint8_t* h = s->data_;
  // The seen mark ends the sections; the components end where it begins.
  if (s->len_ >= kRimodelHeaderSize + kSeenMarkSize &&
      std::memcmp(h + s->len_ - kSeenMarkSize, kSeenMarkTag.data(), kSeenMarkTag.size()) == 0) {
    s->seen_mark_ = load_u64_le(h + s->len_ - 8);
    s->len_ -= kSeenMarkSize;
  }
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
  const uint8_t* t = tables();
  const uint8_t* rec = t + entries_off_ + kRecordSize * size_t(i);
  return {reinterpret_cast<const char*>(t + blob_off_ + load_u32_le(rec)), load_u16_le(rec + 4)};
}

SnapshotEntry Snapshot::entry(uint32_t i) const {
  const uint8_t* rec = tables() + entries_off_ + kRecordSize * size_t(i);
  SnapshotEntry e;
  e.term = term_bytes(i);
  if (!utf8::is_valid(e.term)) {
    e.term = {};
    e.term_ok = false;
  }
  e.count = load_u32_le(rec + 8);
  // Aligned: the mapping starts on a page and comps_off is a multiple of 8.
  const Comp* comps = reinterpret_cast<const Comp*>(data_ + comps_off_) + load_u32_le(rec + 12);
  if (const uint8_t* words = held_words_.load(std::memory_order_acquire)) {
    const uint32_t at = reinterpret_cast<const uint32_t*>(words)[i];
    if (at != kNotHeld)
      comps = reinterpret_cast<const Comp*>(words + words_comps_off(n_entries_)) + at;
  }
  e.comps = {comps, load_u16_le(rec + 6)};
  return e;
}

std::optional<EntryView> Snapshot::get(std::string_view term) const {
  if (n_entries_ == 0) return std::nullopt;
  const uint32_t mask = n_slots_ - 1;
  uint32_t s = uint32_t(fnv1a64(term)) & mask;
  const uint8_t* slots = tables() + slots_off_;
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

bool Snapshot::hold_tables() const {
  std::lock_guard<std::mutex> lock(hold_mu_);
  if (held_.load(std::memory_order_relaxed) != nullptr) return true;
  // Everything a lookup reads outside the components lies below this (check() bounded it by the
  // file's length); in the files this program writes, the header and the three tables in order.
  const size_t end =
      size_t(std::max({slots_off_ + 4 * uint64_t(n_slots_),
                       entries_off_ + kRecordSize * uint64_t(n_entries_), comps_off_}));
  if (end == 0 || end > kMaxHeldTables) return false;
  // Past half a huge page, whole huge pages (a copy a little over a whole number of them would
  // otherwise be refused huge pages); below, a block of a shared one.
  const size_t room =
      end < kHugePageBytes / 2 ? end : (end + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  HugePageSlice copy(room);
  std::memcpy(copy.data(), data_, end);
  held_copy_ = std::move(copy);
  held_.store(held_copy_.data(), std::memory_order_release);
  return true;
}

namespace {

// Reads one byte of each page, in address order. Entering a page in the page tables is not the
// whole cost of its first read on a virtual machine whose hypervisor keeps page tables of its
// own for the guest's: there the first read of a page still stops for the hypervisor to enter
// it, some microseconds a page and a few hundred for the first page of each 2 MiB, which a
// question's few terms would otherwise pay one by one.
void read_pages(const uint8_t* from, size_t pages, size_t page) {
  uint8_t sum = 0;
  for (size_t k = 0; k < pages; ++k) sum ^= *static_cast<const volatile uint8_t*>(from + k * page);
  asm volatile("" : : "r"(sum));
}

}  // namespace

bool Snapshot::hold_word_components() const {
  std::lock_guard<std::mutex> lock(words_mu_);
  if (held_words_.load(std::memory_order_relaxed) != nullptr) return true;
  const auto is_word = [&](uint32_t i) {
    return term_bytes(i).find(' ') == std::string_view::npos;
  };
  uint64_t comps = 0;
  for (uint32_t i = 0; i < n_entries_; ++i) {
    if (is_word(i)) comps += load_u16_le(tables() + entries_off_ + kRecordSize * size_t(i) + 6);
  }
  const size_t room = words_comps_off(n_entries_) + sizeof(Comp) * comps;
  if (n_entries_ == 0 || room > kMaxHeldWordComponents) return false;
  // As for the tables: past half a huge page, whole huge pages.
  HugePageSlice copy(
      room < kHugePageBytes / 2 ? room : (room + kHugePageBytes - 1) & ~(kHugePageBytes - 1));
  uint32_t* index = reinterpret_cast<uint32_t*>(copy.data());
  uint8_t* to = copy.data() + words_comps_off(n_entries_);
  uint32_t at = 0;
  for (uint32_t i = 0; i < n_entries_; ++i) {
    const uint8_t* rec = tables() + entries_off_ + kRecordSize * size_t(i);
    const uint16_t n = load_u16_le(rec + 6);
    if (!is_word(i)) {
      index[i] = kNotHeld;
      continue;
    }
    index[i] = at;
    std::memcpy(to + sizeof(Comp) * size_t(at),
                data_ + comps_off_ + sizeof(Comp) * size_t(load_u32_le(rec + 12)),
                sizeof(Comp) * size_t(n));
    at += n;
  }
  held_words_copy_ = std::move(copy);
  held_words_.store(held_words_copy_.data(), std::memory_order_release);
  return true;
}

void Snapshot::map_components() const {
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t first = (uintptr_t(data_) + comps_off_) & ~(page - 1);
  const uintptr_t end = uintptr_t(data_) + len_;
  if (n_entries_ == 0 || first >= end) return;
  const size_t pages = (end - first + page - 1) / page;
  std::vector<unsigned char> resident(pages);
  if (::mincore(reinterpret_cast<void*>(first), end - first, resident.data()) != 0) return;
  size_t budget = kMappedComponents;
  // Runs of resident pages, each entered in one call.
  for (size_t i = 0; i < pages && budget > 0;) {
    if (!(resident[i] & 1)) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < pages && (resident[j] & 1) && (j - i) * page < budget) ++j;
    const size_t bytes = (j - i) * page;
    (void)::madvise(reinterpret_cast<void*>(first + i * page), bytes, MADV_POPULATE_READ);
    read_pages(reinterpret_cast<const uint8_t*>(first + i * page), j - i, page);
    budget -= std::min(budget, bytes);
    i = j;
  }
}

namespace {

// Where a file's sections go, from its entries' sizes; "term or context too long" when they do not
// fit the format.
struct Layout {
  uint32_t n = 0, n_slots = 16;
  uint64_t blob_len = 0, slots_off = 0, entries_off = 0, blob_off = 0, comps_off = 0;
};

Result<Layout> layout_of(std::span<const EntryRef> entries) {
  auto too_long = [] { return Error::invalid_input("term or context too long"); };
  if (entries.size() > (uint64_t(1) << 30)) return too_long();
  Layout l;
  l.n = uint32_t(entries.size());
  while (l.n_slots < 2 * uint64_t(l.n)) l.n_slots *= 2;
  uint64_t total_comps = 0;
  for (const EntryRef& e : entries) {
    if (e.term.size() > 65535 || e.comps.size() > 65535) return too_long();
    l.blob_len += e.term.size();
    total_comps += e.comps.size();
  }
  if (l.blob_len > UINT32_MAX || total_comps > UINT32_MAX) return too_long();
  l.slots_off = kRimodelHeaderSize;
  l.entries_off = l.slots_off + 4 * uint64_t(l.n_slots);
  l.blob_off = l.entries_off + kRecordSize * l.n;
  l.comps_off = l.blob_off + ((l.blob_len + 7) & ~uint64_t(7));
  return l;
}

// The file's bytes before its footer, handed to `sink(const void*, size_t)` in order, in pieces:
// the whole image is never held.
template <typename Sink>
Status encode_to(const Layout& l, uint32_t dim, uint64_t texts, std::span<const EntryRef> entries,
                 std::optional<uint64_t> seen_mark, Sink sink) {
  const uint32_t n = l.n, n_slots = l.n_slots;
  const uint64_t slots_off = l.slots_off, entries_off = l.entries_off, blob_off = l.blob_off,
                 comps_off = l.comps_off, blob_len = l.blob_len;
  std::string head(kRimodelHeaderSize, '\0');
  uint8_t* b = reinterpret_cast<uint8_t*>(head.data());
  std::memcpy(b, kRimodelMagic.data(), 8);
  store_u32_le(b + 8, dim);
  store_u32_le(b + 12, n);
  store_u64_le(b + 16, texts);
  store_u32_le(b + 24, n_slots);
  store_u64_le(b + 32, slots_off);
  store_u64_le(b + 40, entries_off);
  store_u64_le(b + 48, blob_off);
  store_u64_le(b + 56, comps_off);
  KORVANE_TRY_STATUS(sink(head.data(), head.size()));
  {
    const uint32_t mask = n_slots - 1;
    std::vector<uint32_t> slots(n_slots, 0);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t s = uint32_t(fnv1a64(entries[i].term)) & mask;
      while (slots[s] != 0) s = (s + 1) & mask;
      slots[s] = i + 1;
    }
    for (uint32_t& v : slots) store_u32_le(reinterpret_cast<uint8_t*>(&v), v);
    KORVANE_TRY_STATUS(sink(slots.data(), slots.size() * 4));
  }
  uint32_t term_off = 0, first_comp = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const EntryRef& e = entries[i];
    uint8_t rec[kRecordSize];
    store_u32_le(rec, term_off);
    store_u16_le(rec + 4, uint16_t(e.term.size()));
    store_u16_le(rec + 6, uint16_t(e.comps.size()));
    store_u32_le(rec + 8, e.count);
    store_u32_le(rec + 12, first_comp);
    KORVANE_TRY_STATUS(sink(rec, sizeof rec));
    term_off += uint32_t(e.term.size());
    first_comp += uint32_t(e.comps.size());
  }
  for (const EntryRef& e : entries) KORVANE_TRY_STATUS(sink(e.term.data(), e.term.size()));
  static const char kZeros[8] = {};
  KORVANE_TRY_STATUS(sink(kZeros, comps_off - blob_off - blob_len));
  std::string comps;
  for (const EntryRef& e : entries) {
    comps.resize(sizeof(Comp) * e.comps.size());
    uint8_t* c = reinterpret_cast<uint8_t*>(comps.data());
    for (const Comp& comp : e.comps) {
      uint32_t bits;
      std::memcpy(&bits, &comp.value, 4);
      store_u32_le(c, comp.dim);
      store_u32_le(c + 4, bits);
      c += 8;
    }
    KORVANE_TRY_STATUS(sink(comps.data(), comps.size()));
  }
  if (seen_mark) {
    std::string mark(kSeenMarkTag);
    put_u64_le(mark, *seen_mark);
    KORVANE_TRY_STATUS(sink(mark.data(), mark.size()));
  }
  return ok_status();
}

// "<path>.tmp.<pid>.<n>.<time>", the temporaries reap_temporaries knows.
std::string temporary_of(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  auto nanos = std::chrono::steady_clock::now().time_since_epoch().count();
  return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) +
         "." + std::to_string(nanos & 0xffffff);
}

Status write_all(int fd, const char* data, size_t len, const std::string& path) {
  while (len > 0) {
    ssize_t w = ::write(fd, data, len);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Error::from_errno("writing " + path, errno);
    data += w;
    len -= size_t(w);
  }
  return ok_status();
}

// Writes the file to the synced temporary `tmp`, through a buffer, with its checksum footer.
Status write_temporary(const std::string& tmp, const Layout& layout, uint32_t dim, uint64_t texts,
                       std::span<const EntryRef> entries, std::optional<uint64_t> seen_mark) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::from_errno("creating " + tmp, errno);
  std::string buf;
  uint32_t crc = 0;
  auto drain = [&]() -> Status {
    crc = korvane::index::crc32c_extend(crc, as_bytes(buf));
    Status st = write_all(fd, buf.data(), buf.size(), tmp);
    buf.clear();
    return st;
  };
  auto sink = [&](const void* data, size_t len) -> Status {
    buf.append(static_cast<const char*>(data), len);
    if (buf.size() >= (size_t(1) << 20)) return drain();
    return ok_status();
  };
  Status st = encode_to(layout, dim, texts, entries, seen_mark, sink);
  if (st.ok()) st = drain();
  if (st.ok()) {
    buf = checksum_footer(crc);
    st = write_all(fd, buf.data(), buf.size(), tmp);
  }
  if (st.ok() && ::fsync(fd) != 0) st = Error::from_errno("syncing " + tmp, errno);
  ::close(fd);
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

}  // namespace

Result<std::string> Snapshot::encode(uint32_t dim, uint64_t texts,
                                     std::span<const EntryRef> entries,
                                     std::optional<uint64_t> seen_mark) {
  KORVANE_ASSIGN_OR_RETURN(Layout layout, layout_of(entries));
  std::string out;
  KORVANE_TRY_STATUS(
      encode_to(layout, dim, texts, entries, seen_mark, [&](const void* data, size_t len) {
        out.append(static_cast<const char*>(data), len);
        return ok_status();
      }));
  append_checksum_footer(out);
  return out;
}

Result<SnapshotPtr> Snapshot::write(const std::string& path, uint32_t dim, uint64_t texts,
                                    std::span<const EntryRef> entries,
                                    std::optional<uint64_t> seen_mark) {
  KORVANE_ASSIGN_OR_RETURN(Layout layout, layout_of(entries));
  if (path.find('/') != std::string::npos) {
    std::string parent = parent_dir(path);
    Status made = create_private_dir(parent);
    if (!made.ok()) return std::move(made).error().context("creating " + parent);
  }
  // Written straight to the temporary (the file can be larger than the model's memory), which is
  // mapped before the rename: the caller holds exactly what it wrote even when another process
  // replaces `path` right after.
  const std::string tmp = temporary_of(path);
  KORVANE_TRY_STATUS(write_temporary(tmp, layout, dim, texts, entries, seen_mark));
  Result<SnapshotPtr> written = Snapshot::open(tmp);
  if (!written.ok()) {
    ::unlink(tmp.c_str());
    return std::move(written).error();
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::from_errno("renaming " + tmp + " to " + path, e);
  }
  // A failed folder sync leaves the renamed file ours.
  (void)fsync_dir(parent_dir(path));
  reap_parked(path);
  return std::move(*written);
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
