/*
 * Tests of the random indexing embedder: opening every kind of model file (missing, empty, legacy,
 * mapped, damaged, of another dimension), converting legacy files, reading and writing the
 * expansion cache file, when saves are due and what they write, the blank-model check against
 * stored vectors, and lookup tables held across saves. Each test builds its files in its own
 * TempDir, opens the embedder through `open`, and checks error messages word for word, or the
 * model through `texts_seen` and `with_model`.
 */
#include "embed/rindex_embedder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "types/bytes.h"

namespace korvane::embed {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One row of a legacy model file as `legacy_file` writes it: the term, its count and its
// components.
struct LegacyRowSpec {
  std::string term;
  uint32_t count;
  std::vector<Comp> comps;
};

// Little-endian legacy layout: u32 dim, u64 texts, u64 row count (a 20-byte header), then per row
// a u64 term length, the term's bytes, a u32 count, a u64 component count and, per component, a
// u32 dim and the float's u32 bits. Row "ab" puts its component count at 20 + 8 + 2 + 4 = 34.
std::string legacy_file(uint32_t dim, uint64_t texts, const std::vector<LegacyRowSpec>& rows) {
  std::string b;
  put_u32_le(b, dim);
  put_u64_le(b, texts);
  put_u64_le(b, rows.size());
  for (const auto& r : rows) {
    put_u64_le(b, r.term.size());
    b += r.term;
    put_u32_le(b, r.count);
    put_u64_le(b, r.comps.size());
    for (const Comp& c : r.comps) {
      uint32_t bits;
      // The float's bit pattern is copied as it is, not converted to an integer value.
      std::memcpy(&bits, &c.value, 4);
      put_u32_le(b, c.dim);
      put_u32_le(b, bits);
    }
  }
  return b;
}

void write_bytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  // Truncates, so an empty string leaves a zero-length file, which `open` treats as no model.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> texts(std::initializer_list<const char*> l) {
  return {l.begin(), l.end()};
}

// `open` of a folder with no model creates nothing, not even the `sem` folder; it returns an empty
// model with the fixed id and dimension.
TEST(RindexOpen, MissingModelOpensEmptyAndCreatesNothing) {
  TempDir dir;
  auto e = RandomIndexingEmbedder::open(dir.path());
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  EXPECT_EQ((*e)->model_id(), "rindex-v2");
  EXPECT_EQ((*e)->dim(), 2048u);
  EXPECT_TRUE((*e)->recompute_is_cheap());
  EXPECT_EQ((*e)->texts_seen(), std::optional<uint64_t>(0));
  EXPECT_FALSE(fs::exists(dir / "sem"));
  EXPECT_EQ((*e)->path(), dir / "sem/rindex-v2.rimodel");
  EXPECT_EQ((*e)->expand_path(), dir / "sem/rindex-v2.expand.json");
}

// Each case writes its bytes as the model file in a fresh folder; `want_error` picks which message
// is checked, and an empty one means the open succeeds with the given texts and vocabulary size.
TEST(RindexOpen, ModelFileCases) {
  const std::string dim_msg_tail =
      " has dim 1024 != expected 2048 (rebuild with `korvane embed --rebuild-model`)";
  // Still recognised as a snapshot, so `Snapshot::open` reads it and fails, and
  // `with_rebuild_hint` appends the way out.
  std::string truncated_snapshot = *Snapshot::encode(2048, 1, {});
  truncated_snapshot.resize(100);
  // Read as a legacy file, a snapshot whose magic was damaged would start the model over.
  std::string bad_magic = *Snapshot::encode(2048, 1, {});
  // Flips one bit of the second byte. `is_snapshot` then rejects it, and the read path's footer
  // check fails instead.
  bad_magic[1] ^= 0x20;
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string want_error;  // empty: opens
    uint64_t texts;
    size_t vocab;
  };
  // "short legacy" is 19 zero bytes, one short of the 20-byte header.
  const Case cases[] = {
      {"empty file opens as no model", "", "", 0, 0},
      {"4 bytes fail", "RIMD", "undecodable", 0, 0},
      {"7 bytes fail", "RIMDL00", "undecodable", 0, 0},
      {"short legacy fails", std::string(19, '\0'), "undecodable", 0, 0},
      {"non-magic bytes without a footer fail", std::string(4096, 'x'), "undecodable", 0, 0},
      {"legacy cut short fails", legacy_file(2048, 5, {{"abc", 2, {{1, 1.0f}}}}).substr(0, 40),
       "undecodable", 0, 0},
      {"legacy with a huge row count fails",
       [] {
         std::string b = legacy_file(2048, 5, {});
         // Offset 12 is the u64 row count, right after the u32 dim and the u64 texts; all ones
         // claims more rows than the bytes hold.
         store_u64_le(reinterpret_cast<uint8_t*>(b.data()) + 12, ~uint64_t(0));
         return b;
       }(),
       "undecodable", 0, 0},
      {"legacy with a huge component count fails",
       [] {
         std::string b = legacy_file(2048, 5, {{"ab", 1, {}}});
         // Offset 34 is the component count of row "ab"; 2^60 claims far more components than
         // follow.
         store_u64_le(reinterpret_cast<uint8_t*>(b.data()) + 20 + 8 + 2 + 4, uint64_t(1) << 60);
         return b;
       }(),
       "undecodable", 0, 0},
      {"legacy with a non-UTF-8 term fails", legacy_file(2048, 5, {{"a\xff", 1, {}}}),
       "undecodable", 0, 0},
      {"legacy of another dim fails", legacy_file(1024, 5, {}), "dim", 0, 0},
      {"legacy converts", legacy_file(2048, 9, {{"abc", 2, {{1, 1.0f}}}, {"xyz", 1, {}}}), "", 9,
       2},
      {"legacy with no rows converts", legacy_file(2048, 4, {}), "", 4, 0},
      {"truncated snapshot fails", truncated_snapshot, "corrupt", 0, 0},
      {"snapshot with a damaged magic fails", bad_magic, "checksum", 0, 0},
      {"snapshot of another dim fails", *Snapshot::encode(1024, 1, {}), "dim", 0, 0},
  };
  // A fresh folder per case, so no case sees another's file or conversion.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "sem/rindex-v2.rimodel";
    write_bytes(path, c.bytes);
    auto e = RandomIndexingEmbedder::open(dir.path());
    if (c.want_error == "dim") {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error().message(), "rindex model " + path + dim_msg_tail);
    } else if (c.want_error == "corrupt") {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(
          e.error().message(),
          path + ": corrupt rindex model file; rebuild it with `korvane embed --rebuild-model`");
    } else if (c.want_error == "undecodable") {
      // Named, with the way out, and left as it was: nothing replaces a model it could not read.
      ASSERT_FALSE(e.ok());
      EXPECT_TRUE(e.error().message().starts_with(path + ": corrupt rindex model file ("))
          << e.error().message();
      EXPECT_TRUE(
          e.error().message().ends_with("); rebuild it with `korvane embed --rebuild-model`"))
          << e.error().message();
      // A failed open leaves the damaged bytes untouched, with no conversion and no empty save.
      EXPECT_EQ(*read_file(path), c.bytes);
    } else if (c.want_error == "checksum") {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error().message(), path +
                                         ": corrupt rindex model file (checksum mismatch); "
                                         "rebuild it with `korvane embed --rebuild-model`");
    } else {
      ASSERT_TRUE(e.ok()) << e.error().to_string();
      // "legacy converts" expects 9 texts and 2 terms, "abc" and "xyz", the latter with no
      // components.
      EXPECT_EQ(*(*e)->texts_seen(), c.texts);
      EXPECT_EQ((*e)->with_model([](const Model& m) { return m.vocab.len(); }), c.vocab);
    }
  }
}

TEST(RindexOpen, LegacyConversionWritesTheMappedLayout) {
  TempDir dir;
  std::string path = dir / "sem/rindex-v2.rimodel";
  // Two rows with the same term. Conversion inserts with `insert_or_assign` in row order, so the
  // second row, count 3, is what remains.
  write_bytes(path, legacy_file(2048, 9, {{"abc", 2, {{1, 1.0f}}}, {"abc", 3, {{2, 2.0f}}}}));
  auto e = *RandomIndexingEmbedder::open(dir.path());
  // Conversion saved the mapped layout in place, and the embedder now runs on the snapshot as its
  // base.
  EXPECT_TRUE(is_snapshot(path));
  auto snap = *Snapshot::open(path);
  EXPECT_EQ(snap->texts(), 9u);
  ASSERT_TRUE(snap->get("abc"));
  EXPECT_EQ(snap->get("abc")->count, 3u);  // the later row wins
  EXPECT_EQ(e->with_model([](const Model& m) { return m.vocab.base != nullptr; }), true);
}

// `stat` finds no regular file, so `read_file` is tried; its EISDIR is not ENOENT and is returned
// as the system's error, with no rebuild hint.
TEST(RindexOpen, DirectoryInPlaceOfTheModelFails) {
  TempDir dir;
  fs::create_directories(dir / "sem/rindex-v2.rimodel");
  auto e = RandomIndexingEmbedder::open(dir.path());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "reading " + dir / "sem/rindex-v2.rimodel");
  EXPECT_EQ(e.error().sys_errno(), EISDIR);
}

TEST(RindexOpen, ExpandCacheFileIsReadOrIgnored) {
  TempDir dir;
  // Two terms, one with an empty neighbour list, give two cache entries. Unparseable text decodes
  // to nothing, and the open goes on with an empty cache.
  write_bytes(dir / "sem/rindex-v2.expand.json", R"({"sock":[["conn",0.5],["fd",0.375]],"x":[]})");
  EXPECT_EQ((*RandomIndexingEmbedder::open(dir.path()))->expand_cache_size(), 2u);
  write_bytes(dir / "sem/rindex-v2.expand.json", "{not json");
  EXPECT_EQ((*RandomIndexingEmbedder::open(dir.path()))->expand_cache_size(), 0u);
}

// `open` removes parked files, and temporaries older than `kLeftoverAgeSec` (3600 s). Dated 2 h
// back, the model temporary goes; the fresh expand temporary stays.
TEST(RindexOpen, OpenRemovesOldLeftoversAndParkedFiles) {
  TempDir dir;
  write_bytes(dir / "sem/rindex-v2.rimodel.stale17", "x");
  write_bytes(dir / "sem/rindex-v2.rimodel.tmp.1.2.3", "x");
  write_bytes(dir / "sem/rindex-v2.expand.json.tmp.4", "x");
  auto old = fs::file_time_type::clock::now() - 2h;
  fs::last_write_time(dir / "sem/rindex-v2.rimodel.tmp.1.2.3", old);
  ASSERT_TRUE(RandomIndexingEmbedder::open(dir.path()).ok());
  EXPECT_FALSE(fs::exists(dir / "sem/rindex-v2.rimodel.stale17"));
  EXPECT_FALSE(fs::exists(dir / "sem/rindex-v2.rimodel.tmp.1.2.3"));
  EXPECT_TRUE(fs::exists(dir / "sem/rindex-v2.expand.json.tmp.4"));  // young: maybe in use
}

// `save_due` needs an interval and unsaved observations. With 0 ns any elapsed time qualifies.
// With 300 s the clock started at open has not run out. After `persist` the model is clean again.
TEST(RindexPersistence, SaveDueFollowsIntervalAndDirty) {
  TempDir dir;
  auto e = *RandomIndexingEmbedder::open(dir.path());
  ASSERT_TRUE(e->observe(texts({"alpha beta"})).ok());
  EXPECT_FALSE(e->save_due());  // no interval
  e->set_save_interval(0ns);
  EXPECT_TRUE(e->save_due());
  e->set_save_interval(300s);
  EXPECT_FALSE(e->save_due());
  ASSERT_TRUE(e->persist().ok());
  e->set_save_interval(0ns);
  EXPECT_FALSE(e->save_due());  // clean
}

// An embedder opened where the model file was missing or empty holds nothing that stored vectors
// were made from: it says so, naming the file and the full run, until a model file appears, which
// it then takes as its own (a rebuild by another process while a server runs).
TEST(RindexStoredVectors, ABlankModelAnswersOnlyOnceAModelFileIsThere) {
  // The tail of `lost_model_error`; the head is the path and the state.
  const std::string tail =
      ", but vectors made with it remain; run `korvane embed` to rebuild the model and its vectors";
  struct Case {
    std::string_view name;
    std::optional<std::string> file;  // the model file at opening; none: absent
    std::string error;                // "": usable; else the state named
  };
  TempDir source;
  {
    // The source model learns two texts and is saved by `flush`, since it has no interval; its
    // bytes are then copied into the cases' folders.
    auto saved = *RandomIndexingEmbedder::open(source.path());
    ASSERT_TRUE(saved->observe(texts({"open the socket", "send the packet"})).ok());
    ASSERT_TRUE(saved->flush().ok());
  }
  const std::string model = *read_file(source / "sem/rindex-v2.rimodel");
  const Case cases[] = {
      {"missing", std::nullopt, "missing"},
      {"empty", "", "empty"},
      {"saved", model, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "sem/rindex-v2.rimodel";
    if (c.file) write_bytes(path, *c.file);
    // Opening succeeds even with the file missing or empty; only `check_stored_vectors` refuses.
    auto e = RandomIndexingEmbedder::open(dir.path());
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    Status usable = (*e)->check_stored_vectors();
    if (c.error.empty()) {
      EXPECT_TRUE(usable.ok()) << usable.error().to_string();
      continue;
    }
    ASSERT_FALSE(usable.ok());
    EXPECT_EQ(usable.error().to_string(), path + ": rindex model file is " + c.error + tail);
    EXPECT_EQ(fs::exists(path), c.file.has_value());  // nothing written
    // The model written meanwhile by a full run of another process is taken.
    write_bytes(path, model);
    Status now = (*e)->check_stored_vectors();
    EXPECT_TRUE(now.ok()) << now.error().to_string();
    EXPECT_EQ(*(*e)->texts_seen(), 2u);
    EXPECT_EQ((*e)->with_model([](const Model& m) { return m.vocab.get("socket")->count; }), 1u);
    // Damaged instead, it is named as opening names it.
    if (c.error == "missing") {
      // Only the first case checks a damaged file, in a separate folder with a blank embedder; the
      // open's error comes back unchanged.
      TempDir other;
      auto blank = *RandomIndexingEmbedder::open(other.path());
      write_bytes(other / "sem/rindex-v2.rimodel", model.substr(0, 100));
      Status damaged = blank->check_stored_vectors();
      ASSERT_FALSE(damaged.ok());
      EXPECT_EQ(damaged.error().to_string(),
                other / "sem/rindex-v2.rimodel" +
                    ": corrupt rindex model file; rebuild it with `korvane embed --rebuild-model`");
    }
  }
}

TEST(RindexPersistence, PersistAndFlush) {
  TempDir dir;
  std::string path = dir / "sem/rindex-v2.rimodel";
  auto e = *RandomIndexingEmbedder::open(dir.path());
  // Clean and with no cache changes, `persist` writes neither the model nor the expansion file.
  ASSERT_TRUE(e->persist().ok());  // clean: no model file
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(e->flush().ok());  // no interval: always saves
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 156u);  // an empty model, its seen mark and its footer
  ASSERT_TRUE(e->observe(texts({"alpha beta", "alpha gamma"})).ok());
  e->set_save_interval(300s);
  // With an interval, `flush` only calls `save_expand_cache`, which writes nothing here because no
  // expansion was computed.
  ASSERT_TRUE(e->flush().ok());          // with an interval only the expansion cache
  EXPECT_EQ(fs::file_size(path), 156u);  // unchanged
  // Dirty, so `persist` saves; the reopened model has both texts and "alpha" in two of them.
  ASSERT_TRUE(e->persist().ok());
  auto reopened = *RandomIndexingEmbedder::open(dir.path());
  EXPECT_EQ(*reopened->texts_seen(), 2u);
  EXPECT_EQ(reopened->with_model([](const Model& m) { return m.vocab.get("alpha")->count; }), 2u);
  std::vector<std::string> names;
  for (auto& f : fs::directory_iterator(dir / "sem")) names.push_back(f.path().filename());
  // No query was expanded, so no expansion file was written beside the model.
  EXPECT_EQ(names, std::vector<std::string>{"rindex-v2.rimodel"});
}

TEST(RindexPersistence, FailedSaveKeepsDirtyAndTexts) {
  TempDir dir;
  auto e = *RandomIndexingEmbedder::open(dir.path());
  ASSERT_TRUE(e->observe(texts({"alpha beta"})).ok());
  write_bytes(dir / "sem", "a file where the folder should be");
  fs::remove(dir / "sem");
  // A plain file named `sem` stands where the model's folder must go, so the save below fails.
  write_bytes(dir / "sem", "x");
  EXPECT_FALSE(e->save_now().ok());
  e->set_save_interval(0ns);
  // The save failed before `dirty_` was cleared, so it is still due, and the learned texts stay in
  // memory.
  EXPECT_TRUE(e->save_due());
  EXPECT_EQ(*e->texts_seen(), 1u);
  // With the blocking file gone, `persist` saves, which clears the dirty flag.
  fs::remove(dir / "sem");
  EXPECT_TRUE(e->persist().ok());
  EXPECT_FALSE(e->save_due());
}

// `to_chars` gives the shortest text that reads back as the same float, so 0.1f is written "0.1";
// NaN becomes null. Decoding rejects a top-level array and a pair of one element.
TEST(RindexPersistence, ExpandCacheFileMergesAndWritesShortestFloats) {
  ExpandCache c;
  c["sock"] = {{"conn", 0.1f}, {"fd", std::nanf("")}};
  EXPECT_EQ(encode_expand_cache(c), R"({"sock":[["conn",0.1],["fd",null]]})");
  auto back = decode_expand_cache(R"({"sock":[["conn",0.1]]})");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["sock"][0].second, 0.1f);
  EXPECT_FALSE(decode_expand_cache("[]"));
  EXPECT_FALSE(decode_expand_cache(R"({"a":[["b"]]})"));
}

// Code-like texts for a model to learn from: shared words, camel case, pairs.
std::vector<std::string> corpus(int from, int to) {
  // The remainders by 7, 13 and 3 make the texts share words in varying mixes.
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) {
    out.push_back("struct sk_buff" + std::to_string(i % 7) + " allocSocketBuffer(size_t len)\n" +
                  "memory page " + std::to_string(i % 13) + " get free buffer of the socket " +
                  (i % 3 ? "netdev queue" : "usb device class"));
  }
  return out;
}

// The vectors' bytes, for comparing float for float.
std::string bytes_of(const std::vector<Vector>& vs) {
  std::string out;
  // Four bytes per element; vectors compare equal only when every float is bit for bit the same.
  for (const Vector& v : vs) out.append(reinterpret_cast<const char*>(v.data()), v.size() * 4);
  return out;
}

TEST(RindexHeldTables, QuestionsEmbedAsFromTheFileAcrossSaves) {
  const std::vector<std::string> questions = {"how does a socket buffer get its memory",
                                              "allocSocketBuffer",
                                              "usb device class\nnetdev",
                                              "words the model never saw",
                                              "",
                                              "page 7 get free"};
  {
    TempDir empty;
    auto none = *RandomIndexingEmbedder::open(empty.path());
    // With no model file there is no snapshot to hand back.
    EXPECT_EQ(none->hold_lookup_tables_from_now(), nullptr);  // no model file yet
  }
  TempDir dir;
  auto e = *RandomIndexingEmbedder::open(dir.path());
  ASSERT_TRUE(e->observe(corpus(0, 200)).ok());
  ASSERT_TRUE(e->save_now().ok());
  auto base_of = [](const RandomIndexingEmbedder& x) {
    return x.with_model([](const Model& m) { return m.vocab.base; });
  };
  const std::string from_file = bytes_of(*e->embed(questions));
  // A weak pointer, so the test can see the first snapshot released after the next save.
  std::weak_ptr<const Snapshot> first = base_of(*e);
  ASSERT_FALSE(first.lock()->tables_held());
  {
    // The caller makes the copies itself, as it would on its own thread; the embeddings must not
    // change.
    SnapshotPtr held = e->hold_lookup_tables_from_now();
    ASSERT_EQ(held, first.lock());
    ASSERT_TRUE(held->hold_tables());
    ASSERT_TRUE(held->hold_word_components());
    held->map_components();
  }
  EXPECT_TRUE(first.lock()->tables_held());
  EXPECT_TRUE(first.lock()->word_components_held());
  EXPECT_EQ(bytes_of(*e->embed(questions)), from_file);

  // A re-embed saves a new file: its tables are held in turn, the old copy goes with the old
  // snapshot, and the answers are those of the new file read from disk.
  ASSERT_TRUE(e->observe(corpus(200, 500)).ok());
  ASSERT_TRUE(e->save_now().ok());
  // The new save replaced the base, and nothing else held the old snapshot.
  EXPECT_TRUE(first.expired());
  // `hold_tables_` is set, so `save_now` held the new file's tables and word components itself.
  EXPECT_TRUE(base_of(*e)->tables_held());
  EXPECT_TRUE(base_of(*e)->word_components_held());
  const std::string after_save = bytes_of(*e->embed(questions));
  EXPECT_NE(after_save, from_file);
  auto reopened = *RandomIndexingEmbedder::open(dir.path());
  // A new embedder starts with `hold_tables_` unset, so nothing is held, yet it embeds exactly as
  // the holding one did.
  EXPECT_FALSE(base_of(*reopened)->tables_held());
  EXPECT_FALSE(base_of(*reopened)->word_components_held());
  EXPECT_EQ(bytes_of(*reopened->embed(questions)), after_save);
  // And a model whose tables were never held keeps reading its files.
  ASSERT_TRUE(reopened->observe(corpus(500, 600)).ok());
  ASSERT_TRUE(reopened->save_now().ok());
  EXPECT_FALSE(base_of(*reopened)->tables_held());
}

}  // namespace
}  // namespace korvane::embed
