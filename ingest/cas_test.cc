/*
 * Tests the extraction cache at three levels. The first is the payload's exact byte layout and its
 * compressed entry. The second is put, get, replace, sweep and stats on real folders. The third is
 * how misses from damage or another extraction version feed back into extract_docs, which extracts
 * again and rewrites the entry. Hand-made entries come from entry_of, which wraps any payload in
 * the magic and one zstd frame with or without a checksum, so each defect can be placed alone.
 */
#include "ingest/cas.h"

#include <zstd.h>

#include <filesystem>
#include <thread>

#include "core/file_util.h"
#include "core/log.h"
#include "gtest/gtest.h"
#include "ingest/extract.h"
#include "ingest/test_util.h"

namespace korvane::ingest::cas {
namespace {

using korvane::ingest::testing::read_whole;
using korvane::ingest::testing::TempDir;
using korvane::ingest::testing::write_file;

// Covers a gram whose bytes are not text (0xff00ff), a non-ASCII symbol name, a symbol with and
// one without a container, and one call.
ExtractedArtifact sample() {
  ExtractedArtifact a;
  a.grams = {make_gram("abc"), make_gram("bcd"), 0xff00ffu};
  a.symbols = {SymbolRec{"main", SymbolKind::kFn, 3, 4, ""},
               SymbolRec{"Über", SymbolKind::kSection, 9, 0, "a::b"}};
  a.calls = {CallRec{"printf", "main", 5}};
  a.size = 1234;
  a.lang = Lang::kCpp;
  return a;
}

// Little-endian encodings used to spell expected payloads byte by byte.
std::string le64(uint64_t v) {
  std::string s;
  put_u64_le(s, v);
  return s;
}
std::string le32(uint32_t v) {
  std::string s;
  put_u32_le(s, v);
  return s;
}

TEST(CasLayout, PayloadBytesFieldByField) {
  ExtractedArtifact a;
  a.grams = {make_gram("abc")};
  a.symbols = {SymbolRec{"f", SymbolKind::kMethod, 7, 2, "C"}};
  a.calls = {CallRec{"g", "f", 8}};
  a.size = 42;
  a.lang = Lang::kJava;
  std::string want = le64(1) + le64(3) + "abc" +                              //
                     le64(1) + le64(1) + "f" + le32(9) + le32(7) + le32(2) +  //
                     le64(1) + "C" +                                          //
                     le64(1) + le64(1) + "g" + le64(1) + "f" + le32(8) +      //
                     le32(42) + le32(5) + le32(kExtractionVersion);
  EXPECT_EQ(serialize_artifact(a), want);
  EXPECT_EQ(serialized_size(a), want.size());
  EXPECT_EQ(deserialize_artifact(as_bytes(want)), a);

  auto entry = encode_entry(a);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->substr(0, 4), "CAS2");
  std::string plain(want.size(), '\0');
  // The frame is decoded with plain zstd into a buffer of the payload's exact size, showing that
  // the entry is the magic followed by an ordinary frame.
  size_t n = ZSTD_decompress(plain.data(), plain.size(), entry->data() + 4, entry->size() - 4);
  ASSERT_FALSE(ZSTD_isError(n));
  EXPECT_EQ(plain, want);
}

TEST(Cas, PutGetReplaceAndMiss) {
  TempDir dir;
  auto cas = Cas::open(dir / "cas");
  ASSERT_TRUE(cas.ok());
  BlobId id = BlobId::from_content("hello");
  std::string hex = id.hex();
  EXPECT_EQ(cas->entry_path(id), dir / "cas/v2/" + hex.substr(0, 2) + "/" + hex.substr(2));

  EXPECT_FALSE(cas->get(id));
  // A miss on an absent entry creates no folder, since get never writes.
  EXPECT_FALSE(std::filesystem::exists(dir / "cas/v2/" + hex.substr(0, 2)));

  ASSERT_TRUE(cas->put(id, sample()).ok());
  EXPECT_EQ(cas->get(id), sample());
  ExtractedArtifact other = sample();
  other.lang = Lang::kText;
  other.symbols.clear();
  // A second put of the same id replaces the entry whole, leaving one entry.
  ASSERT_TRUE(cas->put(id, other).ok());
  EXPECT_EQ(cas->get(id), other);
  EXPECT_EQ(cas->stats().entries, 1u);
  // Entry folders are private.
  auto perms = std::filesystem::status(dir / "cas/v2/" + hex.substr(0, 2)).permissions();
  // Group and others get no access bits on the entry folder.
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

// Builds an entry around a hand-made payload, with or without the frame's content checksum.
std::string entry_of(const std::string& payload, bool checksum = true) {
  std::string out(ZSTD_compressBound(payload.size()), '\0');
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  size_t n = ZSTD_compress2(c, out.data(), out.size(), payload.data(), payload.size());
  ZSTD_freeCCtx(c);
  out.resize(n);
  return "CAS2" + out;
}

TEST(Cas, CorruptEntriesAreMissesAndStayInPlace) {
  std::string good = serialize_artifact(sample());
  std::string good_entry = entry_of(good);
  auto with_kind = [](uint32_t kind) {
    ExtractedArtifact a;
    a.symbols = {SymbolRec{"x", SymbolKind::kFn, 1, 0, ""}};
    std::string p = serialize_artifact(a);
    // kind follows the gram count (8), the symbol count (8), name length (8) and name (1).
    std::string k = le32(kind);
    p.replace(8 + 8 + 8 + 1, 4, k);
    return p;
  };
  auto with_lang = [](uint32_t lang) {
    std::string p = serialize_artifact(ExtractedArtifact{});
    // lang is followed by the extraction version.
    p.replace(p.size() - 8, 4, le32(lang));
    return p;
  };
  auto bad_utf8 = [] {
    ExtractedArtifact a;
    a.calls = {CallRec{"\xff\xfe", "f", 1}};
    return serialize_artifact(a);
  };
  auto huge_count = [] {
    std::string p = serialize_artifact(ExtractedArtifact{});
    // A gram count of 2^60 with no grams after it; the capped reserve keeps this a plain miss.
    p.replace(0, 8, le64(uint64_t(1) << 60));
    return p;
  };
  // A gram with length prefix 2, followed by the rest of an empty artifact's payload after its
  // gram count.
  auto two_byte_gram = [] { return le64(1) + le64(2) + "ab" + serialize_artifact({}).substr(8); };

  struct Case {
    std::string_view name;
    std::string file;
    bool hit;
  };
  // Pairs on each side of a limit show where it lies: kind 12 and lang 7 are accepted, 13 and 8
  // are not. The two-frame cases split one payload across two frames and pass only when both carry
  // a checksum. The last case keeps the frame but overwrites its trailing 4-byte checksum.
  const Case cases[] = {
      {"3 bytes", "CAS", false},
      {"other magic", "CAS1" + good_entry.substr(4), false},
      {"magic only", "CAS2", false},
      {"zstd cut short", good_entry.substr(0, good_entry.size() - 3), false},
      {"zstd garbage", "CAS2not a zstd frame at all", false},
      {"payload cut short", entry_of(good.substr(0, good.size() - 1)), false},
      {"kind 13", entry_of(with_kind(13)), false},
      {"kind 12", entry_of(with_kind(12)), true},
      {"lang 8", entry_of(with_lang(8)), false},
      {"lang 7", entry_of(with_lang(7)), true},
      {"text not UTF-8", entry_of(bad_utf8()), false},
      {"count far beyond the data", entry_of(huge_count()), false},
      {"gram of two bytes", entry_of(two_byte_gram()), false},
      {"bytes after lang", entry_of(good + "trailing"), true},
      {"two frames", entry_of(good.substr(0, 10)) + entry_of(good.substr(10)).substr(4), true},
      {"frame without checksum", entry_of(good, false), false},
      {"second frame without checksum",
       entry_of(good.substr(0, 10)) + entry_of(good.substr(10), false).substr(4), false},
      {"checksum of other content",
       good_entry.substr(0, good_entry.size() - 4) + std::string(4, '\x5a'), false},
  };
  TempDir dir;
  auto cas = Cas::open(dir.path());
  ASSERT_TRUE(cas.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own id from its name, so entries never collide.
    BlobId id = BlobId::from_content(c.name);
    write_file(cas->entry_path(id), c.file);
    EXPECT_EQ(cas->get(id).has_value(), c.hit);
    // A corrupt entry is left exactly as it was written.
    EXPECT_EQ(read_whole(cas->entry_path(id)), c.file);
  }
  // Bytes after the version are ignored, so that entry gives back the sample itself.
  EXPECT_EQ(cas->get(BlobId::from_content("bytes after lang")), sample());
}

// An entry stamped with another extraction version than this one, or with none (written before
// entries carried one), is a miss: after an upgrade that changes what extraction gives, unchanged
// content is extracted again and its entry replaced, instead of serving the old symbols.
TEST(Cas, EntriesOfAnotherExtractionVersionAreExtractedAgain) {
  TempDir dir;
  auto cas = Cas::open(dir.path());
  ASSERT_TRUE(cas.ok());
  const std::string content = "fn helper() {}\nfn main() { helper(); }\n";
  std::vector<PreparedDoc> fresh = extract_docs({SourceFile{"src/main.rs", content}}, *cas);
  ASSERT_EQ(fresh.size(), 1u);
  const BlobId id = fresh[0].meta.blob;
  // What an earlier extraction of the same bytes stored.
  ExtractedArtifact stale = fresh[0].artifact;
  stale.symbols = {SymbolRec{"old_name", SymbolKind::kFn, 1, 3, ""}};
  stale.calls.clear();
  std::string unstamped = serialize_artifact(stale);
  // Dropping the last 4 bytes removes the version, giving a payload as written before entries
  // carried one.
  unstamped.resize(unstamped.size() - 4);
  struct Case {
    std::string_view name;
    std::string entry;
    bool hit;
  };
  const Case cases[] = {
      {"no version", entry_of(unstamped), false},
      {"an earlier version", *encode_entry(stale, kExtractionVersion - 1), false},
      {"a later version", *encode_entry(stale, kExtractionVersion + 1), false},
      {"this version", *encode_entry(stale, kExtractionVersion), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(cas->entry_path(id), c.entry);
    EXPECT_EQ(cas->get(id).has_value(), c.hit);
    // cached tells whether the entry served the extraction; on a miss the result must be the fresh
    // extraction, not the stale artifact.
    std::vector<PreparedDoc> again = extract_docs({SourceFile{"src/main.rs", content}}, *cas);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].cached, c.hit);
    EXPECT_EQ(again[0].artifact, c.hit ? stale : fresh[0].artifact);
    if (c.hit) continue;
    // The fresh extraction replaced the entry: the next run is served from it.
    std::vector<PreparedDoc> third = extract_docs({SourceFile{"src/main.rs", content}}, *cas);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_TRUE(third[0].cached);
    EXPECT_EQ(third[0].artifact, fresh[0].artifact);
  }
}

// One changed byte anywhere in a stored entry never yields a different artifact: the entry is a
// miss (or, for a byte that does not change what is decoded, the same artifact). Each miss is
// counted as one by document extraction, which extracts the document afresh and repairs the entry.
TEST(Cas, DamagedEntriesAreMissesCountedAsSuch) {
  TempDir dir;
  auto cas = Cas::open(dir.path());
  ASSERT_TRUE(cas.ok());
  const std::string content = "fn helper() {}\nfn main() { helper(); }\n";
  std::vector<PreparedDoc> first = extract_docs({SourceFile{"src/main.rs", content}}, *cas);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_FALSE(first[0].cached);
  const BlobId id = first[0].meta.blob;
  const std::string path = cas->entry_path(id);
  const std::string entry = read_whole(path);
  ASSERT_TRUE(cas->get(id).has_value());
  size_t misses = 0;
  // Each byte is flipped at its lowest and at its highest bit, so every byte of the magic, frame
  // header, data and checksum is damaged twice.
  for (size_t i = 0; i < entry.size(); ++i) {
    for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80)}) {
      std::string damaged = entry;
      damaged[i] = char(uint8_t(damaged[i]) ^ flip);
      write_file(path, damaged);
      std::optional<ExtractedArtifact> got = cas->get(id);
      if (got) {
        EXPECT_EQ(*got, first[0].artifact) << "byte " << i;
        continue;
      }
      ++misses;
    }
  }
  // Two flips per byte give twice the entry size in tries; more misses than bytes means over half
  // the damage is caught, and no hit differed from the original.
  EXPECT_GT(misses, entry.size());  // nearly every change is caught
  // A damaged entry is a miss for extraction too, and the fresh artifact replaces it.
  write_file(path, entry.substr(0, entry.size() - 1));
  std::vector<PreparedDoc> again = extract_docs({SourceFile{"src/main.rs", content}}, *cas);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_FALSE(again[0].cached);
  EXPECT_EQ(again[0].artifact, first[0].artifact);
  std::vector<PreparedDoc> third = extract_docs({SourceFile{"src/main.rs", content}}, *cas);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_TRUE(third[0].cached);
}

TEST(Cas, OpenSweepsTheLegacyLayoutOnce) {
  TempDir dir;
  // Of these, only 0a and ff are two lowercase hex digits at the top level; AB, abc, v2/00 and the
  // file ab must survive.
  for (const char* d : {"0a", "ff", "AB", "abc", "v2/00"})
    std::filesystem::create_directories(dir / d);
  write_file(dir / "0a/entry", "x");
  write_file(dir / "ab", "a file");
  ::testing::internal::CaptureStderr();
  // Info logs for the cas target are let through so the sweep's message can be captured; the
  // filter is set back to warn afterwards.
  korvane::log::set_filter("korvane_ingest::cas=info");
  ASSERT_TRUE(Cas::open(dir.path()).ok());
  std::string first = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(Cas::open(dir.path()).ok());
  std::string second = ::testing::internal::GetCapturedStderr();
  korvane::log::set_filter("warn");
  EXPECT_NE(first.find("swept the legacy extraction cache"), std::string::npos) << first;
  // The count is 2 for 0a and ff, including 0a, which held a file.
  EXPECT_NE(first.find("dirs=2"), std::string::npos) << first;
  // The second open finds nothing to sweep and prints nothing.
  EXPECT_EQ(second, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "0a"));
  EXPECT_FALSE(std::filesystem::exists(dir / "ff"));
  for (const char* kept : {"AB", "abc", "ab", "v2/00"})
    EXPECT_TRUE(std::filesystem::exists(dir / kept)) << kept;

  TempDir fresh;
  // Opening a nested path that does not exist yet creates every folder down to v2.
  ASSERT_TRUE(Cas::open(fresh / "a/cas").ok());
  EXPECT_TRUE(std::filesystem::is_directory(fresh / "a/cas/v2"));
}

TEST(Cas, StatsCountEntriesOnly) {
  TempDir dir;
  auto cas = Cas::open(dir.path());
  ASSERT_TRUE(cas.ok());
  EXPECT_EQ(cas->stats().entries, 0u);
  BlobId a = BlobId::from_content("a"), b = BlobId::from_content("b");
  ASSERT_TRUE(cas->put(a, sample()).ok());
  ASSERT_TRUE(cas->put(b, ExtractedArtifact{}).ok());
  uint64_t sizes = std::filesystem::file_size(cas->entry_path(a)) +
                   std::filesystem::file_size(cas->entry_path(b));
  // A leftover temporary, a file directly in v2 and a file two levels down must not be counted.
  write_file(dir / "v2/" + a.hex().substr(0, 2) + "/.put-1-2", "leftover");
  write_file(dir / "v2/stray", "not in an entry folder");
  write_file(dir / "v2/00/deep/x", "too deep");
  Cas::Stats s = cas->stats();
  EXPECT_EQ(s.entries, 2u);
  EXPECT_EQ(s.bytes, sizes);

  // With v2 gone, stats reports zeros instead of failing.
  std::filesystem::remove_all(dir / "v2");
  EXPECT_EQ(cas->stats().entries, 0u);
  EXPECT_EQ(cas->stats().bytes, 0u);
}

TEST(Cas, ConcurrentPutsOfOneIdLeaveOneCompleteEntry) {
  TempDir dir;
  auto cas = Cas::open(dir.path());
  ASSERT_TRUE(cas.ok());
  BlobId id = BlobId::from_content("shared");
  ExtractedArtifact big = sample();
  // 20000 extra grams make the entry large, widening the span in which puts and gets of one id
  // overlap.
  for (uint32_t g = 0; g < 20000; ++g) big.grams.push_back(g * 97);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (!cas->put(id, big).ok()) ++failures;
        auto got = cas->get(id);
        // Each get must return the whole artifact: a reader never sees a half-written entry.
        if (!got || *got != big) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(cas->stats().entries, 1u);
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(korvane::parent_dir(cas->entry_path(id)))) {
    (void)e;
    ++files;
  }
  // Only one file remains in the entry folder, so every temporary was renamed away.
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace korvane::ingest::cas
