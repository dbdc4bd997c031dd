/*
 * Tests EmbedCas against hand-built pack.bin, pack.idx, seen.idx and legacy files, checking both
 * the exact bytes it writes and what it reads back from torn, dangling, damaged or foreign
 * records. Helpers at the top build each on-disk record format byte by byte, so that expected
 * files can be compared whole. The multi-process tests run this test binary again as child
 * processes, picked by an environment variable, which append into one shared folder before the
 * parent reads everything back. The HTTP tests pair the cache with a loopback embeddings server
 * whose vectors derive from each text, so every re-embedding is counted and every cached vector
 * can be checked against its own text.
 */
#include "embed/embed_cas.h"

#include <blake3.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/file_util.h"
#include "core/loopback_http_server.h"
#include "core/temp_dir.h"
#include "embed/http_embedder.h"
#include "embed/test_child.h"
#include "embed/test_env.h"
#include "index/crc32c.h"
#include "types/bytes.h"
#include "types/json.h"

namespace korvane::embed {
namespace {

namespace fs = std::filesystem;
using Key = EmbedCas::Key;

// The 16-byte BLAKE3 digest of the text, used as the cache key the way the pipeline keys chunk
// texts.
Key key_of(std::string_view text) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, text.data(), text.size());
  Key k;
  blake3_hasher_finalize(&h, k.data(), k.size());
  return k;
}

// A key whose 16 bytes all equal n, so tests can name distinct keys without hashing.
Key key_n(uint8_t n) {
  Key k{};
  k.fill(n);
  return k;
}

std::string key_bytes(const Key& k) { return std::string(k.begin(), k.end()); }

// An unreadable or missing file reads as empty, so comparisons fail on content rather than
// aborting the test.
std::string file_bytes(const std::string& path) {
  auto r = read_file(path);
  return r.ok() ? *r : std::string();
}

// Creates the parent folders first, so tests can plant files in an embcas tree that does not exist
// yet.
void write_bytes(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A pack.bin record: key, u32 n, n floats.
std::string pack_record(const Key& k, const std::vector<float>& v) {
  // Layout of an unchecked record: 16 key bytes and 4 count bytes, so the first float sits 20
  // bytes past the record's start; a one-float record is 24 bytes.
  std::string s = key_bytes(k);
  put_u32_le(s, uint32_t(v.size()));
  for (float f : v) put_u32_le(s, std::bit_cast<uint32_t>(f));
  return s;
}

// A pack.bin record as written since records carry a checksum: "KVCS", the masked CRC-32C of
// the rest, then the record as before.
std::string checked_record(const Key& k, const std::vector<float>& v) {
  std::string rest = pack_record(k, v);
  std::string s = "KVCS";
  // The checksum covers key, count and floats but not the tag, so the first float sits 28 bytes
  // past the record's start.
  put_u32_le(s, korvane::index::crc32c_mask(korvane::index::crc32c(as_bytes(rest))));
  return s + rest;
}

// A pack.idx record: key, u64 offset of the first float, u32 n.
std::string idx_record(const Key& k, uint64_t offset, uint32_t n) {
  // Each index entry is 16 + 8 + 4 = 28 bytes, which is why whole index files are multiples of 28.
  std::string s = key_bytes(k);
  put_u64_le(s, offset);
  put_u32_le(s, n);
  return s;
}

std::string legacy_file(const std::vector<float>& v, std::string_view trailing = "") {
  std::string s;
  // Legacy files begin with a u64 float count, not the u32 of pack records; any trailing bytes are
  // appended to test that they are ignored.
  put_u64_le(s, v.size());
  for (float f : v) put_u32_le(s, std::bit_cast<uint32_t>(f));
  return s + std::string(trailing);
}

// The children's work is in KORVANE_EMBCAS_CHILD (embed/test_child.h).
constexpr const char* kChildVar = "KORVANE_EMBCAS_CHILD";

pid_t spawn_child(std::string_view test, const std::string& spec) {
  return testing::spawn_test_child(test, kChildVar, spec);
}

std::optional<std::vector<std::string>> child_spec() { return testing::test_child_work(kChildVar); }

// Each child must exit with status 0; a failed expectation inside a child surfaces here as a
// non-zero status.
void wait_children(const std::vector<pid_t>& kids) {
  for (pid_t p : kids) {
    ASSERT_GT(p, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Length 1 + i % 5 and every element i * 0.25, so a vector read under the wrong key differs in
// length or value; for example, i = 7 gives three floats of 1.75.
std::vector<float> vec_of(int i) { return std::vector<float>(size_t(1 + i % 5), float(i) * 0.25f); }
Key key_of_i(int i) { return key_of("text " + std::to_string(i)); }

TEST(EmbedCas, MissingFolderGivesMissesAndTheFirstPutCreatesIt) {
  for (bool seen_only : {false, true}) {
    SCOPED_TRACE(seen_only ? "seen-only" : "full");
    TempDir data;
    EmbedCas cas = EmbedCas::open_mode(data.path(), "m", seen_only);
    EXPECT_EQ(cas.dir(), data / "embcas/m");
    EXPECT_FALSE(cas.get(key_n(1)));
    EXPECT_FALSE(cas.contains(key_n(1)));
    EmbedCas::Stats st = cas.stats();
    EXPECT_EQ(st.entries, 0u);
    EXPECT_EQ(st.bytes, 0u);
    // Nothing has been created yet: opening, getting, checking and stats all leave the disk
    // untouched.
    EXPECT_FALSE(fs::exists(data / "embcas"));
    cas.put(key_n(1), std::vector<float>{1.5f, -2.0f});
    EXPECT_TRUE(fs::is_directory(data / "embcas/m"));
    EXPECT_TRUE(cas.contains(key_n(1)));
  }
}

TEST(EmbedCas, ModelIdsThatAreNoSafeFileNameStayInsideEmbcas) {
  TempDir data;
  EmbedCas cas = EmbedCas::open_mode(data.path(), "http:org/../model", false);
  // The id holds a slash and "..", yet the cache folder stays a direct child of embcas.
  EXPECT_EQ(fs::path(cas.dir()).parent_path(), fs::path(data / "embcas"));
  EXPECT_EQ(EmbedCas::open_mode(data.path(), "rindex-v2", true).dir(), data / "embcas/rindex-v2");
}

TEST(EmbedCas, FullVectorRecordsAreWrittenByteForByte) {
  TempDir data;
  const Key a = key_n(0xA1), b = key_n(0xB2);
  const std::vector<float> va{1.0f, -0.5f, 3.25f}, vb{0.125f};
  {
    EmbedCas cas = EmbedCas::open_mode(data.path(), "m", false);
    cas.put(a, va);
    cas.put(b, vb);
    cas.put(a, std::vector<float>{9.0f});  // never replaces
  }                                        // released: flushed
  // The second put of a was dropped, so the pack holds exactly two checked records.
  EXPECT_EQ(file_bytes(data / "embcas/m/pack.bin"), checked_record(a, va) + checked_record(b, vb));
  EXPECT_EQ(file_bytes(data / "embcas/m/pack.idx"),
            idx_record(a, 28, 3) + idx_record(b, 40 + 28, 1));
  EXPECT_FALSE(fs::exists(data / "embcas/m/seen.idx"));

  EmbedCas again = EmbedCas::open_mode(data.path(), "m", false);
  EXPECT_EQ(again.get(a), va);
  EXPECT_EQ(again.get(b), vb);
  EmbedCas::Stats st = again.stats();
  EXPECT_EQ(st.entries, 2u);
  // Payload bytes are 4 floats (3 of a, 1 of b) times 4 bytes.
  EXPECT_EQ(st.bytes, 16u);
  const auto size = fs::file_size(data / "embcas/m/pack.bin");
  again.put(a, va);
  again.flush();
  // Re-putting a stored key after a reload appends nothing, even after flush.
  EXPECT_EQ(fs::file_size(data / "embcas/m/pack.bin"), size);
}

TEST(EmbedCas, GetOfAVectorStillInTheBufferFlushesAndReturnsIt) {
  TempDir data;
  EmbedCas cas = EmbedCas::open_mode(data.path(), "m", false);
  cas.put(key_n(7), std::vector<float>{4.0f, 5.0f});
  // The put is still buffered: pack.bin is either absent or empty.
  EXPECT_FALSE(fs::exists(data / "embcas/m/pack.bin") &&
               fs::file_size(data / "embcas/m/pack.bin") > 0);
  EXPECT_EQ(cas.get(key_n(7)), (std::vector<float>{4.0f, 5.0f}));
  // 36 = 4 tag + 4 checksum + 16 key + 4 count + 2 floats of 4 bytes.
  EXPECT_EQ(fs::file_size(data / "embcas/m/pack.bin"), 36u);  // tag, checksum, key, n, floats
}

TEST(EmbedCas, LoadingSkipsTornAndDanglingIndexRecordsAndTheLastRecordWins) {
  const Key a = key_n(1), b = key_n(2);
  // Three unchecked one-float records of 24 bytes each: a's floats at 20 and 44, b's at 68, 72
  // bytes in all.
  const std::string pack = pack_record(a, {1.0f}) + pack_record(a, {2.0f}) + pack_record(b, {3.0f});
  struct Case {
    std::string_view name;
    std::string idx;
    std::optional<std::vector<float>> want_a, want_b;
  };
  // The cut entry is 27 of its 28 bytes; two floats at 68 would end at 76, past the 72-byte pack;
  // offset 4 lies inside a's key; a later entry for a pointing at 44 replaces the entry pointing
  // at 20.
  const Case cases[] = {
      {"whole", idx_record(a, 20, 1) + idx_record(b, 68, 1), {{1.0f}}, {{3.0f}}},
      {"last record cut short",
       idx_record(a, 20, 1) + idx_record(b, 68, 1).substr(0, 27),
       {{1.0f}},
       std::nullopt},
      {"record past the pack's end",
       idx_record(a, 20, 1) + idx_record(b, 68, 2),
       {{1.0f}},
       std::nullopt},
      {"offset before any float", idx_record(a, 4, 1), std::nullopt, std::nullopt},
      {"two records of one key: the later wins",
       idx_record(a, 20, 1) + idx_record(a, 44, 1),
       {{2.0f}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    write_bytes(data / "embcas/m/pack.bin", pack);
    write_bytes(data / "embcas/m/pack.idx", c.idx);
    EmbedCas cas = EmbedCas::open_mode(data.path(), "m", false);
    EXPECT_EQ(cas.get(a), c.want_a);
    EXPECT_EQ(cas.get(b), c.want_b);
    // contains follows the loaded index: a skipped entry leaves the key unknown, so it would be
    // embedded again.
    EXPECT_EQ(cas.contains(b), c.want_b.has_value());
  }
}

TEST(EmbedCas, AnIndexEntryLeadingToAnotherRecordIsAMissAndIsStoredAgain) {
  TempDir data;
  const Key a = key_n(1), b = key_n(2);
  // b's entry points at a's floats (same length): what an append with a wrong offset left.
  write_bytes(data / "embcas/m/pack.bin", pack_record(a, {1.0f}) + pack_record(b, {2.0f}));
  write_bytes(data / "embcas/m/pack.idx", idx_record(a, 20, 1) + idx_record(b, 20, 1));
  {
    EmbedCas cas = EmbedCas::open_mode(data.path(), "m", false);
    EXPECT_EQ(cas.get(a), (std::vector<float>{1.0f}));
    // The record at offset 20 carries key a, not b, so b's entry is rejected even though the
    // length matches.
    EXPECT_FALSE(cas.get(b));
    cas.put(b, std::vector<float>{2.0f});
    // The fresh put must not be blocked by the rejected entry, and the new entry must win over it
    // on reload too.
    EXPECT_EQ(cas.get(b), (std::vector<float>{2.0f}));
  }
  EmbedCas again = EmbedCas::open_mode(data.path(), "m", false);
  EXPECT_EQ(again.get(b), (std::vector<float>{2.0f}));
  // A count that differs from the record's is a miss too.
  write_bytes(data / "embcas/n/pack.bin", pack_record(a, {1.0f, 2.0f}));
  write_bytes(data / "embcas/n/pack.idx", idx_record(a, 20, 1));
  // The index claims 1 float but the record's own count is 2, so the read is a miss.
  EXPECT_FALSE(EmbedCas::open_mode(data.path(), "n", false).get(a));
}

TEST(EmbedCas, AppendsAfterATornAppendKeepTheirOwnOffsets) {
  TempDir data;
  const Key a = key_n(1), b = key_n(2);
  // A writer died mid-append: 7 bytes of a record in pack.bin, 5 of one in pack.idx.
  write_bytes(data / "embcas/m/pack.bin", pack_record(a, {1.0f}) + "garbage");
  write_bytes(data / "embcas/m/pack.idx", idx_record(a, 20, 1) + "torn!");
  {
    EmbedCas cas = EmbedCas::open_mode(data.path(), "m", false);
    cas.put(b, std::vector<float>{2.0f, 3.0f});
  }
  // 56 is two whole 28-byte entries: b's entry does not follow the 5 torn bytes, so it stays
  // aligned and readable.
  EXPECT_EQ(fs::file_size(data / "embcas/m/pack.idx"), 56u);
  EmbedCas cas = EmbedCas::open_mode(data.path(), "m", false);
  EXPECT_EQ(cas.get(a), (std::vector<float>{1.0f}));
  // b's floats are found at their real offset even though pack.bin had 7 stray bytes before them.
  EXPECT_EQ(cas.get(b), (std::vector<float>{2.0f, 3.0f}));
}

TEST(EmbedCas, TwoHandlesLoadedBeforeEitherWritesRecordTheirOwnOffsets) {
  TempDir data;
  EmbedCas one = EmbedCas::open_mode(data.path(), "m", false);
  EmbedCas two = EmbedCas::open_mode(data.path(), "m", false);
  // Both handles load the empty index before either writes, so neither knows the other's appends.
  EXPECT_FALSE(one.contains(key_n(1)));
  EXPECT_FALSE(two.contains(key_n(1)));
  // Odd keys go through handle two and even ones through one, each flushed at once, so the appends
  // alternate between stale handles.
  for (uint8_t i = 0; i < 10; ++i) {
    EmbedCas& cas = i % 2 ? two : one;
    cas.put(key_n(i), std::vector<float>{float(i), float(i) + 0.5f});
    cas.flush();
  }
  EmbedCas fresh = EmbedCas::open_mode(data.path(), "m", false);
  for (uint8_t i = 0; i < 10; ++i) {
    EXPECT_EQ(fresh.get(key_n(i)), (std::vector<float>{float(i), float(i) + 0.5f})) << int(i);
  }
}

TEST(EmbedCas, SeenOnlyKeepsKeysOnly) {
  TempDir data;
  {
    EmbedCas cas = EmbedCas::open_mode(data.path(), "m", true);
    cas.put(key_n(1), std::vector<float>{1.0f});
    // An empty vector still records the key; the repeated key 1 is written once.
    cas.put(key_n(2), std::vector<float>{});
    cas.put(key_n(1), std::vector<float>{1.0f});
    EXPECT_FALSE(cas.get(key_n(1)));
  }
  EXPECT_EQ(file_bytes(data / "embcas/m/seen.idx"), key_bytes(key_n(1)) + key_bytes(key_n(2)));
  EXPECT_FALSE(fs::exists(data / "embcas/m/pack.bin"));
  EmbedCas cas = EmbedCas::open_mode(data.path(), "m", true);
  EXPECT_TRUE(cas.contains(key_n(2)));
  EXPECT_FALSE(cas.contains(key_n(3)));
  EXPECT_FALSE(cas.get(key_n(2)));
  EmbedCas::Stats st = cas.stats();
  EXPECT_EQ(st.entries, 2u);
  // 32 is two 16-byte keys: in seen-only mode the payload is the keys themselves.
  EXPECT_EQ(st.bytes, 32u);
}

TEST(EmbedCas, SeenOnlyLoadingMigratesAVectorPack) {
  struct Case {
    std::string_view name;
    std::string idx;
    std::string want_seen;
  };
  const Key a = key_n(1), b = key_n(2), c = key_n(3);
  const Case cases[] = {
      {"new keys appended once, known ones not",
       idx_record(a, 20, 1) + idx_record(b, 44, 1) + idx_record(b, 44, 1) +
           idx_record(c, 68, 1).substr(0, 20),
       key_bytes(a) + key_bytes(b)},
      {"empty index: nothing appended", "", key_bytes(a)},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    TempDir data;
    write_bytes(data / "embcas/m/seen.idx", key_bytes(a));
    write_bytes(data / "embcas/m/pack.bin", pack_record(a, {1.0f}) + pack_record(b, {2.0f}));
    write_bytes(data / "embcas/m/pack.idx", cs.idx);
    EmbedCas cas = EmbedCas::open_mode(data.path(), "m", true);
    EXPECT_TRUE(cas.contains(a));
    // After the migration both pack files are removed, whatever the index held.
    EXPECT_FALSE(fs::exists(data / "embcas/m/pack.bin"));
    EXPECT_FALSE(fs::exists(data / "embcas/m/pack.idx"));
    EXPECT_EQ(file_bytes(data / "embcas/m/seen.idx"), cs.want_seen);
  }
}

TEST(EmbedCas, LegacyFilesAreReadAndCounted) {
  TempDir data;
  const Key k = key_n(0xAB);
  const std::string dir = data / "embcas/m";
  const std::string path = legacy_path(dir, k);
  std::string h1;
  for (int i = 0; i < 15; ++i) h1 += "ab";
  EXPECT_EQ(path, dir + "/ab/" + h1 + ".bin");
  // The trailing bytes after the two floats must not change the vector that is read.
  write_bytes(path, legacy_file({1.0f, 2.0f}, "ignored"));
  EmbedCas full = EmbedCas::open_mode(data.path(), "m", false);
  EXPECT_EQ(full.get(k), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_TRUE(full.contains(k));
  EmbedCas::Stats st = full.stats();
  EXPECT_EQ(st.entries, 1u);
  // Legacy files count their whole size, trailing bytes included, not just the floats.
  EXPECT_EQ(st.bytes, fs::file_size(path));

  EmbedCas seen = EmbedCas::open_mode(data.path(), "m", true);
  EXPECT_FALSE(seen.contains(k));  // seen-only mode does not consult legacy files
  EXPECT_EQ(seen.stats().entries, 1u);

  struct Case {
    std::string_view name;
    std::string bytes;
  };
  const Case bad[] = {
      {"shorter than the count", std::string(7, '\0')},
      {"fewer floats than the count", legacy_file({1.0f}).replace(0, 1, "\x02")},
      {"a huge count", std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8)},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    // The same path is rewritten for each case; each damaged file must read as a miss rather than
    // a short or oversized vector.
    write_bytes(path, c.bytes);
    EXPECT_FALSE(full.get(k));
  }
}

TEST(EmbedCas, WalkCountsLegacyFilesAtAnyDepthOnly) {
  TempDir data;
  const std::string dir = data / "c";
  write_bytes(dir + "/ab/cdef0123.bin", "12345");
  write_bytes(dir + "/x/y/z/deep.bin", "123");
  write_bytes(dir + "/pack.bin", "123456789");
  write_bytes(dir + "/pack.idx", "1");
  write_bytes(dir + "/seen.idx", "1");
  write_bytes(dir + "/ab/notes.txt", "1");
  write_bytes(dir + "/ab/.bin", "1");
  // The link makes x/loop lead back to the root; the walk must end and count each file once.
  fs::create_directory_symlink(dir, dir + "/x/loop");  // a cycle is walked once
  uint64_t entries = 0, bytes = 0;
  walk_legacy(dir, entries, bytes);
  EXPECT_EQ(entries, 2u);
  // Only ab/cdef0123.bin (5 bytes) and x/y/z/deep.bin (3 bytes) count: pack.bin, non-bin files and
  // the file named ".bin" are left out.
  EXPECT_EQ(bytes, 8u);
  // A missing folder adds nothing to the running totals.
  walk_legacy(data / "missing", entries, bytes);
  EXPECT_EQ(entries, 2u);
}

// A child of the test below: fills the cache of data folder spec[0] as writer spec[1].
TEST(EmbedCasChild, AppendsWhenSpawned) {
  auto spec = child_spec();
  // Run directly, without the variable, this test does nothing and passes.
  if (!spec || spec->size() != 3 || (*spec)[0] != "append") return;
  const int k = std::stoi((*spec)[2]);
  EmbedCas cas = EmbedCas::open_mode((*spec)[1], "m", false);
  for (int i = 0; i < 150; ++i) {
    // Writer 0 puts 0 to 149 upward, writer 1 puts 199 down to 50, so keys 50 to 149 are written
    // by both, in opposite orders.
    int n = k == 0 ? i : 149 - i + 50;  // overlapping ranges, met in opposite orders
    cas.put(key_of_i(n), vec_of(n));
    // Flushing every third put spreads each writer's appends into many small batches that can
    // interleave with the other writer's.
    if (i % 3 == 0) cas.flush();
  }
}

// Two processes write into one cache, each key's vector derived from the key; every `get` must
// return the vector of its own key.
TEST(EmbedCas, TwoProcessesAppendingToOneCacheLoseNoOffset) {
  TempDir data;
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    kids.push_back(spawn_child("EmbedCasChild.AppendsWhenSpawned",
                               "append|" + data.path() + "|" + std::to_string(k)));
  }
  wait_children(kids);
  EmbedCas cas = EmbedCas::open_mode(data.path(), "m", false);
  // Together the writers cover keys 0 to 199; any entry holding another writer's offset would
  // return the wrong length or value.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(cas.get(key_of_i(i)), vec_of(i)) << i;
  // A whole number of 28-byte entries means no append was torn by the other process.
  EXPECT_EQ(fs::file_size(data / "embcas/m/pack.idx") % 28, 0u);
}

// An embeddings endpoint on 127.0.0.1 whose vectors derive from each text.
class DerivedEmbeddings {
 public:
  static constexpr size_t kDim = 6;
  DerivedEmbeddings() {
    server_.set_handler([this](const LoopbackHttpServer::Request& r) {
      Json body = Json::parse(r.body);
      Json data = Json::array();
      size_t i = 0;
      // Counts every text received, so tests can tell exactly how many texts went to the server.
      for (const Json& t : body["input"]) {
        texts_.fetch_add(1);
        Key k = key_of(t.get<std::string>());
        Json emb = Json::array();
        // Each dimension comes from one byte of the text's key, centred around zero, so equal
        // texts always get equal vectors.
        for (size_t d = 0; d < kDim; ++d) emb.push_back(double(k[d]) - 127.5);
        data.push_back({{"embedding", emb}, {"index", i++}});
      }
      return LoopbackHttpServer::Reply{200, dump_json(Json{{"data", data}})};
    });
  }
  HttpEmbedder embedder() const {
    auto e = HttpEmbedder::from_env(fake_env({{"KORVANE_EMBED_BASE", server_.base_url()},
                                              {"KORVANE_EMBED_MODEL", "org/derived"},
                                              {"KORVANE_EMBED_DIM", std::to_string(kDim)}}));
    // Fails the test process if the environment is rejected; all three variables are given.
    return std::move(e).value();
  }
  size_t texts_embedded() const { return texts_.load(); }

 private:
  LoopbackHttpServer server_;
  std::atomic<size_t> texts_{0};
};

// What the pipeline does with the cache: misses are embedded and put, then flushed.
Status embed_through(EmbedCas& cas, const Embedder& e, const std::vector<std::string>& texts) {
  std::vector<std::string> misses;
  for (const std::string& t : texts) {
    // A text is sent only when get misses, so damaged or foreign records are embedded again.
    if (!cas.get(key_of(t))) misses.push_back(t);
  }
  if (misses.empty()) return ok_status();
  KORVANE_ASSIGN_OR_RETURN(auto vecs, e.embed(misses));
  // Vectors come back in the order of misses, so index i pairs each vector with its own text.
  for (size_t i = 0; i < misses.size(); ++i) cas.put(key_of(misses[i]), vecs[i]);
  // Flushing after each batch makes the records visible to other handles and processes.
  cas.flush();
  return ok_status();
}

std::vector<std::string> texts_range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("fn chunk_" + std::to_string(i) + "() {}");
  return out;
}

TEST(EmbedCasHttp, DamagedVectorsAreEmbeddedAgainAndNeverReused) {
  // Eight vectors of 6 floats: each record is 8 + 20 + 24 = 52 bytes. A changed byte in a
  // record's checksum, key, count or floats makes it a miss that is embedded again; the one
  // record whose tag is changed reads as a record written before checksums, unchecked and whole.
  constexpr size_t kRecord = 52;
  struct Case {
    std::string_view name;
    size_t record;
    size_t at;  // within the record
    bool embedded_again;
  };
  // Offsets inside the 52-byte record: tag 0 to 3, checksum 4 to 7, key 8 to 23, count 24 to 27,
  // floats from 28.
  const Case cases[] = {
      {"first float's first byte", 0, 28, true},
      {"last float's last byte", 7, kRecord - 1, true},
      {"a middle float's sign", 3, 28 + 4 * 2 + 3, true},
      {"checksum", 5, 5, true},
      {"key", 2, 8 + 3, true},
      {"count", 4, 8 + 16, true},
      {"tag", 6, 1, false},
  };
  const std::vector<std::string> texts = texts_range(0, 8);
  DerivedEmbeddings server;
  HttpEmbedder e = server.embedder();
  TempDir clean;
  std::vector<std::vector<float>> want;
  {
    EmbedCas cas = EmbedCas::open_mode(clean.path(), e.model_id(), false);
    ASSERT_TRUE(embed_through(cas, e, texts).ok());
    for (const std::string& t : texts) want.push_back(*cas.get(key_of(t)));
  }
  const std::string pack_rel =
      "embcas/" + fs::path(EmbedCas::open_mode("", e.model_id(), false).dir()).filename().string() +
      "/pack.bin";
  const std::string clean_pack = file_bytes(clean / pack_rel);
  ASSERT_EQ(clean_pack.size(), 8 * kRecord);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    fs::copy(clean / "embcas", data / "embcas", fs::copy_options::recursive);
    std::string bytes = clean_pack;
    // Flipping bit 0x10 of one byte damages exactly one of the eight records.
    bytes[c.record * kRecord + c.at] ^= 0x10;
    write_bytes(data / pack_rel, bytes);
    const size_t before = server.texts_embedded();
    EmbedCas cas = EmbedCas::open_mode(data.path(), e.model_id(), false);
    ASSERT_TRUE(embed_through(cas, e, texts).ok());
    // Exactly one text goes back to the server when a checked field is damaged, and none when only
    // the tag changed.
    EXPECT_EQ(server.texts_embedded() - before, c.embedded_again ? 1u : 0u);
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(cas.get(key_of(texts[i])), want[i]) << i;
    // And so does the next reader: the record stored again is the one found.
    EmbedCas again = EmbedCas::open_mode(data.path(), e.model_id(), false);
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(again.get(key_of(texts[i])), want[i]) << i;
    }
  }
}

TEST(EmbedCas, PacksWrittenBeforeChecksumsReadAsBefore) {
  TempDir data;
  const Key a = key_n(1), b = key_n(2), c = key_n(3);
  // Old records (no tag) around a new one: each is found through its own index entry.
  write_bytes(data / "embcas/m/pack.bin",
              pack_record(a, {1.0f, 2.0f}) + checked_record(b, {3.0f}) + pack_record(c, {4.0f}));
  write_bytes(data / "embcas/m/pack.idx",
              idx_record(a, 20, 2) + idx_record(b, 28 + 28, 1) + idx_record(c, 28 + 32 + 20, 1));
  EmbedCas cas = EmbedCas::open_mode(data.path(), "m", false);
  EXPECT_EQ(cas.get(a), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(cas.get(b), (std::vector<float>{3.0f}));
  EXPECT_EQ(cas.get(c), (std::vector<float>{4.0f}));
}

TEST(EmbedCasHttp, CachedTextsAreNotSentAgain) {
  TempDir data;
  DerivedEmbeddings server;
  HttpEmbedder e = server.embedder();
  // This embedder reports recompute as dear, which is the case the full-vector mode serves.
  ASSERT_FALSE(e.recompute_is_cheap());
  {
    EmbedCas cas = EmbedCas::open_mode(data.path(), e.model_id(), false);
    ASSERT_TRUE(embed_through(cas, e, texts_range(0, 40)).ok());
  }
  EXPECT_EQ(server.texts_embedded(), 40u);
  EmbedCas cas = EmbedCas::open_mode(data.path(), e.model_id(), false);
  ASSERT_TRUE(embed_through(cas, e, texts_range(20, 60)).ok());
  // Texts 20 to 39 were cached in the first run; only texts 40 to 59 reach the server.
  EXPECT_EQ(server.texts_embedded(), 60u);  // only the 20 new ones
  EXPECT_EQ(cas.stats().entries, 60u);
  // The cache's folder is the mapped model id, inside embcas/.
  EXPECT_EQ(fs::path(cas.dir()).parent_path(), fs::path(data / "embcas"));
}

// A child of the test below: embeds through the server at spec[2] into data folder spec[1].
TEST(EmbedCasChild, EmbedsWhenSpawned) {
  auto spec = child_spec();
  if (!spec || spec->size() != 4 || (*spec)[0] != "http") return;
  auto e = HttpEmbedder::from_env(fake_env({{"KORVANE_EMBED_BASE", (*spec)[2]},
                                            {"KORVANE_EMBED_MODEL", "org/derived"},
                                            {"KORVANE_EMBED_DIM", "6"}}));
  ASSERT_TRUE(e.ok());
  EmbedCas cas = EmbedCas::open_mode((*spec)[1], e->model_id(), false);
  const int k = std::stoi((*spec)[3]);
  // Small runs, each flushed, so that the two processes' appends interleave.
  for (int from = k * 30; from < k * 30 + 90; from += 5) {
    ASSERT_TRUE(embed_through(cas, *e, texts_range(from, from + 5)).ok());
  }
}

TEST(EmbedCasHttp, TwoProcessesFillOneCacheAndEveryGetIsItsOwnTextsVector) {
  TempDir data;
  DerivedEmbeddings server;
  HttpEmbedder e = server.embedder();
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    kids.push_back(
        spawn_child("EmbedCasChild.EmbedsWhenSpawned",
                    "http|" + data.path() + "|" + e.config().base + "|" + std::to_string(k)));
  }
  wait_children(kids);
  const std::vector<std::string> texts = texts_range(0, 120);
  // The expected vectors come straight from the server, bypassing the cache, so they cannot share
  // any cache error.
  auto want = e.embed(texts);
  ASSERT_TRUE(want.ok());
  EmbedCas cas = EmbedCas::open_mode(data.path(), e.model_id(), false);
  for (size_t i = 0; i < texts.size(); ++i) {
    // Every one of the 120 texts must be found; a miss means an append of one process lost the
    // other's records.
    auto got = cas.get(key_of(texts[i]));
    ASSERT_TRUE(got) << texts[i];
    EXPECT_EQ(*got, (*want)[i]) << texts[i];
  }
}

}  // namespace
}  // namespace korvane::embed
