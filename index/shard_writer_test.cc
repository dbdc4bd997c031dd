/*
 * Exercises ShardWriter by writing shards into temporary folders and checking them two ways: byte
 * by byte through the header, the section directory and fixed offsets, and through Shard::open and
 * its readers. Tests that compare whole files or META text pin the creation time with
 * set_created(0), so that two writes of the same documents can be compared byte for byte. The
 * tests cover section layout and alignment, replacement of queued documents, symbol and call
 * payloads, gram statistics, dictionary training at the end and while documents arrive, string
 * interning, the temporary file's life and the before-write hook.
 */
#include "index/shard_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/file_util.h"
#include "index/publication_lock.h"
#include "index/shard.h"
#include "index/shard_testing.h"
#include "types/codec.h"

namespace korvane::index {
namespace {

using testing::make_doc;
using testing::TempDir;
using testing::TestDoc;
using testing::write_shard;

// One entry of the section directory as this test reads it: the section kind, its offset from the
// start of the file and its length in bytes.
struct Dir {
  uint32_t kind;
  uint64_t off, len;
};

// Reads the section count from the u32 at byte 12 of the header, then the entries that start at
// byte 64, 24 bytes each: kind at +0, offset at +8, length at +16, with bytes 4 to 7 of an entry
// not read. Entry 2 therefore starts at byte 64 + 48 = 112. Nothing is bounds-checked, so the file
// must hold every entry.
std::vector<Dir> directory(const std::string& file) {
  std::vector<Dir> out;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(file.data());
  uint32_t n = load_u32_le(p + 12);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = p + 64 + 24 * i;
    out.push_back({load_u32_le(e), load_u64_le(e + 8), load_u64_le(e + 16)});
  }
  return out;
}

// The files of a folder but its publication lock, which stays once a writer created it.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename() != kPublicationLockName) out.push_back(e.path().filename());
  // Sorted so that a test comparing names does not depend on the order in which the folder is
  // listed.
  std::sort(out.begin(), out.end());
  return out;
}

// An empty shard with creation time 0 pins every byte that does not depend on documents.
TEST(ShardWriter, EmptyShardLayout) {
  TempDir dir;
  auto w = ShardWriter::create(dir.path());
  ASSERT_TRUE(w.ok());
  w->set_created(0);
  auto path = std::move(*w).finish({});
  ASSERT_TRUE(path.ok()) << path.error().to_string();
  auto file = *read_file(*path);
  EXPECT_EQ(file.substr(0, 8), "VRSKSHD1");
  const uint8_t* p = reinterpret_cast<const uint8_t*>(file.data());
  EXPECT_EQ(load_u32_le(p + 8), 1u);
  // The u32 at byte 12 is the section count that directory() reads: eleven sections.
  EXPECT_EQ(load_u32_le(p + 12), 11u);
  EXPECT_EQ(load_u64_le(p + 16), 0u);
  EXPECT_EQ(file.substr(32, 32), std::string(32, '\0'));
  auto dirs = directory(file);
  ASSERT_EQ(dirs.size(), 11u);
  for (uint32_t k = 0; k < 11; ++k) EXPECT_EQ(dirs[k].kind, k + 1);
  // Eleven 24-byte entries after the 64-byte header end at 64 + 264 = 328, where the first section
  // starts.
  EXPECT_EQ(dirs[0].off, 328u);  // DOCS
  EXPECT_EQ(dirs[0].len, 0u);
  // DOCS and STRINGS both start at 328 because DOCS is empty.
  EXPECT_EQ(dirs[1].off, 328u);  // STRINGS: the u32 repository count only
  EXPECT_EQ(dirs[1].len, 4u);
  for (uint32_t k : {2u, 4u, 6u, 8u}) EXPECT_EQ(dirs[k].len, 0u) << k;  // CONTENT, payloads
  for (uint32_t k : {3u, 5u, 7u}) EXPECT_EQ(dirs[k].len, 39u) << k;     // empty maps
  // The tombstone section keeps its full fixed size even with nothing deleted.
  EXPECT_EQ(dirs[9].len, 65536u);
  EXPECT_EQ(file.substr(dirs[9].off, 4), std::string("\x3a\x30\0\0", 4));
  // The empty set, zeros, then its copy and the check (8 bytes and a complete record).
  const std::string empty("\x3a\x30\0\0\0\0\0\0", 8);
  // Bytes 4 to 7 of the front list are its zero container count, so the zeros run from offset 4 up
  // to 65536 - 72 = 65464, where the copy starts.
  EXPECT_EQ(file.substr(dirs[9].off + 4, 65536 - 4 - 72), std::string(65536 - 4 - 72, '\0'));
  EXPECT_EQ(file.substr(dirs[9].off + 65536 - 72, 8), empty);
  EXPECT_EQ(file.substr(dirs[9].off, 65536), initial_tombstone_section(65536));
  // META follows the tombstone section with no padding, since 65536 is a multiple of 8, and it
  // runs to the end of the file.
  EXPECT_EQ(file.substr(dirs[9].off + 65536), file.substr(dirs[10].off));
  EXPECT_EQ(file.size(), dirs[10].off + dirs[10].len);
  EXPECT_EQ(
      file.substr(dirs[10].off),
      R"({"repos":[],"doc_count":0,"total_raw_bytes":0,"gram_stats":[],"zstd_dict":null,"created":"1970-01-01T00:00:00Z",)"
      // CRC-32C of no bytes, and of STRINGS's four zero bytes.
      R"("docs_crc32c":0,"strings_crc32c":1214729159})");
  // Every section after the first starts on an 8-byte boundary, and the gap between the end of one
  // section and the start of the next holds only zeros.
  for (size_t k = 1; k < dirs.size(); ++k) {
    EXPECT_EQ(dirs[k].off % 8, 0u);
    EXPECT_EQ(file.substr(dirs[k - 1].off + dirs[k - 1].len,
                          dirs[k].off - dirs[k - 1].off - dirs[k - 1].len),
              std::string(dirs[k].off - dirs[k - 1].off - dirs[k - 1].len, '\0'));
  }
  // The reader must accept the layout checked above.
  auto shard = Shard::open(*path);
  ASSERT_TRUE(shard.ok()) << shard.error().message();
  EXPECT_EQ(shard->doc_count(), 0u);
  EXPECT_TRUE(shard->tombstones().empty());
}

TEST(ShardWriter, AlignmentBetweenSections) {
  TempDir dir;
  std::vector<TestDoc> docs = {make_doc("abc", "x"), make_doc("def", "y"), make_doc("ghi", "z")};
  auto path = write_shard(dir.path(), docs, {""});
  ASSERT_FALSE(path.empty());
  auto dirs = directory(*read_file(path));
  // Three documents give a DOCS section of 3 x 48 = 144 bytes from 328, so STRINGS starts at 472,
  // already on an 8-byte boundary. STRINGS then holds 21 bytes and ends at 493, and CONTENT is
  // pushed up to the next multiple of 8, 496.
  EXPECT_EQ(dirs[0].len, 144u);
  EXPECT_EQ(dirs[1].off, 472u);
  EXPECT_EQ(dirs[1].len, 21u);  // count, one table entry, "abcdefghi"
  EXPECT_EQ(dirs[2].off, 496u);
}

// Queue positions keep counting through replacements, but the shard holds only the documents that
// were not replaced, in queue order.
TEST(ShardWriter, LaterDocumentReplacesQueuedOne) {
  TempDir dir;
  auto w = ShardWriter::create(dir.path());
  ASSERT_TRUE(w.ok());
  auto a1 =
      make_doc("a.rs", "fn first_version() {}", 0, {{"first_version", SymbolKind::kFn, 1, 3, ""}});
  auto b = make_doc("b.rs", "fn bee() {}");
  auto a2 = make_doc("a.rs", "fn second() {}");
  auto other_repo = make_doc("a.rs", "fn other() {}", 1);
  EXPECT_EQ(*w->add_doc(a1.meta, a1.content, a1.artifact), 0u);
  EXPECT_EQ(*w->add_doc(b.meta, b.content, b.artifact), 1u);
  // a2 has the same repo_id and path as a1 and replaces it, while other_repo shares only the path
  // and is kept.
  EXPECT_EQ(*w->add_doc(a2.meta, a2.content, a2.artifact), 2u);
  EXPECT_EQ(*w->add_doc(other_repo.meta, other_repo.content, other_repo.artifact), 3u);
  auto path = std::move(*w).finish({"r0", "r1"});
  ASSERT_TRUE(path.ok());
  auto s = Shard::open(*path);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The survivors b, a2 and other_repo become docids 0, 1 and 2.
  ASSERT_EQ(s->doc_count(), 3u);
  EXPECT_EQ(s->doc(0)->path, "b.rs");
  EXPECT_EQ(*s->content(1), "fn second() {}");
  EXPECT_EQ(s->doc(2)->repo_id, 1u);
  // The replaced document's symbol is gone along with its grams; "fir" occurs in no surviving
  // content.
  EXPECT_TRUE(s->symbol_postings("first_version").empty());
  EXPECT_FALSE(s->gram_postings("fir"));
  // The same path in two repositories shares its bytes in the blob.
  auto docs = *s->section(section::kDocs);
  // DOCS rows are 48 bytes wide, and the u32 at byte 20 of the rows for docids 1 and 2 is
  // compared.
  EXPECT_EQ(load_u32_le(docs.data() + 48 * 1 + 20), load_u32_le(docs.data() + 48 * 2 + 20));
}

// Two symbols with one name in one document, and one callee called from two documents, show how
// payload lists encode docids and strings.
TEST(ShardWriter, SymbolAndCallPayloads) {
  TempDir dir;
  std::vector<TestDoc> docs;
  for (int i = 0; i < 8; ++i)
    docs.push_back(make_doc("f" + std::to_string(i), "content " + std::to_string(i)));
  // The container holds a zero byte, and it is stored cut there, so it reads back as "Outer".
  docs[2].artifact.symbols = {{"dup", SymbolKind::kFn, 4, 0, std::string("Outer\0tail", 10)},
                              {"dup", SymbolKind::kMethod, 9, 0, ""}};
  docs[3].artifact.calls = {{"callee", "", 5}};
  docs[7].artifact.calls = {{"callee", "main", 11}};
  auto path = write_shard(dir.path(), docs);
  auto s = Shard::open(path);
  ASSERT_TRUE(s.ok());
  auto off = s->fst_get(section::kSymbols, "dup");
  ASSERT_TRUE(off);
  auto body = s->payload_list(section::kSymbolPostings, *off);
  ASSERT_TRUE(body);
  auto sym = decode_sym_payload(*body);
  ASSERT_EQ(sym.size(), 2u);
  EXPECT_EQ(sym[0].docid, 2u);
  EXPECT_EQ(sym[1].docid, 2u);  // stored delta 0
  EXPECT_EQ((*body)[0], 2);     // first entry: the docid itself
  EXPECT_EQ(s->cstr_at(sym[0].container_offset), "Outer");
  EXPECT_EQ(s->cstr_at(sym[1].container_offset), "");
  auto calls_body = s->payload_list(section::kCallPostings, *s->fst_get(section::kCalls, "callee"));
  ASSERT_TRUE(calls_body);
  auto calls = decode_call_payload(*calls_body);
  ASSERT_EQ(calls.size(), 2u);
  // The call list likewise starts with the docid of its first entry, 3.
  EXPECT_EQ((*calls_body)[0], 3);
  EXPECT_EQ(calls[1].docid, 7u);
  // An empty container and an empty caller point at the same lone zero byte.
  EXPECT_EQ(calls[0].caller_offset, sym[1].container_offset);
  auto posted = s->symbol_postings("dup");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].container, "Outer");
  EXPECT_EQ(posted[1].kind, uint8_t(SymbolKind::kMethod));
  EXPECT_EQ(posted[1].line, 9u);
  auto cp = s->call_postings("callee");
  ASSERT_EQ(cp.size(), 2u);
  EXPECT_EQ(cp[1].caller, "main");
  EXPECT_EQ(cp[1].line, 11u);
}

// Document "one" holds 10001 distinct grams from 0x610000 upward, and document "two" holds only
// the last of them, 0x610000 + 10000, so 10001 grams compete for 10000 places.
TEST(ShardWriter, GramStatsKeepTheTenThousandMostCommon) {
  TempDir dir;
  std::vector<TestDoc> docs(1);
  docs[0] = make_doc("one", "");
  for (uint32_t g = 0; g < 10001; ++g) docs[0].artifact.grams.push_back(0x610000 + g);
  docs.push_back(make_doc("two", ""));
  docs[1].artifact.grams = {0x610000 + 10000};
  auto s = Shard::open(write_shard(dir.path(), docs));
  ASSERT_TRUE(s.ok());
  const auto& stats = s->meta().gram_stats;
  ASSERT_EQ(stats.size(), 10000u);
  EXPECT_EQ(stats[0].second, 2u);  // the one gram in both documents comes first
  // 0x610000 + 10000 is 0x612710, whose three bytes are 'a', 0x27 (an apostrophe) and 0x10.
  EXPECT_EQ(stats[0].first, "a'\x10");
  // Grams seen once follow in ascending order, starting from 0x610000.
  EXPECT_EQ(stats[1].first, std::string("a\0\0", 3));
  EXPECT_EQ(stats[1].second, 1u);
  // The 10000 places hold the shared gram and 0x610000 to 0x610000 + 9998, so 0x610000 + 9999 is
  // the one left out.
  EXPECT_EQ(stats.back().first, gram_bytes(0x610000 + 9998));
}

TEST(ShardWriter, DictionaryFromAtLeast101Documents) {
  for (int n : {100, 101}) {
    SCOPED_TRACE(n);
    TempDir dir;
    std::vector<TestDoc> docs;
    for (int i = 0; i < n; ++i)
      docs.push_back(
          make_doc("src/file" + std::to_string(i) + ".rs",
                   "use std::collections::HashMap;\nfn handler_" + std::to_string(i) +
                       "(map: &mut HashMap<String, u32>) -> Option<u32> {\n    map.get(\"key" +
                       std::to_string(i * 7) + "\").copied()\n}\n"));
    auto s = Shard::open(write_shard(dir.path(), docs));
    ASSERT_TRUE(s.ok()) << s.error().message();
    // With 100 documents no dictionary is trained and with 101 one is; the contents read back the
    // same either way.
    EXPECT_EQ(s->meta().zstd_dict.has_value(), n >= 101);
    for (int i = 0; i < n; ++i) {
      auto c = s->content(uint32_t(i));
      ASSERT_TRUE(c.ok()) << c.error().message();
      EXPECT_EQ(*c, docs[size_t(i)].content);
    }
  }
}

// From the 512th live document on, the dictionary is trained while documents still arrive and
// contents are compressed as they come. A document replaced among the samples makes that
// dictionary wrong: the shard must come out as if the survivors had been queued in order.
TEST(ShardWriter, EarlyDictionaryGivesTheSameShardAsTheSurvivorsInOrder) {
  // Contents differ by their number and by a run of 0 to 96 x 13 = 1248 'x' bytes, so each one
  // stays far below the kDictMaxSampleLen cut.
  auto content = [](int i) {
    return "#include <map>\nint handler_" + std::to_string(i) + "(std::map<int, int>& m) {\n" +
           std::string(size_t(i % 97) * 13, 'x') + "\n  return m[" + std::to_string(i * 7) +
           "];\n}\n";
  };
  // Positions 3 and 511 lie among the first 512 documents that give the samples; 550 comes after
  // them, so replacing it leaves the early dictionary valid.
  for (int replaced : {3, 511, 550}) {
    SCOPED_TRACE(replaced);
    TempDir dir;
    std::vector<TestDoc> queued, survivors;
    for (int i = 0; i < 600; ++i) {
      queued.push_back(make_doc("f" + std::to_string(i) + ".cc", content(i)));
      if (i != replaced) survivors.push_back(queued.back());
    }
    // The 601st document repeats the path of the `replaced` one with other content, so it replaces
    // that document.
    queued.push_back(make_doc("f" + std::to_string(replaced) + ".cc", content(1000)));
    survivors.push_back(queued.back());
    std::string files[2];
    // Pass 0 queues all 601 documents, and pass 1 queues only the 600 survivors with the
    // replacement last.
    for (int k = 0; k < 2; ++k) {
      auto w = ShardWriter::create(dir.path());
      ASSERT_TRUE(w.ok());
      w->set_created(0);
      for (const TestDoc& d : k == 0 ? queued : survivors)
        ASSERT_TRUE(w->add_doc(d.meta, d.content, d.artifact).ok());
      auto path = std::move(*w).finish({""});
      ASSERT_TRUE(path.ok()) << path.error().to_string();
      auto s = Shard::open(*path);
      ASSERT_TRUE(s.ok()) << s.error().message();
      EXPECT_TRUE(s->meta().zstd_dict.has_value());
      ASSERT_EQ(s->doc_count(), survivors.size());
      for (uint32_t i = 0; i < survivors.size(); ++i)
        EXPECT_EQ(*s->content(i), survivors[i].content);
      files[k] = *read_file(*path);
    }
    // Each writer draws its own ULID, and the files must still match byte for byte.
    EXPECT_TRUE(files[0] == files[1]);
  }
}

// Samples given ahead train the dictionary only when they are the documents' own; given wrong
// (shifted by a document, one too many, a longer cut), the shard is the same as without
// them. Counts below and above the sample count.
TEST(ShardWriter, SamplesGivenAheadChangeNoByte) {
  auto content = [](int i) {
    return "#include <map>\nint handler_" + std::to_string(i) + "(std::map<int, int>& m) {\n" +
           std::string(size_t(i % 97) * 13, 'x') + "\n  return m[" + std::to_string(i * 7) +
           "];\n}\n";
  };
  // Each case's samples differ from the documents' own in one way: starting one content later,
  // holding one content more, or making the last sample longer than the cut.
  struct Case {
    std::string_view name;
    int first, count;  // the samples: contents first .. first + count - 1
    bool cut_long;     // the last sample is longer than the cut
  };
  // 150 documents give fewer samples than kDictMaxSamples, so `own` is 150; 520 documents give
  // more, so `own` is 512.
  for (int docs : {150, 520}) {
    const int own = std::min<int>(docs, int(kDictMaxSamples));
    const Case cases[] = {
        {"the documents' own", 0, own, false},
        {"shifted by one", 1, own, false},
        {"one too many", 0, own + 1, false},
        {"cut too long", 0, own, true},
    };
    std::vector<TestDoc> queued;
    for (int i = 0; i < docs; ++i)
      queued.push_back(make_doc("f" + std::to_string(i) + ".cc", content(i)));
    TempDir dir;
    auto write = [&](const Case* c) -> std::string {
      auto w = ShardWriter::create(dir.path());
      EXPECT_TRUE(w.ok());
      w->set_created(0);
      if (c) {
        std::string samples;
        std::vector<size_t> lengths;
        for (int i = c->first; i < c->first + c->count; ++i) {
          std::string s = content(i);
          // Appending 65536 bytes makes the last sample longer than any content cut at
          // kDictMaxSampleLen could be.
          if (c->cut_long && i == c->first + c->count - 1) s += std::string(kDictMaxSampleLen, 'y');
          samples += s;
          lengths.push_back(s.size());
        }
        w->train_ahead(std::move(samples), std::move(lengths));
      }
      for (const TestDoc& d : queued) EXPECT_TRUE(w->add_doc(d.meta, d.content, d.artifact).ok());
      auto path = std::move(*w).finish({""});
      EXPECT_TRUE(path.ok()) << path.error().to_string();
      auto s = Shard::open(*path);
      EXPECT_TRUE(s.ok());
      for (uint32_t i = 0; i < queued.size(); ++i) EXPECT_EQ(*s->content(i), queued[i].content);
      return *read_file(*path);
    };
    // The shard written without samples is the reference that every case must equal.
    const std::string plain = write(nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(docs) + " documents");
      EXPECT_TRUE(write(&c) == plain);
    }
  }
}

// A tenth of the sample bytes, clamped: 5000 gives 500, which is raised to 1024; 500000 gives
// 50000; 10000000 gives 1000000, which is cut to 114688.
TEST(ShardWriter, DictionaryCapacity) {
  EXPECT_EQ(dict_capacity(5000), 1024u);
  EXPECT_EQ(dict_capacity(500000), 50000u);
  EXPECT_EQ(dict_capacity(10000000), 114688u);
}

// "path" takes bytes 0 to 3 without a terminator, and the terminated "x" takes bytes 4 and 5, so
// the blob holds 6 bytes.
TEST(ShardWriter, StringBlobInterning) {
  StringBlob b;
  EXPECT_EQ(b.intern_bytes("path"), 0u);
  EXPECT_EQ(b.intern_cstr("x"), 4u);
  // Cut at its zero byte, "x\0more" is the same C string as "x", so it gets the same offset.
  EXPECT_EQ(b.intern_cstr(std::string("x\0more", 6)), 4u);
  EXPECT_EQ(b.intern_cstr("x"), 4u);
  EXPECT_EQ(b.intern_bytes("path"), 0u);
  EXPECT_EQ(b.intern_bytes(""), 6u);  // recorded at the current length, adds nothing
  EXPECT_EQ(b.bytes(), std::string("pathx\0", 6));
  EXPECT_EQ(b.intern_bytes("x"), 6u);  // unterminated x differs from the terminated one
}

// Every content is empty, so the samples give training nothing to learn from. The shard is still
// written, without a dictionary, and the empty contents read back.
TEST(ShardWriter, TrainingFailureWritesWithoutDictionary) {
  for (int n : {101, 600}) {  // trained at the end, and while documents arrive
    SCOPED_TRACE(n);
    TempDir dir;
    std::vector<TestDoc> docs;
    for (int i = 0; i < n; ++i) docs.push_back(make_doc("e" + std::to_string(i), ""));
    auto s = Shard::open(write_shard(dir.path(), docs));
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE(s->meta().zstd_dict.has_value());
    EXPECT_EQ(*s->content(uint32_t(n - 1)), "");
  }
}

// Creating a writer puts its temporary file in the folder at once, and dropping the writer
// unfinished removes that file.
TEST(ShardWriter, TemporaryFileLifecycle) {
  TempDir dir;
  {
    auto w = ShardWriter::create(dir.path());
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(files_in(dir.path()).size(), 1u);
    EXPECT_TRUE(w->tmp_path().ends_with(".vrsk.tmp"));
    auto d = make_doc("a", "abc");
    ASSERT_TRUE(w->add_doc(d.meta, d.content, d.artifact).ok());
  }
  EXPECT_TRUE(files_in(dir.path()).empty());
  auto w = ShardWriter::create(dir.path());
  ASSERT_TRUE(w.ok());
  auto path = std::move(*w).finish({"r"});
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, w->final_path());
  auto names = files_in(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("shard-") && names[0].ends_with(".vrsk"));
  // The name is "shard-", a 26-character ULID and ".vrsk": 6 + 26 + 5 = 37 characters.
  EXPECT_EQ(names[0].size(), 6u + 26 + 5);
  // Without a publication lock handed to it, the writer takes none (and creates no lock file).
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + std::string(kPublicationLockName)));
  // The folder must already exist.
  EXPECT_FALSE(ShardWriter::create(dir.path() + "/missing").ok());
  // A chosen name that exists already is refused rather than overwritten.
  EXPECT_FALSE(ShardWriter::create_named(dir.path(), names[0].substr(6, 26)).ok());
}

// The hook runs before the shard's final name exists, and the docids it returns become the
// tombstones the new shard opens with.
TEST(ShardWriter, MergeHookTombstonesBeforeTheFileAppears) {
  TempDir dir;
  auto w = ShardWriter::create(dir.path());
  ASSERT_TRUE(w.ok());
  for (int i = 0; i < 4; ++i) {
    auto d = make_doc("p" + std::to_string(i), "text");
    ASSERT_TRUE(w->add_doc(d.meta, d.content, d.artifact).ok());
  }
  ShardWriter::BeforeWrite hook = [&]() -> Result<std::vector<uint32_t>> {
    // Only the temporary file may be in the folder while the hook runs.
    for (const std::string& name : files_in(dir.path())) EXPECT_FALSE(name.ends_with(".vrsk"));
    return std::vector<uint32_t>{1, 3};
  };
  auto path = std::move(*w).finish({"r"}, hook);
  ASSERT_TRUE(path.ok());
  auto s = Shard::open(*path);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->tombstones().to_vector(), (std::vector<uint32_t>{1, 3}));

  auto w2 = ShardWriter::create(dir.path());
  ASSERT_TRUE(w2.ok());
  std::string tmp = w2->tmp_path();
  ShardWriter::BeforeWrite failing = []() -> Result<std::vector<uint32_t>> {
    return Error("stop");
  };
  // An error from the hook ends finish with that error.
  auto failed = std::move(*w2).finish({}, failing);
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(std::filesystem::exists(tmp));  // a failed finish leaves nothing behind
  // Only the first shard is left in the folder.
  EXPECT_EQ(files_in(dir.path()).size(), 1u);
}

}  // namespace
}  // namespace korvane::index
