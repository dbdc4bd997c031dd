#include "index/shard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "core/file_util.h"
#include "index/shard_testing.h"
#include "types/codec.h"

namespace korvane::index {
namespace {

using testing::make_doc;
using testing::TempDir;
using testing::TestDoc;
using testing::write_shard;

std::vector<TestDoc> sample_docs() {
  return {
      make_doc("src/main.rs", "fn main() {\n    helper(1);\n}\n", 0,
               {{"main", SymbolKind::kFn, 1, 3, ""}}, {{"helper", "main", 2}}),
      make_doc("src/lib.rs", "pub struct Widget;\nimpl Widget {\n    fn helper(x: u32) {}\n}\n", 0,
               {{"Widget", SymbolKind::kStruct, 1, 11, ""},
                {"helper", SymbolKind::kMethod, 3, 7, "Widget"}}),
      make_doc("README.md", "Widgets and helpers.\n", 0),
  };
}

// sample_docs() and `count` documents "d<i>.txt" of `words` random words ("<word><number below
// range> "), each defining "sym" and calling "callee": shards of a few pages per section.
std::vector<TestDoc> sample_docs_and_words(uint32_t seed, int count, int words,
                                           const std::string& word, uint32_t range) {
  std::vector<TestDoc> docs = sample_docs();
  std::mt19937 rng(seed);
  for (int i = 0; i < count; ++i) {
    std::string text;
    for (int k = 0; k < words; ++k) text += word + std::to_string(rng() % range) + " ";
    docs.push_back(make_doc("d" + std::to_string(i) + ".txt", text, 0,
                            {{"sym", SymbolKind::kVar, 1, 0, ""}}, {{"callee", "caller", 1}}));
  }
  return docs;
}

// Byte surgery on a shard image.
struct Image {
  std::string bytes;
  uint8_t* p() { return reinterpret_cast<uint8_t*>(bytes.data()); }
  size_t entry(uint32_t kind) {
    uint32_t n = load_u32_le(p() + 12);
    for (uint32_t i = 0; i < n; ++i)
      if (load_u32_le(p() + 64 + 24 * i) == kind) return 64 + 24 * i;
    return 0;
  }
  uint64_t off(uint32_t kind) { return load_u64_le(p() + entry(kind) + 8); }
  uint32_t frame_len(uint32_t docid) { return load_u32_le(p() + off(1) + 48 * docid + 40); }
  uint64_t len(uint32_t kind) { return load_u64_le(p() + entry(kind) + 16); }
  void set_kind(uint32_t kind, uint32_t to) { store_u32_le(p() + entry(kind), to); }
  void set_off(uint32_t kind, uint64_t v) { store_u64_le(p() + entry(kind) + 8, v); }
  void set_len(uint32_t kind, uint64_t v) { store_u64_le(p() + entry(kind) + 16, v); }
  void set_meta(std::string_view json) {
    uint64_t at = off(section::kMeta);
    bytes.resize(at);
    bytes += json;
    set_len(section::kMeta, json.size());
  }
  void put32(uint64_t at, uint32_t v) { store_u32_le(p() + at, v); }
  // TOMBSTONES as written before it had a check: the records (and the list's copy) zeroed.
  void drop_tombstone_check() {
    const uint64_t end = off(section::kTombstones) + len(section::kTombstones);
    std::fill(bytes.begin() + ptrdiff_t(end - 128), bytes.begin() + ptrdiff_t(end), '\0');
  }
  // The offset of the last digit of a number in META.
  uint64_t meta_value(std::string_view key) {
    uint64_t at = bytes.find("\"" + std::string(key) + "\":", off(section::kMeta));
    return bytes.find_first_not_of("0123456789", at + key.size() + 3) - 1;
  }
};

// Doc 0's frame header states one byte less than the frame holds.
void shorten_stated_size(Image& i) {
  const size_t frame = i.off(3);
  const uint8_t fhd = uint8_t(i.bytes[frame + 4]);
  const size_t dict_id_len[] = {0, 1, 2, 4};
  const size_t at = frame + 5 + ((fhd & 0x20) ? 0 : 1) + dict_id_len[fhd & 3];
  ASSERT_NE(uint8_t(i.bytes[at]), 0);  // the low byte of the size
  --i.bytes[at];
}

class ShardFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = write_shard(dir_.path(), sample_docs(), {"repo"}, 1700000000);
    ASSERT_FALSE(path_.empty());
    image_.bytes = *read_file(path_);
  }
  // Writes the image under a new name and opens it.
  Result<Shard> open_image(const Image& img) {
    std::string p = dir_.file("case-" + std::to_string(counter_++) + ".vrsk");
    EXPECT_TRUE(atomic_write(p, img.bytes).ok());
    return Shard::open(p);
  }
  TempDir dir_;
  std::string path_;
  Image image_;
  int counter_ = 0;
};

TEST_F(ShardFile, RoundTrip) {
  auto s = Shard::open(path_);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto docs = sample_docs();
  EXPECT_EQ(s->doc_count(), 3u);
  EXPECT_EQ(s->created(), 1700000000u);
  EXPECT_EQ(s->meta().created, "2023-11-14T22:13:20Z");
  EXPECT_EQ(s->meta().repos, std::vector<std::string>{"repo"});
  EXPECT_EQ(s->meta().total_raw_bytes,
            docs[0].content.size() + docs[1].content.size() + docs[2].content.size());
  for (uint32_t i = 0; i < 3; ++i) {
    auto m = s->doc(i);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->path, docs[i].meta.path);
    EXPECT_EQ(m->blob, docs[i].meta.blob);
    EXPECT_EQ(m->size, docs[i].meta.size);
    EXPECT_EQ(m->lang, docs[i].meta.lang);
    EXPECT_EQ(*s->content(i), docs[i].content);
    // Every gram of the document finds it in its posting list.
    for (Gram g : docs[i].artifact.grams) {
      auto list = s->gram_postings(gram_bytes(g));
      ASSERT_TRUE(list);
      codec::PostingCursor cur(*list);
      bool found = false;
      while (auto d = cur.next_docid()) found |= *d == i;
      EXPECT_TRUE(found);
    }
  }
  EXPECT_FALSE(s->doc(3));
  auto helper = s->symbol_postings("helper");
  ASSERT_EQ(helper.size(), 1u);
  EXPECT_EQ(helper[0].docid, 1u);
  EXPECT_EQ(helper[0].container, "Widget");
  EXPECT_EQ(helper[0].line, 3u);
  auto calls = s->call_postings("helper");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].caller, "main");
  EXPECT_TRUE(s->symbol_postings("absent").empty());
  EXPECT_EQ(s->fst_entries(section::kSymbols).size(), 3u);
  EXPECT_FALSE(s->gram_postings("zzz"));
}

TEST_F(ShardFile, EveryOpenValidation) {
  auto make = [&](auto&& edit) {
    Image img = image_;
    edit(img);
    return img;
  };
  auto meta_without = [](std::string_view key) {
    std::string m =
        R"({"repos":["repo"],"doc_count":3,"total_raw_bytes":1,"gram_stats":[],"zstd_dict":null,"created":"x"})";
    size_t at = m.find("\"" + std::string(key) + "\"");
    size_t end = m.find(',', at);
    if (end == std::string::npos) return m.substr(0, at - 1) + "}";
    return m.erase(at, end - at + 1);
  };
  struct Case {
    std::string_view name;
    Image img;
    std::string message;
  } cases[] = {
      {"63 bytes", make([](Image& i) { i.bytes.resize(63); }),
       "shard: file smaller than 64-byte header"},
      {"magic", make([](Image& i) { i.bytes[7] = '2'; }), "shard: bad magic (not VRSKSHD1)"},
      {"version", make([](Image& i) { i.put32(8, 2); }), "shard: unsupported version 2"},
      {"directory", make([](Image& i) { i.put32(12, 1u << 30); }),
       "shard: truncated section directory"},
      {"header only", make([](Image& i) {
         i.bytes.resize(64);
         i.put32(12, 0);
       }),
       "shard: missing section kind 1"},
      {"section past the end", make([](Image& i) { i.set_len(section::kContent, i.bytes.size()); }),
       "shard: section out of bounds"},
      {"offset overflow", make([](Image& i) { i.set_off(section::kDocs, ~uint64_t(0) - 2); }),
       "shard: section out of bounds"},
      {"unknown kind past the end", make([](Image& i) {
         i.set_kind(section::kGrams, 15);
         store_u64_le(i.p() + 64 + 24 * 3 + 8, i.bytes.size() + 1);
       }),
       "shard: section out of bounds"},
      {"no STRINGS", make([](Image& i) { i.set_kind(section::kStrings, 12); }),
       "shard: missing section kind 2"},
      {"no CONTENT", make([](Image& i) { i.set_kind(section::kContent, 40); }),
       "shard: missing section kind 3"},
      {"no META", make([](Image& i) { i.set_kind(section::kMeta, 99); }),
       "shard: missing section kind 11"},
      {"META not json", make([](Image& i) { i.bytes[i.off(section::kMeta)] = 'x'; }),
       "shard: bad META json: expected value at line 1 column 1"},
      {"META without created", make([&](Image& i) { i.set_meta(meta_without("created")); }),
       "shard: bad META json: missing field `created` at line 1 column 85"},
      {"META count", make([](Image& i) { i.put32(16, 4); }),
       "shard: META doc_count disagrees with header"},
      {"TOMBSTONES zeros", make([](Image& i) { i.put32(i.off(section::kTombstones), 0); }),
       "shard: bad tombstones: the list does not match its checksum"},
      {"TOMBSTONES zeros, unchecked", make([](Image& i) {
         i.drop_tombstone_check();
         i.put32(i.off(section::kTombstones), 0);
       }),
       "shard: bad tombstones: unknown cookie value"},
      {"TOMBSTONES too many containers", make([](Image& i) {
         i.drop_tombstone_check();
         i.put32(i.off(section::kTombstones) + 4, 70000);
       }),
       "shard: bad tombstones: size is greater than supported"},
      {"TOMBSTONES containers", make([](Image& i) {
         i.drop_tombstone_check();
         // Nine full containers of 8 KiB each, all zeros.
         uint64_t t = i.off(section::kTombstones);
         i.put32(t + 4, 9);
         for (uint32_t k = 0; k < 9; ++k) i.put32(t + 8 + 4 * k, k | 0xffffu << 16);
       }),
       "shard: bad tombstones: Expected a cardinality of 65536 but got 0"},
      {"STRINGS table", make([](Image& i) { i.put32(i.off(section::kStrings), 1000); }),
       "shard: STRINGS repo table truncated"},
      // A directory entry or a record that does not fit the layout the writer gives every file.
      {"no TOMBSTONES", make([](Image& i) { i.set_kind(section::kTombstones, 20); }),
       "shard: missing section kind 10"},
      {"unknown kind in place of GRAMS", make([](Image& i) { i.set_kind(section::kGrams, 15); }),
       "shard: missing section kind 4"},
      {"section moved", make([](Image& i) { i.set_off(section::kPostings, i.off(5) + 1); }),
       "shard: section kind 5 at offset " + std::to_string(image_.off(5) + 1) + ", expected " +
           std::to_string(image_.off(5))},
      {"section shortened", make([](Image& i) { i.set_len(section::kStrings, 3); }),
       "shard: section kind 3 at offset " + std::to_string(image_.off(3)) + ", expected " +
           std::to_string((image_.off(2) + 3 + 7) / 8 * 8)},
      {"bytes after META", make([](Image& i) { i.bytes += "x"; }),
       "shard: file does not end with META"},
      {"META created",
       make([](Image& i) { i.bytes[i.bytes.find("Z\"", i.off(section::kMeta)) - 1] = '1'; }),
       "shard: META created disagrees with header"},
      {"header created", make([](Image& i) { i.put32(24, 1700000001); }),
       "shard: META created disagrees with header"},
      {"META repository", make([](Image& i) { i.bytes[i.off(section::kMeta) + 11] = 'x'; }),
       "shard: STRINGS repository table disagrees with META"},
      {"META total", make([](Image& i) { i.bytes[i.meta_value("total_raw_bytes")] ^= 1; }),
       "shard: META total_raw_bytes disagrees with the document sizes"},
      {"DOCS count", make([](Image& i) { i.set_len(section::kDocs, 96); }),
       "shard: section kind 2 at offset " + std::to_string(image_.off(2)) + ", expected 424"},
      {"repo id", make([](Image& i) { i.put32(i.off(1) + 48 + 16, 1); }),
       "shard: record of docid 1: repository id beyond the table"},
      {"path length", make([](Image& i) { i.put32(i.off(1) + 96 + 24, 1u << 20); }),
       "shard: record of docid 2: path lies outside STRINGS"},
      {"path offset", make([](Image& i) { i.put32(i.off(1) + 20, 1u << 24); }),
       "shard: record of docid 0: path lies outside STRINGS"},
      {"lang", make([](Image& i) { i.put32(i.off(1) + 28, 9); }),
       "shard: record of docid 0: unknown language code"},
      {"frame length", make([](Image& i) { i.put32(i.off(1) + 48 + 40, 5); }),
       "shard: record of docid 2: content frame lies outside CONTENT or out of order"},
      {"frame offset", make([](Image& i) { i.put32(i.off(1) + 32, 1); }),
       "shard: record of docid 0: content frame lies outside CONTENT or out of order"},
      {"last frame", make([](Image& i) { i.put32(i.off(1) + 96 + 40, 3); }),
       "shard: CONTENT longer than its frames"},
      {"size", make([](Image& i) { i.put32(i.off(1) + 44, 1000); }),
       "shard: META total_raw_bytes disagrees with the document sizes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = dir_.file("case-" + std::to_string(counter_) + ".vrsk");
    auto s = open_image(c.img);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "reading " + p);  // the error names the file
    EXPECT_EQ(s.error().chain().back(), c.message);
    EXPECT_EQ(s.error().kind(), ErrorKind::kInvalidData);
  }
  // System errors come through as they are.
  auto missing = Shard::open(dir_.file("absent.vrsk"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
}

TEST_F(ShardFile, TolerantMetaForms) {
  // META: extra keys, no zstd_dict key, array form.
  Image img = image_;
  auto s = Shard::open(path_);
  ASSERT_TRUE(s.ok());
  std::string total = std::to_string(s->meta().total_raw_bytes);
  img.set_meta(R"({"zzz":[1],"repos":["repo"],"doc_count":3,"total_raw_bytes":)" + total +
               R"(,"gram_stats":[["ab",2]],"created":"2023-11-14T22:13:20Z"})");
  ASSERT_TRUE(open_image(img).ok());
  img.set_meta(R"([["repo"],3,)" + total + R"(,[],null,"2023-11-14T22:13:20Z"])");
  ASSERT_TRUE(open_image(img).ok());
}

// A changed byte of a record or a string that still points inside the file (a path one byte
// longer, a byte of a path) is caught by the checksums META keeps of DOCS and STRINGS; a shard
// written before those existed reads as it always did.
TEST_F(ShardFile, DamagedRecordsAndStringsAreCaughtByTheirChecksums) {
  const uint64_t path_byte = image_.off(section::kStrings) + 4 + 8 + 4 + 1;  // of doc 0's path
  const uint64_t path_len = image_.off(section::kDocs) + 24;                 // of doc 0's record
  // META as older writers wrote it: the checksum keys blanked out (the layout stays).
  auto without_checksums = [](Image& i) {
    for (std::string_view key : {",\"docs_crc32c\":", ",\"strings_crc32c\":"}) {
      size_t at = i.bytes.find(key, i.off(section::kMeta));
      ASSERT_NE(at, std::string::npos) << key;
      size_t end = i.bytes.find_first_not_of("0123456789", at + key.size());
      std::fill(i.bytes.begin() + at, i.bytes.begin() + end, ' ');
    }
  };
  struct Case {
    std::string_view name;
    bool checksums;
    void (*damage)(Image&, uint64_t, uint64_t);
    std::string error;  // empty: opens
    std::string path;   // doc 0's path then (its start, when longer)
    size_t longer = 0;  // bytes the path then has beyond `path`
  };
  const Case cases[] = {
      {"a path byte", true, [](Image& i, uint64_t b, uint64_t) { i.bytes[b] = char(0xff); },
       "shard: STRINGS does not match its checksum in META", ""},
      {"a path one byte longer", true,
       [](Image& i, uint64_t, uint64_t l) { i.put32(l, load_u32_le(i.p() + l) + 1); },
       "shard: DOCS does not match its checksum in META", ""},
      {"a path byte, no checksums", false,
       [](Image& i, uint64_t b, uint64_t) { i.bytes[b] = char(0xff); }, "",
       "s\xef\xbf\xbd"
       "c/main.rs"},
      {"a path one byte longer, no checksums", false,
       [](Image& i, uint64_t, uint64_t l) { i.put32(l, load_u32_le(i.p() + l) + 1); }, "",
       "src/main.rs", 1},
      {"undamaged, no checksums", false, [](Image&, uint64_t, uint64_t) {}, "", "src/main.rs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image img = image_;
    if (!c.checksums) without_checksums(img);
    c.damage(img, path_byte, path_len);
    auto s = open_image(img);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().chain().back(), c.error);
      EXPECT_NE(s.error().message().find(".vrsk"), std::string::npos);  // names the file
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    const std::string path = s->doc(0)->path;
    EXPECT_EQ(path.size(), c.path.size() + c.longer);
    EXPECT_EQ(path.substr(0, c.path.size()), c.path);
  }
}

// DOCS and STRINGS larger than the slices open reads them in: a byte changed in the last slice
// of either (a blob id, a path's last byte: nothing the structure checks see) is caught, and the
// undamaged file opens.
TEST(ShardChecksums, CoverEverySliceOfLargeSections) {
  TempDir dir;
  std::vector<TestDoc> docs;
  for (int i = 0; i < 6000; ++i) {  // 288,000 bytes of records, over 300,000 of paths
    char name[64];
    std::snprintf(name, sizeof name, "src/a/rather/long/folder/name/for/each/file/%05d.c", i);
    docs.push_back(make_doc(name, "int x;"));
  }
  const std::string path = write_shard(dir.path(), docs, {"repo"}, 1700000000);
  ASSERT_FALSE(path.empty());
  Image image;
  image.bytes = *read_file(path);
  ASSERT_GT(image.len(section::kDocs), uint64_t(256) << 10);
  ASSERT_GT(image.len(section::kStrings), uint64_t(256) << 10);
  struct Case {
    std::string_view name;
    uint64_t at;  // the byte changed; 0: none
    std::string error;
  } cases[] = {
      {"undamaged", 0, ""},
      {"the last record's blob id", image.off(section::kDocs) + image.len(section::kDocs) - 48,
       "shard: DOCS does not match its checksum in META"},
      {"the last path's last byte", image.off(section::kStrings) + image.len(section::kStrings) - 1,
       "shard: STRINGS does not match its checksum in META"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image img = image;
    if (c.at) img.bytes[c.at] ^= 0x01;
    const std::string p = dir.file("case.vrsk");
    ASSERT_TRUE(atomic_write(p, img.bytes).ok());
    auto s = Shard::open(p);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().to_string();
      EXPECT_EQ(s->doc(5999)->path, docs.back().meta.path);
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "reading " + p);
    EXPECT_EQ(s.error().chain().back(), c.error);
  }
}

TEST_F(ShardFile, ContentErrorsNameTheDocumentAndTheShard) {
  auto good = Shard::open(path_);
  ASSERT_TRUE(good.ok());
  auto out_of_range = good->content(3);
  ASSERT_FALSE(out_of_range.ok());
  EXPECT_EQ(out_of_range.error().to_string(),
            "reading docid 3 in " + path_ + ": shard: docid 3 out of range");
  EXPECT_FALSE(good->lookup_damage());  // a wrong docid is the caller's, not the file's
  struct Case {
    std::string_view name;
    std::function<void(Image&)> edit;
    std::string cause;
  } cases[] = {
      // The last four bytes of doc 0's frame are its checksum; the bytes before it are content.
      {"checksum", [](Image& i) { i.bytes[i.off(3) + i.frame_len(0) - 1] ^= 1; },
       "Restored data doesn't match checksum"},
      {"data", [](Image& i) { i.bytes[i.off(3) + i.frame_len(0) - 6] ^= 0x20; }, ""},
      // The frame header states one byte less than the frame holds: what fails depends on the
      // room it is decoded into.
      {"stated size", shorten_stated_size, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image img = image_;
    c.edit(img);
    auto s = open_image(img);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    auto r = s->content(0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "reading repo:src/main.rs in " + s->path());
    if (!c.cause.empty()) {
      EXPECT_EQ(r.error().chain().back(), c.cause);
    }
    EXPECT_EQ(*s->content(2), sample_docs()[2].content);  // the other documents still read
    // Kept for the commands whose lookups leave an unreadable document out.
    ASSERT_TRUE(s->lookup_damage());
    EXPECT_EQ(s->lookup_damage()->to_string(), r.error().to_string());
    // Decoded into a page buffer or a string, whatever documents they decoded before, the same
    // error (zstd words a damaged frame's failure by the room it is given, which is the frame's
    // own, not the reused buffer's: a search on several threads reports one damage the same way
    // every run), and the buffer still serves the next document. Copied through a descriptor
    // of the file into the buffer first, the same (a damaged frame is decoded again from the
    // mapping, as the room it grows into may cover the copy).
    for (bool through_file : {false, true}) {
      for (const std::vector<uint32_t>& before : {std::vector<uint32_t>{}, {2}, {1, 2}}) {
        SCOPED_TRACE(through_file ? "through the file" : "in the mapping");
        std::string scratch;
        PageBuffer buffer;
        ShardDescriptor descriptor(*s);
        ShardDescriptor* file = through_file ? &descriptor : nullptr;
        if (through_file) {
          ASSERT_GE(descriptor.fd(), 0);
        }
        for (uint32_t d : before) {
          ASSERT_TRUE(s->content_view(d, scratch).ok());
          ASSERT_TRUE(s->content_view(d, buffer, file).ok());
        }
        auto want = s->content_view(0, scratch);
        auto got = s->content_view(0, buffer, file);
        ASSERT_FALSE(want.ok() || got.ok());
        EXPECT_EQ(got.error().to_string(), want.error().to_string()) << before.size();
        EXPECT_EQ(got.error().to_string(), r.error().to_string()) << before.size();
        auto next = s->content_view(2, buffer, file);
        ASSERT_TRUE(next.ok()) << next.error().to_string();
        EXPECT_EQ(*next, sample_docs()[2].content);
      }
    }
  }
}

// A damaged frame of a large document fails the same whether it was copied through a descriptor
// into the page buffer or is read in the mapping: when its stated size is short, the room it
// is decoded into grows past the place of the copy, so the decoder must not read the copy then.
TEST_F(ShardFile, DamagedLargeFrameFailsTheSameThroughTheFile) {
  std::string text;
  for (int k = 0; text.size() < (200 << 10); ++k)
    text += "row " + std::to_string(k * 7919 % 100003) + " of a large document\n";
  std::filesystem::create_directories(dir_.path() + "/large");
  const std::string path = write_shard(dir_.path() + "/large", {make_doc("big.txt", text)});
  ASSERT_FALSE(path.empty());
  Image large;
  large.bytes = *read_file(path);
  struct Case {
    std::string_view name;
    std::function<void(Image&)> edit;
  } cases[] = {
      {"stated size short by one", shorten_stated_size},
      {"checksum", [](Image& i) { i.bytes[i.off(3) + i.frame_len(0) - 1] ^= 1; }},
      {"data", [](Image& i) { i.bytes[i.off(3) + i.frame_len(0) / 2] ^= 0x20; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image img = large;
    c.edit(img);
    auto s = open_image(img);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    auto want = s->content(0);
    ASSERT_FALSE(want.ok());
    PageBuffer buffer;
    ShardDescriptor file(*s);
    ASSERT_GE(file.fd(), 0);
    auto got = s->content_view(0, buffer, &file);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string(), want.error().to_string());
  }
}

TEST_F(ShardFile, FramesCarryAChecksum) {
  // The frame header's descriptor byte (after the 4-byte magic): bit 2 is the checksum flag.
  EXPECT_TRUE(image_.bytes[image_.off(3) + 4] & 0x04);
}

TEST_F(ShardFile, CheckedMapListingVerifiesTheChecksum) {
  auto s = Shard::open(path_);
  ASSERT_TRUE(s.ok());
  auto all = s->fst_entries_checked(section::kSymbols);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
  Image img = image_;
  img.bytes[img.off(section::kSymbols) + 20] ^= 1;
  auto damaged = open_image(img);
  ASSERT_TRUE(damaged.ok());
  auto r = damaged->fst_entries_checked(section::kSymbols);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "shard: section kind 6: sorted-key map checksum mismatch");
}

TEST_F(ShardFile, DeleteDocsUnitesWithTheFile) {
  auto a = Shard::open(path_);
  auto b = Shard::open(path_);
  ASSERT_TRUE(a.ok() && b.ok());
  uint32_t zero = 0, two = 2, beyond = 1000;
  ASSERT_TRUE(a->delete_docs({&zero, 1}).ok());
  EXPECT_FALSE(b->is_deleted(0));  // b keeps what it read at open
  ASSERT_TRUE(b->delete_docs({&two, 1}).ok());
  EXPECT_EQ(b->tombstones().to_vector(), (std::vector<uint32_t>{0, 2}));
  ASSERT_TRUE(a->delete_docs({&beyond, 1}).ok());
  EXPECT_EQ(a->tombstones().to_vector(), (std::vector<uint32_t>{0, 2, 1000}));
  ASSERT_TRUE(b->delete_docs({}).ok());  // an empty list refreshes from the file
  EXPECT_EQ(b->tombstones().to_vector(), (std::vector<uint32_t>{0, 2, 1000}));
  auto c = Shard::open(path_);
  EXPECT_EQ(c->tombstones().to_vector(), (std::vector<uint32_t>{0, 2, 1000}));
  EXPECT_EQ(*c->content(0), sample_docs()[0].content);  // deleted documents still read
}

// The deleted set is checked against the records at the section's end: a value changed in place
// (the list still ascending and whole) is reported naming the shard; damage to what a reader
// does not use (the list's copy, or one of the two records) reads the same set. A shard written
// before the check (no records) reads as before, unchecked.
TEST_F(ShardFile, TombstoneDamageIsCaughtNamingTheShard) {
  {
    auto s = Shard::open(path_);
    ASSERT_TRUE(s.ok());
    const std::vector<uint32_t> docids = {0, 2};
    ASSERT_TRUE(s->delete_docs(docids).ok());
  }
  const Image written{*read_file(path_)};
  Image probe = written;
  const uint64_t tomb = probe.off(section::kTombstones), size = probe.len(section::kTombstones);
  const uint64_t records = tomb + size - kTombRecordsSize;
  // Serialisation of {0, 2}: cookie, count, key, cardinality - 1, offset, then the values.
  ASSERT_EQ(load_u16_le(probe.p() + tomb + 18), 2);
  const uint64_t copy = tomb + tomb_copy_at(20, size);
  ASSERT_EQ(written.bytes.substr(size_t(copy), 20), written.bytes.substr(size_t(tomb), 20));
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint8_t>> changes;  // (offset, new byte)
    bool legacy;  // records and copy zeroed first, as a shard written before the check
    std::optional<std::vector<uint32_t>> reads;  // nothing: the open fails naming the shard
  } cases[] = {
      {"value 2 becomes 1, still ascending", {{tomb + 18, 1}}, false, std::nullopt},
      {"value 0 becomes 1, still ascending", {{tomb + 16, 1}}, false, std::nullopt},
      {"cardinality cut to one value", {{tomb + 10, 0}}, false, std::nullopt},
      {"the copy's value changed", {{copy + 18, 1}}, false, std::vector<uint32_t>{0, 2}},
      {"first record damaged", {{records + 9, 0x55}}, false, std::vector<uint32_t>{0, 2}},
      {"second record damaged", {{records + 32 + 20, 0x55}}, false, std::vector<uint32_t>{0, 2}},
      {"no check: value 2 becomes 1 unseen", {{tomb + 18, 1}}, true, std::vector<uint32_t>{0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image img = written;
    if (c.legacy) {
      std::fill(img.bytes.begin() + ptrdiff_t(copy), img.bytes.begin() + ptrdiff_t(tomb + size),
                '\0');
    }
    for (const auto& [at, byte] : c.changes) img.bytes[size_t(at)] = char(byte);
    auto s = open_image(img);
    if (!c.reads) {
      ASSERT_FALSE(s.ok());
      const std::string name = dir_.file("case-" + std::to_string(counter_ - 1) + ".vrsk");
      EXPECT_EQ(
          s.error().to_string(),
          "reading " + name + ": shard: bad tombstones: the list does not match its checksum");
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_EQ(s->tombstones().to_vector(), *c.reads);
    // The next rewrite keeps the set it read and leaves a checked section.
    uint32_t one = 1;
    ASSERT_TRUE(s->delete_docs({&one, 1}).ok());
    Image after{*read_file(s->path())};
    after.bytes[size_t(tomb + 16 + 2 * (s->tombstones().cardinality() - 1))] += 1;
    EXPECT_FALSE(open_image(after).ok());
  }
}

// A rewrite of the deleted set that a crash cuts short leaves a section that reads whole: the
// old set, or the new one from its copy; the next write puts the list back at the front.
TEST_F(ShardFile, TombstoneRewriteCutShortIsMendedByTheNextWrite) {
  struct Case {
    const char* name;
    int cut;                      // set_tombstone_cut_for_testing
    bool copy_lost;               // the copy's bytes did not reach the disk, its record did
    std::vector<uint32_t> reads;  // after the cut
  } cases[] = {
      {"after the copy and its pending record", 2, false, {0, 2}},
      {"half of the front written", 3, false, {0, 2}},
      {"pending record without its copy", 2, true, {0}},
  };
  const std::string written = *read_file(path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(atomic_write(path_, written).ok());
    {
      auto s = Shard::open(path_);
      ASSERT_TRUE(s.ok());
      uint32_t zero = 0, two = 2;
      ASSERT_TRUE(s->delete_docs({&zero, 1}).ok());
      set_tombstone_cut_for_testing(c.cut);
      Status cut = s->delete_docs({&two, 1});
      set_tombstone_cut_for_testing(0);
      ASSERT_FALSE(cut.ok());
    }
    if (c.copy_lost) {
      Image img{*read_file(path_)};
      const uint64_t size = img.len(section::kTombstones);
      const uint64_t copy = img.off(section::kTombstones) + tomb_copy_at(20, size);
      img.bytes[size_t(copy + 18)] ^= 0x10;
      ASSERT_TRUE(atomic_write(path_, img.bytes).ok());
    }
    auto reader = Shard::open(path_);
    ASSERT_TRUE(reader.ok()) << reader.error().to_string();
    EXPECT_EQ(reader->tombstones().to_vector(), c.reads);
    // The next write (here one that deletes nothing) mends the section: the list is whole at
    // the front and checked, so damage to it is caught again.
    ASSERT_TRUE(reader->delete_docs({}).ok());
    Image mended{*read_file(path_)};
    TombChoice choice;
    const uint64_t tomb = mended.off(section::kTombstones);
    auto set = read_tombstone_section(
        ByteView(mended.p() + tomb, size_t(mended.len(section::kTombstones))), &choice);
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(set->to_vector(), c.reads);
    ASSERT_TRUE(choice.record.has_value());
    EXPECT_EQ(choice.record->state, TombState::kComplete);
    EXPECT_EQ(choice.at, 0u);
    mended.bytes[size_t(tomb + 16)] ^= 0x01;
    EXPECT_FALSE(open_image(mended).ok());
  }
}

// A lookup that meets a damaged posting list or record leaves it out and records the damage,
// naming the file: every single-bit change in POSTINGS either leaves every gram's docids as they
// were or is reported, never a silently different list.
TEST_F(ShardFile, LookupsReportDamagedListsNamingTheFile) {
  auto good = Shard::open(path_);
  ASSERT_TRUE(good.ok());
  std::vector<std::pair<std::string, std::vector<uint32_t>>> want;
  for (const auto& [key, off] : good->fst_entries(section::kGrams)) {
    std::vector<uint32_t> ids;
    good->gram_doc_ids(key, ids);
    ASSERT_FALSE(ids.empty()) << key;
    want.emplace_back(key, std::move(ids));
  }
  ASSERT_FALSE(good->lookup_damage());

  const std::string path = dir_.file("damaged.vrsk");
  auto open_changed = [&](const std::function<void(Image&)>& change) {
    Image img = image_;
    change(img);
    ::unlink(path.c_str());
    std::ofstream(path, std::ios::binary) << img.bytes;
    return Shard::open(path);
  };
  auto names_file = [&](const Shard& s) {
    std::optional<Error> e = s.lookup_damage();
    return e && e->to_string().find(path) != std::string::npos;
  };
  // Each byte of POSTINGS changed in place in one copy of the file, opened anew each time.
  std::ofstream(path, std::ios::binary) << image_.bytes;
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  auto put_byte = [&](uint64_t at, uint8_t v) { ASSERT_EQ(::pwrite(fd, &v, 1, off_t(at)), 1); };
  const uint64_t postings = image_.off(section::kPostings);
  int reported = 0;
  for (uint64_t at = postings; at < postings + image_.len(section::kPostings); ++at) {
    for (uint8_t bit : {uint8_t(0x01), uint8_t(0x80)}) {
      put_byte(at, image_.p()[at] ^ bit);
      auto s = Shard::open(path);
      ASSERT_TRUE(s.ok()) << s.error().to_string();  // open reads no list
      bool same = true;
      for (const auto& [key, ids] : want) {
        std::vector<uint32_t> got;
        s->gram_doc_ids(key, got);
        same &= got == ids;
      }
      if (!same) {
        ++reported;
        EXPECT_TRUE(names_file(*s)) << "byte " << at - postings << " bit " << int(bit);
      }
      put_byte(at, image_.p()[at]);  // after the lookups: the mapping shows the file as it is
    }
  }
  ::close(fd);
  EXPECT_GT(reported, 0);

  // Symbol and call lists: a list that runs past its section, a docid beyond the shard.
  const uint64_t sym_at =
      image_.off(section::kSymbolPostings) + *good->fst_get(section::kSymbols, "helper");
  const uint64_t call_at =
      image_.off(section::kCallPostings) + *good->fst_get(section::kCalls, "helper");
  struct Case {
    const char* name;
    std::function<void(Image&)> change;
    bool calls;
  };
  const Case cases[] = {
      {"symbol list longer than its section", [&](Image& img) { img.put32(sym_at, 1u << 20); },
       false},
      {"symbol docid beyond the shard", [&](Image& img) { img.p()[sym_at + 4] = 9; }, false},
      {"call list longer than its section", [&](Image& img) { img.put32(call_at, 1u << 20); },
       true},
      {"call docid beyond the shard", [&](Image& img) { img.p()[call_at + 4] = 9; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open_changed(c.change);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    if (c.calls) {
      EXPECT_TRUE(s->call_postings("helper").empty());
    } else {
      EXPECT_TRUE(s->symbol_postings("helper").empty());
    }
    EXPECT_TRUE(names_file(*s));
  }
}

TEST_F(ShardFile, DeleteDocsRefusesWhatDoesNotFit) {
  auto s = Shard::open(path_);
  ASSERT_TRUE(s.ok());
  // Nine dense containers of docids far beyond the document count need 9 × 8 KiB.
  std::vector<uint32_t> many;
  for (uint32_t c = 0; c < 9; ++c)
    for (uint32_t k = 0; k < 4097; ++k) many.push_back(c << 16 | k);
  auto st = s->delete_docs(many);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().chain(), (std::vector<std::string>{
                                    "rewriting tombstones of " + path_,
                                    "shard: tombstone bitmap 73808 bytes exceeds 64KiB section"}));
  EXPECT_TRUE(Shard::open(path_)->tombstones().empty());
}

// The open reads the deleted set from a copy of the section's first page when it lies there
// whole, and from the mapping when it does not: both read back what was written.
TEST_F(ShardFile, DeletedSetsOfEverySizeReadBackAtOpen) {
  std::vector<uint32_t> all;
  const std::vector<uint32_t> small = {0, 2, 70000};
  const std::vector<uint32_t> large = [] {  // five dense containers: 40 KiB
    std::vector<uint32_t> v;
    for (uint32_t c = 1; c <= 5; ++c)
      for (uint32_t k = 0; k < 4097; ++k) v.push_back(c << 16 | k);
    return v;
  }();
  for (const std::vector<uint32_t>* docids : {&small, &large}) {
    auto s = Shard::open(path_);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->delete_docs(*docids).ok());
    all.insert(all.end(), docids->begin(), docids->end());
    std::sort(all.begin(), all.end());
    auto again = Shard::open(path_);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(again->tombstones().to_vector(), all);
  }
}

// A shard of more than 458,752 documents gets a TOMBSTONES section large enough to delete them
// all.
TEST(ShardTombstones, LargeShardSectionHoldsEveryDocid) {
  const uint64_t n = 600000;
  const size_t tomb = tombstone_section_size(n);
  ASSERT_GT(tomb, 65536u);
  DocidBitmap all;
  for (uint32_t i = 0; i < n; ++i) all.insert(i);
  EXPECT_LE(all.serialize().size(), tomb);
}

TEST(ShardContent, ManyThreadsShareOneDictionary) {
  TempDir dir;
  std::vector<TestDoc> docs;
  for (int i = 0; i < 120; ++i)
    docs.push_back(make_doc("f" + std::to_string(i) + ".go",
                            "package main\n\nimport \"fmt\"\n\nfunc F" + std::to_string(i) +
                                "() {\n\tfmt.Println(\"value\", " + std::to_string(i * 31) +
                                ")\n}\n"));
  auto s = Shard::open(write_shard(dir.path(), docs));
  ASSERT_TRUE(s.ok());
  // Opening, reading records and postings build no dictionary; the first content read does.
  ASSERT_TRUE(s->doc(3));
  ASSERT_TRUE(s->gram_postings("Pri"));
  EXPECT_FALSE(s->dictionary_built());
  ASSERT_TRUE(s->meta().zstd_dict);
  EXPECT_FALSE(s->meta().gram_stats.empty());
  EXPECT_FALSE(s->dictionary_built());
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (uint32_t i = uint32_t(t); i < docs.size(); i += 2) {
          auto c = s->content(i);
          if (!c.ok() || *c != docs[i].content) ++bad;
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(s->dictionary_built());
}

// Dropping CONTENT's pages from the process loses nothing: every document reads the same
// afterwards, also while another thread reads, and tombstones written through the mapping
// before the drop are still in the file.
TEST(ShardContent, ReleasedPagesReadTheSameAgain) {
  TempDir dir;
  std::vector<TestDoc> docs;
  std::mt19937 rng(7);
  for (int i = 0; i < 64; ++i) {
    std::string text = "// file " + std::to_string(i) + "\n";
    // Words that compress poorly, so that CONTENT spans many pages.
    while (text.size() < 12000) text += "w" + std::to_string(rng()) + (rng() % 9 ? " " : "\n");
    docs.push_back(make_doc("d" + std::to_string(i) + ".c", std::move(text)));
  }
  const std::string path = write_shard(dir.path(), docs);
  auto s = Shard::open(path);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  ASSERT_GT(s->section(section::kContent)->size(), size_t(8) * 4096);
  const uint32_t deleted[] = {5, 40};
  ASSERT_TRUE(s->delete_docs(deleted).ok());
  std::atomic<int> bad{0};
  auto read_all = [&] {
    for (uint32_t i = 0; i < docs.size(); ++i) {
      auto c = s->content(i);
      if (!c.ok() || *c != docs[i].content) ++bad;
    }
  };
  read_all();
  for (int round = 0; round < 3; ++round) {
    std::thread reader(read_all);
    s->release_content_pages();
    read_all();
    reader.join();
  }
  EXPECT_EQ(bad.load(), 0);
  auto again = Shard::open(path);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_TRUE(again->is_deleted(5));
  EXPECT_TRUE(again->is_deleted(40));
  EXPECT_FALSE(again->is_deleted(6));
}

// Each open reads META through one buffer of the thread's: a shard's dictionary, decoded on its
// first content read, comes from its own file whatever was opened after it.
TEST(ShardContent, DictionaryIsReadFromItsOwnShardAfterLaterOpens) {
  TempDir dir;
  std::vector<std::vector<TestDoc>> sets(3);
  std::vector<Shard> shards;
  for (size_t k = 0; k < sets.size(); ++k) {
    for (int i = 0; i < 120 + 40 * int(k); ++i)
      sets[k].push_back(make_doc("s" + std::to_string(k) + "/f" + std::to_string(i) + ".py",
                                 "def f" + std::to_string(i) + "_" + std::string(k + 1, 'x') +
                                     "():\n    return " + std::to_string(i * (k + 7)) + "\n"));
    std::filesystem::create_directories(dir.path() + "/" + std::to_string(k));
    auto s = Shard::open(write_shard(dir.path() + "/" + std::to_string(k), sets[k]));
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    ASSERT_TRUE(s->meta().zstd_dict);
    shards.push_back(std::move(*s));
  }
  for (size_t k = 0; k < sets.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_FALSE(shards[k].dictionary_built());
    for (uint32_t i = 0; i < sets[k].size(); i += 7) {
      auto c = shards[k].content(i);
      ASSERT_TRUE(c.ok()) << c.error().to_string();
      EXPECT_EQ(*c, sets[k][i].content);
    }
  }
}

// A document decoded into the thread's page buffer reads as content() gives it, whatever the
// buffer held before: a smaller or a larger frame (the buffer grows past its first size and
// beyond what it keeps), or the META of a shard opened in between, which the open copies into the
// same buffer. The same when the frames are first copied through a descriptor of the file into
// the buffer (past the room they decode into; a frame beyond what the buffer keeps is read in
// the mapping), and when the descriptor cannot be had because the file is gone.
TEST(ShardContent, PageBufferViewsGiveWhatContentGives) {
  TempDir dir;
  std::vector<TestDoc> docs;
  const size_t sizes[] = {40, 300 << 10, 90, (5 << 20) + 7, 1000, 70 << 10};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string text;
    for (size_t k = 0; text.size() < sizes[i]; ++k)
      text += "line " + std::to_string(k * (i + 3)) + " of doc " + std::to_string(i) + "\n";
    text.resize(sizes[i]);
    docs.push_back(make_doc("p/f" + std::to_string(i) + ".txt", text));
  }
  auto s = Shard::open(write_shard(dir.path(), docs));
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  std::filesystem::create_directories(dir.path() + "/other");
  const std::string other = write_shard(dir.path() + "/other", sample_docs());
  PageBuffer& buffer = thread_page_buffer();
  struct Step {
    const char* name;
    uint32_t docid;
    bool open_between;
  };
  const Step steps[] = {
      {"small first", 0, false},          {"grows past its first size", 1, false},
      {"smaller after larger", 2, false}, {"after an open", 1, true},
      {"beyond what it keeps", 3, false}, {"after trimming", 4, false},
      {"after an open, grown", 5, true},
  };
  enum class Through { kMapping, kFile, kGoneFile };
  for (Through through : {Through::kMapping, Through::kFile, Through::kGoneFile}) {
    SCOPED_TRACE(int(through));
    if (through == Through::kGoneFile) {
      std::filesystem::rename(s->path(), s->path() + ".moved");
    }
    ShardDescriptor descriptor(*s);
    ShardDescriptor* file = through == Through::kMapping ? nullptr : &descriptor;
    if (file) {
      EXPECT_EQ(descriptor.fd() >= 0, through == Through::kFile);
    }
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      if (step.open_between) {
        ASSERT_TRUE(Shard::open(other).ok());
      }
      auto want = s->content(step.docid);
      ASSERT_TRUE(want.ok()) << want.error().to_string();
      ASSERT_EQ(*want, docs[step.docid].content);
      auto got = s->content_view(step.docid, buffer, file);
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(*got, *want);
      EXPECT_GE(buffer.size(), got->size());
      buffer.trim();
    }
  }
}

// scan_records reads records in slices through the file rather than the mapping, and paths in the
// mapping: it gives what doc_view gives, record for record, across several slices, whether the
// path still names the file, names another shard written in its place, or is gone; the paths it
// gives stay readable after the scan, as long as the shard. The paths scan_record_slices copies
// (RecordPaths) are the mapping's bytes, across many windows of STRINGS, with one path longer
// than a window, and the path given before the last stays readable.
TEST(ShardRecords, ScanGivesWhatDocViewGives) {
  TempDir dir;
  std::vector<TestDoc> docs;
  // More records than one slice (128 KiB of 48-byte records) and paths longer than one window.
  for (int i = 0; i < 3000; ++i)
    docs.push_back(make_doc("dir" + std::to_string(i % 37) + "/" + std::string(40 + i % 50, 'p') +
                                std::to_string(i) + (i % 3 ? ".c" : ".py"),
                            "x" + std::to_string(i) + "\n", 0));
  docs.push_back(make_doc("long/" + std::string(70000, 'q'), "long\n", 0));
  docs.push_back(make_doc("zz/after-the-long-one", "after\n", 0));
  const std::string path = write_shard(dir.path(), docs);
  std::filesystem::create_directories(dir.path() + "/other");
  const std::string other = write_shard(dir.path() + "/other", sample_docs());
  auto s = Shard::open(path);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  auto same = [](const DocView& a, const DocView& b) {
    return a.blob == b.blob && a.repo_id == b.repo_id && a.path == b.path && a.size == b.size &&
           a.lang == b.lang;
  };
  auto check = [&](const char* state) {
    SCOPED_TRACE(state);
    for (uint64_t count :
         {uint64_t(0), uint64_t(1), uint64_t(2731), s->doc_count(), s->doc_count() + 5}) {
      uint64_t next = 0, mismatches = 0;
      std::vector<DocView> seen;
      s->scan_records(count, [&](uint32_t d, const DocView& v) {
        std::optional<DocView> want = s->doc_view(d);
        if (d != next || !want || !same(v, *want)) ++mismatches;
        seen.push_back(v);
        ++next;
        return true;
      });
      EXPECT_EQ(mismatches, 0u) << count;
      for (uint32_t d = 0; d < seen.size(); ++d)
        if (std::optional<DocView> want = s->doc_view(d); !want || !same(seen[d], *want))
          ++mismatches;
      EXPECT_EQ(mismatches, 0u) << "after the scan, " << count;
      EXPECT_EQ(next, std::min(count, s->doc_count())) << count;
    }
    // Stopping: nothing is read after `each` says no.
    uint64_t calls = 0;
    s->scan_records(s->doc_count(), [&](uint32_t d, const DocView&) {
      ++calls;
      return d < 2800;
    });
    EXPECT_EQ(calls, 2801u);
    // The copied paths, each compared with the mapping's, and the one before it again.
    uint64_t compared = 0, mismatches = 0;
    std::optional<std::string_view> before, before_in_map;
    s->scan_record_slices(s->doc_count(), [&](uint64_t first, const uint8_t* records, uint64_t n,
                                              RecordPaths& paths) {
      for (uint64_t k = 0; k < n; ++k) {
        const uint8_t* r = records + kDocRecordSize * k;
        const std::optional<std::string_view> copied = paths.of(r), in_map = s->record_path(r);
        if (copied != in_map || before != before_in_map) ++mismatches;
        before = copied;
        before_in_map = in_map;
        ++compared;
      }
      return first < s->doc_count();
    });
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(compared, s->doc_count());
  };
  check("at its path");
  std::filesystem::rename(other, path);
  check("another shard in its place");
  std::filesystem::remove(path);
  check("gone");
}

// Posting lists looked up with a ShardDescriptor read their lengths through the file: every gram
// (and every case variant) gives the same list as through the mapping, whether the path still
// names the file, names another shard written in its place, is gone, or the file was cut short
// (then both report the same damage).
TEST(ShardPostings, LengthsThroughTheFileGiveWhatTheMappingGives) {
  TempDir dir;
  std::vector<TestDoc> docs = sample_docs_and_words(7, 60, 300, "Tok", 5000);
  const std::string good = *read_file(write_shard(dir.path(), docs));
  const std::string path = dir.file("lists.vrsk");
  std::filesystem::create_directories(dir.path() + "/other");
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"at its path", [] {}},
      {"another shard in its place",
       [&] { std::filesystem::rename(write_shard(dir.path() + "/other", sample_docs()), path); }},
      {"gone", [&] { std::filesystem::remove(path); }},
      {"cut short", [&] { ASSERT_EQ(::truncate(path.c_str(), off_t(good.size() / 3)), 0); }},
      // The map's version, damaged in place: read through the file or the mapping, the same.
      {"map version damaged",
       [&] {
         const uint64_t at = Image{good}.off(section::kGrams);
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "\x09\0\0\0\0\0\0\0", 8, off_t(at)), 8);
         ::close(fd);
       }},
  };
  // Each case twice: the descriptor's rooms its own, then shared with a second descriptor.
  for (size_t run = 0; run < 2 * std::size(cases); ++run) {
    const Case& c = cases[run / 2];
    const bool shared = run % 2 == 1;
    SCOPED_TRACE(std::string(c.name) + (shared ? ", rooms shared" : ""));
    ::unlink(path.c_str());
    ASSERT_TRUE(atomic_write(path, good).ok());
    auto plain = Shard::open(path);
    auto through = Shard::open(path);
    ASSERT_TRUE(plain.ok() && through.ok());
    const auto grams = plain->fst_entries(section::kGrams);
    ASSERT_GT(grams.size(), 100u);
    c.change();
    // With shared rooms, a second descriptor reads each list again between the first's reads:
    // what either kept stays as read.
    ListRooms rooms;
    ShardDescriptor file(*through, shared ? &rooms : nullptr);
    ShardDescriptor second(*through, &rooms);
    size_t compared = 0;
    // Every list read through `file`, compared again once all are read: a copy lasts as long as
    // `file`, however many reads came after it.
    std::vector<std::pair<ByteView, ByteView>> read;
    size_t copies = 0;
    for (const auto& [gram, offset] : grams) {
      const auto a = plain->gram_postings(gram);
      const auto b = through->gram_postings(gram, &file);
      ASSERT_EQ(a.has_value(), b.has_value()) << gram;
      if (a) {
        EXPECT_EQ(a->data(), plain->section(section::kPostings)->data() + offset + 4) << gram;
        read.emplace_back(*a, *b);
        if (shared) {
          const auto again = through->gram_postings(gram, &second);
          ASSERT_TRUE(again.has_value()) << gram;
          read.emplace_back(*a, *again);
        }
        const ByteView in_map = *through->section(section::kPostings);
        copies += b->data() < in_map.data() || b->data() >= in_map.data() + in_map.size();
        // The same bytes, in the mapping or (a short list read with its length) in `file`.
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()),
                  std::string_view(reinterpret_cast<const char*>(a->data()), a->size()))
            << gram;
        ++compared;
      }
      std::vector<ByteView> va, vb;
      plain->gram_postings_any_case(gram, va);
      through->gram_postings_any_case(gram, vb, &file);
      ASSERT_EQ(va.size(), vb.size()) << gram;
      for (size_t k = 0; k < va.size(); ++k) {
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(vb[k].data()), vb[k].size()),
                  std::string_view(reinterpret_cast<const char*>(va[k].data()), va[k].size()))
            << gram;
      }
    }
    for (const auto& [a, b] : read) {
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
    }
    // Only a file still at its path is read through; most of its lists are short.
    if (std::string_view(c.name) == "at its path") {
      EXPECT_GT(copies, compared / 2);
    } else {
      EXPECT_EQ(copies, 0u);
    }
    const bool damaged = std::string_view(c.name) == "cut short" ||
                         std::string_view(c.name) == "map version damaged";
    if (!damaged) {
      EXPECT_EQ(compared, grams.size());
    }
    const std::optional<Error> da = plain->lookup_damage(), db = through->lookup_damage();
    ASSERT_EQ(da.has_value(), db.has_value());
    if (da) {
      EXPECT_EQ(da->to_string(), db->to_string());
    }
    EXPECT_EQ(damaged, da.has_value());
  }
}

// Grams looked up together (find_grams, read_gram_lists, take_gram_lists) give each gram the
// lists, in order, that one-gram lookups give, and leave the same damage recorded; grams past
// the `count` read are never taken, so their damage is never recorded. Lengths read through the
// file, through the mapping (the path names no file), with a list length or the map damaged,
// and with the file cut short. The map's nodes are read through the file too (one-gram lookups
// read them in place), with room for every block they touch, for one block or for two, so that
// copies are dropped and read again within a walk and nodes wider than the room are read in
// place.
TEST(ShardPostings, GramsLookedUpTogetherGiveWhatOneByOneGives) {
  TempDir dir;
  std::vector<TestDoc> docs = sample_docs_and_words(7, 60, 300, "Tok", 5000);
  const std::string good = *read_file(write_shard(dir.path(), docs));
  const std::string path = dir.file("together.vrsk");
  std::vector<std::pair<std::string, uint64_t>> entries;
  {
    ASSERT_TRUE(atomic_write(path, good).ok());
    auto s = Shard::open(path);
    ASSERT_TRUE(s.ok());
    entries = s->fst_entries(section::kGrams);
  }
  ASSERT_GT(entries.size(), 200u);
  // Every 7th gram, in an order that is not the map's, with absent grams among them.
  std::vector<std::string> keys;
  for (size_t i = 0; i < entries.size(); i += 7) keys.push_back(entries[i].first);
  std::reverse(keys.begin(), keys.end());
  keys.insert(keys.begin() + 3, "\x01\x02\x03");
  keys.push_back("zz\xff");
  const auto put = [&](uint64_t at, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(at)), ssize_t(bytes.size()));
    ::close(fd);
  };
  // The list of the 5th key, then the 9th, given a length that does not fit POSTINGS.
  const auto list_of = [&](size_t k) {
    for (const auto& [gram, offset] : entries)
      if (gram == keys[k]) return Image{good}.off(section::kPostings) + offset;
    return uint64_t(0);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"at its path", [] {}},
      {"gone", [&] { std::filesystem::remove(path); }},
      {"list lengths damaged",
       [&] {
         put(list_of(5), std::string_view("\xf0\xff\xff\x7f", 4));
         put(list_of(9), std::string_view("\xf0\xff\xff\xff", 4));
       }},
      {"map version damaged",
       [&] { put(Image{good}.off(section::kGrams), std::string_view("\x09\0\0\0\0\0\0\0", 8)); }},
      {"map nodes damaged",
       [&] {
         // Bytes spread over the node area, below the footer's 20 bytes.
         const uint64_t at = Image{good}.off(section::kGrams);
         const uint64_t len = Image{good}.len(section::kGrams);
         for (uint64_t k = 1; k < 8; ++k) put(at + 16 + (len - 40) * k / 8, "\xbf\x3f\xff");
       }},
      {"cut short", [&] { ASSERT_EQ(::truncate(path.c_str(), off_t(good.size() / 3)), 0); }},
  };
  const auto text = [](ByteView v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
  };
  struct Room {
    size_t blocks;
    ~Room() { set_map_copy_blocks_for_testing(0); }
  };
  for (const Case& c : cases) {
    for (const bool any_case : {false, true}) {
      // All the keys taken, or only the first few (as a literal whose 8th gram no shard holds).
      for (const size_t count : {keys.size(), size_t(8)}) {
        for (const size_t blocks : {size_t(0), size_t(1), size_t(2)}) {
          Room room{blocks};
          set_map_copy_blocks_for_testing(blocks);
          SCOPED_TRACE(std::string(c.name) + (any_case ? ", any case" : ", by case") + ", " +
                       std::to_string(count) + " taken, room for " + std::to_string(blocks) +
                       " blocks");
          ::unlink(path.c_str());
          ASSERT_TRUE(atomic_write(path, good).ok());
          auto one = Shard::open(path);
          auto together = Shard::open(path);
          ASSERT_TRUE(one.ok() && together.ok());
          c.change();
          ShardDescriptor file_one(*one), file_together(*together);
          GramLists found = together->find_grams(keys, any_case, &file_together);
          together->read_gram_lists(found, count, &file_together);
          for (size_t i = 0; i < count; ++i) {
            std::vector<ByteView> a, b;
            if (any_case) {
              one->gram_postings_any_case(keys[i], a, &file_one);
            } else if (auto list = one->gram_postings(keys[i], &file_one)) {
              a.push_back(*list);
            }
            together->take_gram_lists(found, i, b);
            ASSERT_EQ(a.size(), b.size()) << i;
            for (size_t k = 0; k < a.size(); ++k) {
              EXPECT_EQ(text(a[k]), text(b[k])) << i;
              // A list left in the mapping, read again through the file: the same bytes.
              EXPECT_EQ(text(together->copied_list(b[k], &file_together)), text(a[k])) << i;
            }
          }
          const std::optional<Error> da = one->lookup_damage(), db = together->lookup_damage();
          ASSERT_EQ(da.has_value(), db.has_value());
          if (da) {
            EXPECT_EQ(da->to_string(), db->to_string());
          }
          // Every damage but the nodes' lies on the first 8 keys' paths (the 5th key's list, the
          // map's version, the cut), so it is met whether all keys are taken or only those.
          const std::string_view name = c.name;
          if (name != "map nodes damaged") {
            EXPECT_EQ(da.has_value(), name != "at its path" && name != "gone");
          }
        }
      }
    }
  }
}

// Definitions looked up through a descriptor of the file (the SYMBOLS map's nodes copied, the
// list read with its length) give what lookups in the mapping give, and record the same damage:
// with the file at its path, gone, the map's nodes or the lists damaged, and room for only one
// block of the map, so that nodes are read again or wider ones in place.
TEST(ShardSymbols, LookupsThroughTheFileGiveWhatTheMappingGives) {
  TempDir dir;
  std::vector<TestDoc> docs = sample_docs();
  for (int i = 0; i < 400; ++i)
    docs.push_back(make_doc("s" + std::to_string(i) + ".c", "int f" + std::to_string(i) + ";\n", 0,
                            {{"name_" + std::to_string(i % 97) + std::string(i % 13, 'x'),
                              SymbolKind::kFn, uint32_t(1 + i % 5), 0, i % 3 ? "Outer" : ""}}));
  const std::string good = *read_file(write_shard(dir.path(), docs));
  const std::string path = dir.file("symbols.vrsk");
  const auto put = [&](uint64_t at, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(at)), ssize_t(bytes.size()));
    ::close(fd);
  };
  const auto spread = [&](uint32_t kind) {
    const uint64_t at = Image{good}.off(kind), len = Image{good}.len(kind);
    for (uint64_t k = 1; k < 6; ++k) put(at + 16 + (len - 40) * k / 6, "\x9f\x7e");
  };
  struct Case {
    const char* name;
    size_t blocks;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"at its path", 0, [] {}},
      {"one block of room", 1, [] {}},
      {"gone", 0, [&] { std::filesystem::remove(path); }},
      {"map nodes damaged", 0, [&] { spread(section::kSymbols); }},
      {"map nodes damaged, one block of room", 1, [&] { spread(section::kSymbols); }},
      {"lists damaged", 0, [&] { spread(section::kSymbolPostings); }},
  };
  struct Room {
    ~Room() { set_map_copy_blocks_for_testing(0); }
  } room;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_map_copy_blocks_for_testing(c.blocks);
    ::unlink(path.c_str());
    ASSERT_TRUE(atomic_write(path, good).ok());
    auto plain = Shard::open(path);
    auto through = Shard::open(path);
    ASSERT_TRUE(plain.ok() && through.ok());
    std::vector<std::string> names;
    for (const auto& [name, offset] : plain->fst_entries(section::kSymbols)) names.push_back(name);
    ASSERT_GT(names.size(), 90u);
    names.push_back("absent_name");
    names.push_back("name_");
    c.change();
    ShardDescriptor file(*through);
    size_t found = 0;
    for (const std::string& name : names) {
      const std::vector<SymbolPosting> a = plain->symbol_postings(name);
      const std::vector<SymbolPosting> b = through->symbol_postings(name, &file);
      ASSERT_EQ(a.size(), b.size()) << name;
      for (size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(a[k].docid, b[k].docid) << name;
        EXPECT_EQ(a[k].kind, b[k].kind) << name;
        EXPECT_EQ(a[k].line, b[k].line) << name;
        EXPECT_EQ(a[k].container, b[k].container) << name;
      }
      found += !a.empty();
    }
    const std::optional<Error> da = plain->lookup_damage(), db = through->lookup_damage();
    ASSERT_EQ(da.has_value(), db.has_value());
    if (da) {
      EXPECT_EQ(da->to_string(), db->to_string());
    }
    if (std::string_view(c.name).find("damaged") == std::string_view::npos) {
      EXPECT_FALSE(da.has_value());
      EXPECT_EQ(found, names.size() - 2);
    }
  }
}

// Random damage to a small shard: opening and every read either work or fail cleanly.
TEST(ShardCorruption, RandomDamageNeverCrashes) {
  TempDir dir;
  std::vector<TestDoc> docs = sample_docs();
  for (int i = 0; i < 8; ++i)
    docs.push_back(make_doc("x" + std::to_string(i), "more text " + std::to_string(i), 0,
                            {{"sym", SymbolKind::kVar, 2, 0, "C"}}, {{"callee", "caller", 3}}));
  std::string good = *read_file(write_shard(dir.path(), docs));
  std::mt19937 rng(12345);
  std::string path = dir.file("fuzz.vrsk");
  int opened = 0;
  for (int iter = 0; iter < 400; ++iter) {
    std::string img = good;
    int mode = int(rng() % 4);
    if (mode == 0) {
      img.resize(rng() % img.size());
    } else {
      // Damage before the TOMBSTONES padding most of the time, where the structure is.
      size_t limit = mode == 1 ? 64 + 11 * 24 : std::min<size_t>(img.size(), 4096);
      int flips = 1 + int(rng() % 6);
      for (int k = 0; k < flips; ++k) img[rng() % limit] = char(rng());
      if (mode == 3) img[img.size() - 1 - rng() % 40] = char(rng());
    }
    ::unlink(path.c_str());
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(img.data(), std::streamsize(img.size()));
    }
    auto s = Shard::open(path);
    if (!s.ok()) continue;
    ++opened;
    uint64_t n = std::min<uint64_t>(s->doc_count(), 64);
    for (uint32_t d = 0; d < n + 1; ++d) {
      (void)s->doc(d);
      (void)s->content(d);
    }
    for (uint32_t kind : {section::kGrams, section::kSymbols, section::kCalls}) {
      auto entries = s->fst_entries(kind);
      for (size_t e = 0; e < entries.size() && e < 50; ++e) {
        (void)s->fst_get(kind, entries[e].first);
        if (kind == section::kGrams) {
          if (auto list = s->payload_list(section::kPostings, entries[e].second)) {
            codec::PostingCursor cur(*list);
            for (int k = 0; k < 1000 && cur.next_docid(); ++k) {
            }
          }
        }
      }
    }
    (void)s->symbol_postings("sym");
    (void)s->call_postings("callee");
    (void)s->cstr_at(uint32_t(rng()));
    if (iter % 16 == 0) {  // each rewrite is synced to disk: keep them few
      uint32_t d = uint32_t(rng() % 16);
      (void)s->delete_docs({&d, 1});
    }
  }
  EXPECT_GT(opened, 20);
}

// A shard file cut short in place while it is mapped (a disk tool or a user; writers never do it):
// every read past the new end is a fault on the mapping. The reads answer (with what the cut
// left) and the shard reports itself damaged, naming the file; the process goes on.
TEST(ShardCutShort, ReadsPastTheEndAreDamageNotACrash) {
  TempDir dir;
  std::vector<TestDoc> docs = sample_docs_and_words(3, 40, 400, "w", 100000);
  const std::string good = *read_file(write_shard(dir.path(), docs));
  ASSERT_GT(good.size(), 3 * 4096u);
  const std::string path = dir.file("cut.vrsk");
  struct Case {
    const char* name;
    size_t keep;  // bytes left in the file
  };
  const Case cases[] = {{"emptied", 0}, {"one page left", 4096}, {"half left", good.size() / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    ASSERT_TRUE(atomic_write(path, good).ok());
    auto s = Shard::open(path);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    const auto grams = s->fst_entries(section::kGrams);
    ASSERT_FALSE(s->lookup_damage());
    ASSERT_EQ(::truncate(path.c_str(), off_t(c.keep)), 0);
    for (uint32_t d = 0; d < s->doc_count(); ++d) {
      (void)s->doc(d);
      (void)s->content(d);
    }
    for (const auto& g : grams) {
      std::vector<uint32_t> ids;
      s->gram_doc_ids(g.first, ids);
    }
    (void)s->symbol_postings("sym");
    (void)s->call_postings("callee");
    (void)s->fst_entries(section::kSymbols);
    std::optional<Error> e = s->lookup_damage();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->to_string(), "reading " + path + ": shard: file cut short while in use (" +
                                  std::to_string(good.size()) + " bytes when opened, " +
                                  std::to_string(c.keep) + " bytes now)");
  }
  // A fresh open sees the file as it is now.
  auto again = Shard::open(path);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().to_string().find(path), std::string::npos);
}

// A fault on a mapping that no shard guards still ends the process, as it always did.
TEST(ShardCutShortDeathTest, FaultsElsewhereAreNotSwallowed) {
  TempDir dir;
  const std::string path = dir.file("plain");
  ASSERT_TRUE(atomic_write(path, std::string(8192, 'x')).ok());
  auto shard = Shard::open(write_shard(dir.path(), sample_docs()));  // installs the handler
  ASSERT_TRUE(shard.ok());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* p = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(p, MAP_FAILED);
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  EXPECT_DEATH(
      {
        volatile const char* bytes = static_cast<const char*>(p);
        std::printf("%d\n", bytes[100]);
      },
      "");
  ::munmap(p, 8192);
}

// Several processes tombstone one shard at the same time: every deletion survives.
TEST(ShardTombstones, ConcurrentProcessesLoseNothing) {
  TempDir dir;
  std::vector<TestDoc> docs;
  for (int i = 0; i < 64; ++i)
    docs.push_back(make_doc("p" + std::to_string(i), "doc " + std::to_string(i)));
  std::string path = write_shard(dir.path(), docs);
  ASSERT_FALSE(path.empty());
  constexpr int kProcs = 4;
  set_tombstone_rewrite_pause_for_testing(3000);  // a wide window between read and write
  std::vector<pid_t> kids;
  for (int k = 0; k < kProcs; ++k) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = Shard::open(path);  // opened before any deletion by the others lands
      if (!s.ok()) ::_exit(2);
      for (uint32_t d = uint32_t(k); d < 64; d += kProcs) {
        if (!s->delete_docs({&d, 1}).ok()) ::_exit(3);
        // Readers in between never see a torn section.
        auto r = Shard::open(path);
        if (!r.ok()) ::_exit(4);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  set_tombstone_rewrite_pause_for_testing(0);
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto s = Shard::open(path);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->tombstones().cardinality(), 64u);
}

}  // namespace
}  // namespace korvane::index
