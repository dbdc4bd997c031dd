#include "embed/rimodel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "embed/checksum_footer.h"
#include "ingest/lock_testing.h"
#include "types/bytes.h"

namespace korvane::embed {
namespace {

namespace fs = std::filesystem;

void put_f32(std::string& out, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  put_u32_le(out, bits);
}

void put_header(std::string& out, uint32_t dim, uint32_t n, uint64_t texts, uint32_t n_slots,
                uint64_t entries_off, uint64_t blob_off, uint64_t comps_off) {
  out += "RIMDL003";
  put_u32_le(out, dim);
  put_u32_le(out, n);
  put_u64_le(out, texts);
  put_u32_le(out, n_slots);
  put_u32_le(out, 0);
  put_u64_le(out, 64);
  put_u64_le(out, entries_off);
  put_u64_le(out, blob_off);
  put_u64_le(out, comps_off);
}

// Owned entries and the views that Snapshot::write takes.
struct Owned {
  std::string term;
  uint32_t count = 0;
  std::vector<Comp> comps;
};
std::vector<EntryRef> refs(const std::vector<Owned>& es) {
  std::vector<EntryRef> out;
  for (const Owned& e : es) out.push_back({e.term, e.count, e.comps});
  return out;
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(Rimodel, EmptyModelIs128BytesAndTheFooter) {
  std::string want;
  put_header(want, 2048, 0, 7, 16, 128, 128, 128);
  want.append(64, '\0');
  append_checksum_footer(want);
  auto got = Snapshot::encode(2048, 7, {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, want);

  TempDir dir;
  std::string path = dir / "sem/m.rimodel";
  auto snap = Snapshot::write(path, 2048, 7, {});
  ASSERT_TRUE(snap.ok()) << snap.error().to_string();
  EXPECT_EQ(*read_file(path), want);
  EXPECT_EQ((*snap)->texts(), 7u);
  EXPECT_EQ((*snap)->n_entries(), 0u);
  EXPECT_FALSE((*snap)->get("").has_value());
  EXPECT_FALSE((*snap)->get("alpha").has_value());
}

// "abc" and "alpha" share slot 11 of 16; the second goes one slot further.
TEST(Rimodel, TwoTermFileBuiltByHand) {
  std::string want;
  put_header(want, 2048, 2, 3, 16, 128, 160, 168);
  for (int s = 0; s < 16; ++s) put_u32_le(want, s == 11 ? 1 : s == 12 ? 2 : 0);
  // records: term_off, term_len, n_comps, count, first_comp
  put_u32_le(want, 0), put_u16_le(want, 3), put_u16_le(want, 1), put_u32_le(want, 2),
      put_u32_le(want, 0);
  put_u32_le(want, 3), put_u16_le(want, 5), put_u16_le(want, 2), put_u32_le(want, 1),
      put_u32_le(want, 1);
  want += "abcalpha";
  put_u32_le(want, 5), put_f32(want, 1.5f);
  put_u32_le(want, 7), put_f32(want, 0.5f);
  put_u32_le(want, 2047), put_f32(want, -0.25f);
  ASSERT_EQ(want.size(), 192u);
  append_checksum_footer(want);

  std::vector<Owned> entries = {{"abc", 2, {{5, 1.5f}}}, {"alpha", 1, {{7, 0.5f}, {2047, -0.25f}}}};
  auto got = Snapshot::encode(2048, 3, refs(entries));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, want);

  TempDir dir;
  write_bytes(dir / "m.rimodel", want);
  auto snap = Snapshot::open(dir / "m.rimodel");
  ASSERT_TRUE(snap.ok()) << snap.error().to_string();
  auto abc = (*snap)->get("abc");
  ASSERT_TRUE(abc.has_value());
  EXPECT_EQ(abc->count, 2u);
  EXPECT_EQ(std::vector<Comp>(abc->comps.begin(), abc->comps.end()),
            (std::vector<Comp>{{5, 1.5f}}));
  auto alpha = (*snap)->get("alpha");
  ASSERT_TRUE(alpha.has_value());
  EXPECT_EQ(alpha->count, 1u);
  EXPECT_EQ(std::vector<Comp>(alpha->comps.begin(), alpha->comps.end()),
            (std::vector<Comp>{{7, 0.5f}, {2047, -0.25f}}));
  EXPECT_FALSE((*snap)->get("ab").has_value());
  SnapshotEntry e1 = (*snap)->entry(1);
  EXPECT_EQ(e1.term, "alpha");
  EXPECT_EQ(e1.comps.size(), 2u);
}

// The seen mark follows the last component: the file without it reads as before (no mark), and
// a reader that stops at the components reads the same terms from either.
TEST(Rimodel, SeenMarkFollowsTheComponents) {
  std::vector<Owned> entries = {{"abc", 2, {{5, 1.5f}}}, {"alpha", 1, {{7, 0.5f}, {2047, -0.25f}}}};
  const std::string plain = *Snapshot::encode(2048, 3, refs(entries));
  std::string want = plain.substr(0, plain.size() - kChecksumFooterLen) + "KVSEENMK";
  put_u64_le(want, 4800);
  append_checksum_footer(want);
  EXPECT_EQ(*Snapshot::encode(2048, 3, refs(entries), 4800), want);

  TempDir dir;
  struct Case {
    std::string_view name;
    std::string bytes;
    std::optional<uint64_t> mark;
  };
  const Case cases[] = {
      {"with a mark", want, 4800},
      {"without", plain, std::nullopt},
      {"empty model with a mark of 0", *Snapshot::encode(2048, 0, {}, 0), 0},
      {"empty model without", *Snapshot::encode(2048, 0, {}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / "m.rimodel", c.bytes);
    auto snap = Snapshot::open(dir / "m.rimodel");
    ASSERT_TRUE(snap.ok()) << snap.error().to_string();
    EXPECT_EQ((*snap)->seen_mark(), c.mark);
    if ((*snap)->n_entries() == 2) {
      auto alpha = (*snap)->get("alpha");
      ASSERT_TRUE(alpha.has_value());
      EXPECT_EQ(std::vector<Comp>(alpha->comps.begin(), alpha->comps.end()),
                (std::vector<Comp>{{7, 0.5f}, {2047, -0.25f}}));
    }
  }
  auto written = Snapshot::write(dir / "w.rimodel", 2048, 3, refs(entries), 4800);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ((*written)->seen_mark(), std::optional<uint64_t>(4800));
  EXPECT_EQ(*read_file(dir / "w.rimodel"), want);
}

TEST(Rimodel, SlotCountsCollisionsAndWrapping) {
  struct Case {
    size_t n;
    uint32_t slots;
  };
  for (Case c : {Case{0, 16}, Case{8, 16}, Case{9, 32}, Case{16, 32}, Case{17, 64}}) {
    std::vector<Owned> es;
    for (size_t i = 0; i < c.n; ++i) es.push_back({"t" + std::to_string(i), 1, {}});
    auto bytes = Snapshot::encode(2048, 0, refs(es));
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(load_u32_le(reinterpret_cast<const uint8_t*>(bytes->data()) + 24), c.slots) << c.n;
  }
  // Two terms hashing to the last slot: the second wraps to slot 0.
  std::vector<std::string> last;
  for (int i = 0; last.size() < 2; ++i) {
    std::string t = "w" + std::to_string(i);
    if ((fnv1a64(t) & 15) == 15) last.push_back(t);
  }
  std::vector<Owned> es = {{last[0], 1, {{1, 1.0f}}}, {last[1], 2, {{2, 2.0f}}}};
  TempDir dir;
  auto snap = Snapshot::write(dir / "m.rimodel", 2048, 0, refs(es));
  ASSERT_TRUE(snap.ok());
  std::string bytes = *read_file(dir / "m.rimodel");
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
  EXPECT_EQ(load_u32_le(b + 64 + 4 * 15), 1u);
  EXPECT_EQ(load_u32_le(b + 64), 2u);
  EXPECT_EQ((*snap)->get(last[0])->count, 1u);
  EXPECT_EQ((*snap)->get(last[1])->count, 2u);
}

TEST(Rimodel, IsSnapshot) {
  TempDir dir;
  write_bytes(dir / "short", "RIMDL00");
  write_bytes(dir / "legacy", std::string("\x00\x08\x00\x00", 4) + std::string(16, '\0'));
  write_bytes(dir / "magic", "RIMDL003");
  EXPECT_FALSE(is_snapshot(dir / "short"));
  EXPECT_FALSE(is_snapshot(dir / "legacy"));
  EXPECT_FALSE(is_snapshot(dir / "missing"));
  EXPECT_TRUE(is_snapshot(dir / "magic"));
}

TEST(Rimodel, OpenRejectsDamagedFiles) {
  const std::string written =
      *Snapshot::encode(2048, 1, refs({{"abc", 2, {{5, 1.5f}}}, {"alpha", 1, {{7, 0.5f}}}}));
  // The sections are checked as in a file written before the checksum footer.
  std::string good = written.substr(0, written.size() - kChecksumFooterLen);
  std::string flipped = written;
  flipped[181] ^= 0x40;  // the last component's value
  auto with = [&](size_t off, uint64_t v, int width) {
    std::string b = good;
    uint8_t* p = reinterpret_cast<uint8_t*>(b.data()) + off;
    if (width == 8) store_u64_le(p, v);
    if (width == 4) store_u32_le(p, uint32_t(v));
    if (width == 2) store_u16_le(p, uint16_t(v));
    return b;
  };
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view want;  // error suffix, empty when it opens
  };
  std::string all_slots_full = good;
  for (int s = 0; s < 16; ++s)
    store_u32_le(reinterpret_cast<uint8_t*>(all_slots_full.data()) + 64 + 4 * s, 1);
  const Case cases[] = {
      {"good", good, ""},
      {"with its footer", written, ""},
      {"changed value", flipped, "corrupt rindex model file (checksum mismatch)"},
      {"empty file", "", "not a flat rindex model"},
      {"short", good.substr(0, 63), "not a flat rindex model"},
      {"bad magic", "RIMDL002" + good.substr(8), "not a flat rindex model"},
      {"truncated", good.substr(0, good.size() - 9), "corrupt rindex model file"},
      {"comps beyond end", with(56, 1 << 20, 8), "corrupt rindex model file"},
      {"slots beyond end", with(24, 1u << 30, 4), "corrupt rindex model file"},
      {"slot count not a power of two", with(24, 12, 4), "corrupt rindex model file"},
      {"misaligned comps", with(56, good.size() - 4, 8), "corrupt rindex model file"},
      {"entries overflow", with(40, ~uint64_t(0) - 8, 8), "corrupt rindex model file"},
      {"slot names a missing entry", with(64 + 4 * 3, 3, 4), "corrupt rindex model file"},
      {"term outside the blob", with(128 + 4, 60000, 2), "corrupt rindex model file"},
      {"components outside", with(128 + 12, 1000, 4), "corrupt rindex model file"},
      {"all slots full", all_slots_full, ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "m.rimodel";
    write_bytes(path, c.bytes);
    auto snap = Snapshot::open(path);
    if (c.want.empty()) {
      ASSERT_TRUE(snap.ok()) << snap.error().to_string();
      EXPECT_FALSE((*snap)->get("zzz").has_value());  // bounded even without an empty slot
    } else {
      ASSERT_FALSE(snap.ok());
      EXPECT_EQ(snap.error().message(), path + ": " + std::string(c.want));
    }
  }
  auto missing = Snapshot::open(dir / "none.rimodel");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir / "none.rimodel");
}

TEST(Rimodel, WriteRejectsOversizedTerms) {
  TempDir dir;
  std::string path = dir / "m.rimodel";
  auto r = Snapshot::write(path, 2048, 0, refs({{std::string(65536, 'x'), 1, {}}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "term or context too long");
  EXPECT_FALSE(fs::exists(path));
  r = Snapshot::write(path, 2048, 0, refs({{"x", 1, std::vector<Comp>(65536)}}));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(dir / "m.rimodel"));
}

// A model larger than the write buffer and than a window of the checksum pass: the file holds
// the bytes of encode, reads back whole, and damage past the first window is found.
TEST(Rimodel, LargeFileIsWrittenAsEncodedAndCheckedWhole) {
  std::vector<Owned> es;
  for (int i = 0; i < 11000; ++i) {
    Owned e{"term" + std::to_string(i), uint32_t(i % 7 + 1), {}};
    for (uint32_t d = 0; d < 100; ++d) e.comps.push_back({d * 17 % 2048 + 0, float(i) + 0.5f});
    std::sort(e.comps.begin(), e.comps.end(),
              [](const Comp& a, const Comp& b) { return a.dim < b.dim; });
    es.push_back(std::move(e));
  }
  std::sort(es.begin(), es.end(), [](const Owned& a, const Owned& b) { return a.term < b.term; });
  const std::string want = *Snapshot::encode(2048, 42, refs(es));
  ASSERT_GT(want.size(), (size_t(8) << 20) + 4096);
  TempDir dir;
  const std::string path = dir / "sem/m.rimodel";
  auto written = Snapshot::write(path, 2048, 42, refs(es));
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  EXPECT_EQ(*read_file(path), want);
  for (const Owned& e : es) {
    auto got = (*written)->get(e.term);
    ASSERT_TRUE(got.has_value()) << e.term;
    EXPECT_EQ(got->count, e.count);
    ASSERT_TRUE(std::equal(got->comps.begin(), got->comps.end(), e.comps.begin(), e.comps.end()));
  }
  std::string damaged = want;
  damaged[want.size() - 100] ^= 0x01;
  write_bytes(path, damaged);
  auto opened = Snapshot::open(path);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), path + ": corrupt rindex model file (checksum mismatch)");
}

// Every lookup of a term, present or not, and every entry read by index, as one snapshot
// answered them from its file.
struct Answers {
  std::vector<std::optional<std::pair<uint32_t, const Comp*>>> got;
  std::vector<size_t> comp_counts;
  std::vector<std::string> terms;
  friend bool operator==(const Answers&, const Answers&) = default;
};
Answers answers_of(const Snapshot& s, const std::vector<std::string>& asked) {
  Answers a;
  for (const std::string& t : asked) {
    std::optional<EntryView> v = s.get(t);
    a.got.push_back(v ? std::optional(std::pair(v->count, v->comps.data())) : std::nullopt);
    a.comp_counts.push_back(v ? v->comps.size() : 0);
  }
  for (uint32_t i = 0; i < s.n_entries(); ++i) {
    SnapshotEntry e = s.entry(i);
    a.terms.push_back(std::string(e.term) + (e.term_ok ? "" : "!") + "/" + std::to_string(e.count) +
                      "/" + std::to_string(e.comps.size()));
  }
  return a;
}

TEST(Rimodel, HeldTablesAnswerEveryLookupAsTheFile) {
  // A few terms (their tables share a block of a huge page), and enough for tables past half a
  // huge page (whole huge pages of their own); terms of many lengths, hashes colliding in the
  // slot table, an empty term, bytes that are not UTF-8, and terms the file lacks.
  for (size_t n : {size_t(300), size_t(70000)}) {
    std::vector<Owned> es;
    for (size_t i = 0; i < n; ++i) {
      std::string term = "t" + std::to_string(i) + std::string(i % 23, char('a' + i % 26));
      std::vector<Comp> comps;
      for (uint32_t c = 0; c < i % 5; ++c)
        comps.push_back({uint32_t(i * 7 + c) % 2048, float(c) + 0.5f});
      es.push_back({std::move(term), uint32_t(i + 1), std::move(comps)});
    }
    es.push_back({"", 9, {{3, 1.0f}}});
    es.push_back({"\xff\xfe", 4, {}});
    std::sort(es.begin(), es.end(), [](const Owned& a, const Owned& b) { return a.term < b.term; });
    TempDir dir;
    auto written = Snapshot::write(dir / "m.rimodel", 2048, 5, refs(es));
    ASSERT_TRUE(written.ok());
    auto snap = Snapshot::open(dir / "m.rimodel");
    ASSERT_TRUE(snap.ok());
    std::vector<std::string> asked;
    for (const Owned& e : es) asked.push_back(e.term);
    for (size_t i = 0; i < 500; ++i) asked.push_back("absent" + std::to_string(i));
    const Answers from_file = answers_of(**snap, asked);
    EXPECT_FALSE((*snap)->tables_held());
    // Readers on other threads while the tables are copied and the reads switch to the copy.
    std::atomic<bool> done{false};
    std::atomic<size_t> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&] {
        do {
          for (size_t i = 0; i < asked.size(); i += 97) {
            std::optional<EntryView> v = (*snap)->get(asked[i]);
            auto want = from_file.got[i];
            if (v.has_value() != want.has_value() || (v && v->comps.data() != want->second))
              ++wrong;
          }
        } while (!done.load());
      });
    }
    ASSERT_TRUE((*snap)->hold_tables());
    ASSERT_TRUE((*snap)->hold_tables());  // once is enough; again changes nothing
    done.store(true);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0u) << n;
    EXPECT_TRUE((*snap)->tables_held());
    // The same entries, with components at the same addresses: the file's, as before.
    EXPECT_TRUE(answers_of(**snap, asked) == from_file) << n;
  }
}

// Pages of [lo, hi) in this process's page tables (bit 63 of their pagemap entries), and in the
// page cache (mincore), for pages of `page` bytes.
struct PageCounts {
  size_t mapped = 0, cached = 0;
};
PageCounts count_pages(uintptr_t lo, uintptr_t hi, uintptr_t page) {
  PageCounts n;
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  std::vector<unsigned char> cached((hi - lo) / page);
  if (pagemap < 0 || ::mincore(reinterpret_cast<void*>(lo), hi - lo, cached.data()) != 0) {
    ADD_FAILURE() << "no pagemap or mincore";
    return n;
  }
  for (uintptr_t at = lo; at < hi; at += page) {
    uint64_t entry = 0;
    if (::pread(pagemap, &entry, sizeof entry, off_t(at / page * sizeof entry)) == sizeof entry &&
        (entry >> 63) != 0) {
      ++n.mapped;
    }
    n.cached += cached[(at - lo) / page] & 1;
  }
  ::close(pagemap);
  return n;
}

// The components' pages in the page cache end up in the page tables, read; the others stay out
// of both (nothing is read from the disk), and the lookups answer as before.
TEST(Rimodel, MappingComponentsEntersTheCachedPagesAndReadsNoOthers) {
  std::vector<Owned> es;
  for (int i = 0; i < 4000; ++i) {
    Owned e{"t" + std::to_string(100000 + i), uint32_t(i + 1), {}};
    for (uint32_t d = 0; d < 128; ++d) e.comps.push_back({d * 16 + uint32_t(i % 16), float(i)});
    es.push_back(std::move(e));
  }
  // Without the checksum footer, which opening would read whole: then opening reads the tables
  // and leaves the components' pages where they are.
  std::string bytes = *Snapshot::encode(2048, 3, refs(es));
  bytes.resize(bytes.size() - 12);
  TempDir dir;
  const std::string path = dir / "m.rimodel";
  write_bytes(path, bytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fdatasync(fd), 0);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  auto snap = Snapshot::open(path);
  ASSERT_TRUE(snap.ok());
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const auto first = (*snap)->get(es.front().term);
  const auto last = (*snap)->get(es.back().term);
  ASSERT_TRUE(first && last);
  // Whole pages of components only, far from what opening read (the tables, and the file's
  // end, where a footer would be) and the kernel read ahead of: the first half and the second.
  const uintptr_t end = uintptr_t(last->comps.data() + last->comps.size());
  const uintptr_t lo = (uintptr_t(first->comps.data()) + (size_t(1) << 20)) & ~(page - 1);
  const uintptr_t hi = (end - (size_t(512) << 10)) & ~(page - 1);
  const uintptr_t mid = lo + (hi - lo) / 2 / page * page;
  ASSERT_GE((hi - lo) / page, 400u);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  const PageCounts before = count_pages(lo, hi, page);
  ASSERT_EQ(before.mapped, 0u);
  ASSERT_EQ(before.cached, 0u);
  // The first half into the page cache, not through the mapping.
  std::string buf(mid - lo, '\0');
  const off_t lo_at = off_t(bytes.size()) - off_t(end - lo);
  ASSERT_EQ(::pread(fd, buf.data(), buf.size(), lo_at), ssize_t(buf.size()));
  ::close(fd);

  (*snap)->map_components();
  const PageCounts read_half = count_pages(lo, mid, page);
  EXPECT_EQ(read_half.cached, (mid - lo) / page);
  EXPECT_EQ(read_half.mapped, (mid - lo) / page);
  const PageCounts unread_half = count_pages(mid, hi, page);
  EXPECT_EQ(unread_half.cached, 0u);
  EXPECT_EQ(unread_half.mapped, 0u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(lo), mid - lo), buf);
  for (const Owned& e : es) {
    const auto got = (*snap)->get(e.term);
    ASSERT_TRUE(got);
    ASSERT_TRUE(std::equal(got->comps.begin(), got->comps.end(), e.comps.begin(), e.comps.end()));
  }
}

// Held, the single words' components are read from the copy and the pairs' from the file, with
// the same values for every entry, also for readers during the copy.
TEST(Rimodel, HeldWordComponentsAnswerEveryLookupAsTheFile) {
  std::vector<Owned> es;
  for (size_t i = 0; i < 3000; ++i) {
    // Words, pairs of words, and words with no components, spread through the sorted order.
    std::string term = "w" + std::to_string(i % 1000);
    if (i >= 1000) term += (i < 2000 ? " " : "  x") + std::to_string(i);
    std::vector<Comp> comps;
    for (uint32_t c = 0; c < (i % 7 == 0 ? 0 : i % 130); ++c)
      comps.push_back({uint32_t(c * 15 + i % 15), float(i) + float(c) / 8.0f});
    es.push_back({std::move(term), uint32_t(i + 1), std::move(comps)});
  }
  es.push_back({"", 9, {{3, 1.0f}}});
  es.push_back({"\xff\xfe", 4, {{5, 2.0f}}});
  es.push_back({"\xff \xfe", 4, {{6, 3.0f}}});
  std::sort(es.begin(), es.end(), [](const Owned& a, const Owned& b) { return a.term < b.term; });
  TempDir dir;
  ASSERT_TRUE(Snapshot::write(dir / "m.rimodel", 2048, 5, refs(es)).ok());
  auto snap = Snapshot::open(dir / "m.rimodel");
  ASSERT_TRUE(snap.ok());
  const Snapshot& s = **snap;
  const auto file_comps = [&](uint32_t i) {
    SnapshotEntry e = s.entry(i);
    return std::vector<Comp>(e.comps.begin(), e.comps.end());
  };
  std::vector<std::vector<Comp>> want;
  std::vector<const Comp*> in_file;
  for (uint32_t i = 0; i < s.n_entries(); ++i) {
    want.push_back(file_comps(i));
    in_file.push_back(s.entry(i).comps.data());
  }
  EXPECT_FALSE(s.word_components_held());
  std::atomic<bool> done{false};
  std::atomic<size_t> wrong{0};
  std::thread reader([&] {
    do {
      for (const Owned& e : es) {
        std::optional<EntryView> v = s.get(e.term);
        if (!v || !std::equal(v->comps.begin(), v->comps.end(), e.comps.begin(), e.comps.end()))
          ++wrong;
      }
    } while (!done.load());
  });
  ASSERT_TRUE(s.hold_word_components());
  ASSERT_TRUE(s.hold_word_components());  // once is enough
  done.store(true);
  reader.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_TRUE(s.word_components_held());
  size_t words = 0, pairs = 0;
  for (uint32_t i = 0; i < s.n_entries(); ++i) {
    SCOPED_TRACE(i);
    SnapshotEntry e = s.entry(i);
    EXPECT_EQ(file_comps(i), want[i]);
    const bool pair = std::string_view(es[i].term).find(' ') != std::string_view::npos;
    if (!e.comps.empty()) {
      EXPECT_EQ(e.comps.data() == in_file[i], pair);
    }
    (pair ? pairs : words) += e.comps.empty() ? 0 : 1;
  }
  EXPECT_GT(words, 800u);
  EXPECT_GT(pairs, 1600u);
  for (const Owned& e : es) {
    std::optional<EntryView> v = s.get(e.term);
    ASSERT_TRUE(v) << e.term;
    EXPECT_EQ(v->count, e.count);
    EXPECT_TRUE(std::equal(v->comps.begin(), v->comps.end(), e.comps.begin(), e.comps.end()));
  }
  EXPECT_FALSE(s.get("w1000").has_value());
}

TEST(Rimodel, ReplacingLeavesNoParkedOrTemporaryFileAndKeepsOldMappings) {
  TempDir dir;
  std::string path = dir / "sem/rindex-v2.rimodel";
  auto first = Snapshot::write(path, 2048, 1, refs({{"one", 1, {{1, 1.0f}}}}));
  ASSERT_TRUE(first.ok());
  write_bytes(dir / "sem/rindex-v2.rimodel.stale123", "old");
  auto second = Snapshot::write(path, 2048, 2, refs({{"two", 2, {{2, 2.0f}}}}));
  ASSERT_TRUE(second.ok());
  EXPECT_NE((*first)->identity(), (*second)->identity());
  EXPECT_EQ(file_identity(path), (*second)->identity());
  // The first mapping still reads its own file.
  EXPECT_EQ((*first)->get("one")->count, 1u);
  EXPECT_FALSE((*first)->get("two").has_value());
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir / "sem")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"rindex-v2.rimodel"});
}

TEST(Rimodel, ReapTemporariesRemovesOnlyOldLeftovers) {
  TempDir dir;
  std::string path = dir / "rindex-v2.rimodel";
  for (const char* n : {"rindex-v2.rimodel.tmp", "rindex-v2.rimodel.tmp.1.2.3",
                        "rindex-v2.expand.json.tmp.9", "fresh.rimodel.tmp", "other"}) {
    write_bytes(dir / n, "x");
  }
  write_bytes(dir / "rindex-v2.rimodel.tmp.new", "x");
  // Fresh ones of a writer killed outright go at once; those of a live writer stay.
  const std::string dead = std::to_string(ingest::testing::dead_pid());
  const std::string live = std::to_string(::getpid());
  write_bytes(dir / ("rindex-v2.rimodel.tmp." + dead + ".1.2"), "x");
  write_bytes(dir / ("rindex-v2.expand.json.tmp." + dead + ".1.2"), "x");
  write_bytes(dir / ("rindex-v2.rimodel.tmp." + live + ".1.2"), "x");
  struct timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 7200, 0}};
  for (const char* n : {"rindex-v2.rimodel.tmp", "rindex-v2.rimodel.tmp.1.2.3",
                        "rindex-v2.expand.json.tmp.9", "fresh.rimodel.tmp", "other"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / n).c_str(), old, 0), 0);
  }
  reap_temporaries(path, 3600);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh.rimodel.tmp", "other",
                                             "rindex-v2.rimodel.tmp." + live + ".1.2",
                                             "rindex-v2.rimodel.tmp.new"}));
}

}  // namespace
}  // namespace korvane::embed
