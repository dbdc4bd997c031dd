#include "app/compact_vectors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "app/test_process.h"
#include "embed/bm25_segment.h"
#include "embed/vec_index.h"

namespace korvane::app {
namespace {

using testing::korvane_bin;
using testing::run_process;
using testing::write_file;

// `compact` on a data folder whose default model (rindex-v2) has hand-written segments.
class CompactVectorsCommand : public testing::CommandTest {
 protected:
  // A vector segment of `rows` rows and, unless `twin` is false, its BM25 twin (of `twin_rows`
  // rows when given).
  void pair(std::string_view name, size_t rows, bool twin = true,
            std::optional<size_t> twin_rows = std::nullopt, std::string_view model = "rindex-v2") {
    std::vector<std::pair<embed::VecRowMeta, std::vector<float>>> vec;
    std::vector<std::pair<std::string, std::string>> bm25;
    for (size_t i = 0; i < rows; ++i) {
      embed::VecRowMeta m;
      m.repo = "r";
      m.path = std::string(name) + "/" + std::to_string(i);
      vec.push_back({m, {1.0f, float(i)}});
    }
    for (size_t i = 0; i < twin_rows.value_or(rows); ++i) {
      bm25.emplace_back("fn f" + std::to_string(i), "");
    }
    const std::string stem = std::string(model) + ".d" + std::string(name);
    ASSERT_TRUE(embed::VecIndex::create_segment(data_ + "/vec/" + stem + ".vrvec", 2, vec).ok());
    if (twin) {
      ASSERT_TRUE(embed::ChunkBm25::create_path(data_ + "/bm25/" + stem + ".vrbm25", bm25).ok());
    }
  }
  // Vector segments of every model, or of those whose names start with `model`.
  size_t vec_segments(std::string_view model = "") const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(data_ + "/vec")) {
      n += e.path().extension() == ".vrvec" && e.path().filename().string().starts_with(model);
    }
    return n;
  }
};

TEST_F(CompactVectorsCommand, ThresholdsForceAndTheLockDecide) {
  pair("1", 2);
  pair("2", 1);
  auto keep = korvane({"compact"});
  ASSERT_EQ(keep.status, 0) << keep.err;
  EXPECT_EQ(keep.out,
            "nothing to compact (0 shards, max 4)\n"
            "vector segments: nothing to compact (2 segments, 0/3 tombstoned)\n");

  write_file(data_ + "/compact.lock", "12345");
  auto busy = korvane({"compact", "--vectors"});
  ASSERT_EQ(busy.status, 0) << busy.err;
  EXPECT_EQ(busy.out,
            "nothing to compact (0 shards, max 4)\n"
            "vector segments: another process is compacting; skipped\n");
  EXPECT_TRUE(std::filesystem::exists(data_ + "/compact.lock"));
  std::filesystem::remove(data_ + "/compact.lock");

  auto forced = korvane({"compact", "--vectors"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out,
            "nothing to compact (0 shards, max 4)\n"
            "vector segments: 2 -> 1 (3 rows, 0 were tombstoned)\n");
  EXPECT_EQ(vec_segments(), 1u);
  EXPECT_FALSE(std::filesystem::exists(data_ + "/compact.lock"));
}

TEST_F(CompactVectorsCommand, AMissingDataFolderHasNothingToCompact) {
  const std::string missing = tmp_ / "missing";
  auto r = testing::run_in_process({"compact", "--vectors", "--data-dir", missing});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "nothing to compact (0 shards, max 4)\n"
            "vector segments: nothing to compact (0 segments, 0/0 tombstoned)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(CompactVectorsCommand, AFailedVectorStepFailsTheCommand) {
  pair("1", 2);
  pair("2", 1, /*twin=*/true, /*twin_rows=*/2);
  auto r = korvane({"compact"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "nothing to compact (0 shards, max 4)\n"
            "vector segments: compaction failed: vector and bm25 segments out of sync (2 vs 2 "
            "segments); retry\n");
  EXPECT_EQ(r.err,
            "error: compacting vector segments: vector and bm25 segments out of sync (2 vs 2 "
            "segments); retry\n");
  EXPECT_EQ(vec_segments(), 2u);
  EXPECT_FALSE(std::filesystem::exists(data_ + "/compact.lock"));
}

// A writer killed between the renames of a pair left a vector segment without its twin, under
// the pair's publication record: the compaction takes it out of the planes (with a warning) and
// goes on. Without a record the segment is what is left of a published pair that lost its twin:
// the compaction fails naming the missing file, and folds nothing.
TEST_F(CompactVectorsCommand, AnUnpairedSegmentIsTakenOutAndTheRestCompacted) {
  pair("1", 2);
  pair("2", 1);
  pair("3", 1, /*twin=*/false);
  auto lost = korvane({"compact", "--vectors"});
  EXPECT_EQ(lost.status, 1);
  EXPECT_NE(lost.err.find(data_ + "/bm25/rindex-v2.d3.vrbm25: BM25 segment missing"),
            std::string::npos)
      << lost.err;
  EXPECT_EQ(vec_segments(), 3u);
  write_file(data_ + "/vec/rindex-v2.d3.vrvec.publish", "");
  auto r = korvane({"compact", "--vectors"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("semantic planes repaired"), std::string::npos) << r.err;
  EXPECT_EQ(r.out,
            "nothing to compact (0 shards, max 4)\n"
            "vector segments: 3 -> 1 (4 rows, 0 were tombstoned)\n");
  EXPECT_EQ(vec_segments(), 1u);
  auto again = korvane({"compact", "--vectors"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
}

TEST_F(CompactVectorsCommand, AnEmbedderThatCannotBeOpenedSkipsTheStepSilently) {
  pair("1", 1);
  // An HTTP endpoint without its model variable: the default embedder does not open.
  auto r = run_process(korvane_bin(), {"compact", "--vectors", "--data-dir", data_},
                       {{"KORVANE_EMBED_BASE", "http://127.0.0.1:9"},
                        {"KORVANE_EMBED_MODEL", std::nullopt},
                        {"ASAN_OPTIONS", "detect_leaks=0"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "nothing to compact (0 shards, max 4)\n");
  EXPECT_EQ(vec_segments(), 1u);
}

// Every model's planes are folded, each with its line; a default model whose file does not
// open fails the step naming the file, after the other planes are folded.
TEST_F(CompactVectorsCommand, EveryModelsPlanesAreFoldedAndADamagedModelFailsTheStep) {
  // A model file that starts like one and ends in a footer whose checksum does not match.
  std::string damaged = "RIMDL003";
  damaged.resize(128, '\0');
  damaged += "KVCRC32C";
  damaged.append(4, '\x5a');
  struct Case {
    std::string_view name;
    std::optional<std::string> model_file;  // sem/rindex-v2.rimodel
    int status;
    std::string out;
    size_t rindex_left, hash_left;
  };
  const Case cases[] = {
      {"two models, both folded", std::nullopt, 0,
       "nothing to compact (0 shards, max 4)\n"
       "vector segments: 2 -> 1 (3 rows, 0 were tombstoned)\n"
       "vector segments of hash-v1: 3 -> 1 (6 rows, 0 were tombstoned)\n",
       1, 1},
      {"a damaged default model", damaged, 1,
       "nothing to compact (0 shards, max 4)\n"
       "vector segments: compaction failed: ",
       2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_);
    pair("1", 2);
    pair("2", 1);
    pair("1", 1, true, std::nullopt, "hash-v1");
    pair("2", 2, true, std::nullopt, "hash-v1");
    pair("3", 3, true, std::nullopt, "hash-v1");
    if (c.model_file) write_file(data_ + "/sem/rindex-v2.rimodel", *c.model_file);
    auto r = exe({"compact", "--vectors"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    EXPECT_EQ(vec_segments("rindex-v2"), c.rindex_left);
    EXPECT_EQ(vec_segments("hash-v1"), c.hash_left);
    if (c.status != 0) {
      // The line and the error both name the model file.
      EXPECT_NE(r.out.find(data_ + "/sem/rindex-v2.rimodel"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\nvector segments of hash-v1: 3 -> 1 (6 rows, 0 were tombstoned)\n"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.err.find("error: compacting vector segments: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("rindex-v2.rimodel"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(data_ + "/compact.lock"));
  }
}

// Who holds `compact.lock` decides whether `compact` folds: a live holder keeps it, a file left
// without an owner (a crash between its creation and the write of the owner) or by a process
// that is gone is taken over at once.
TEST_F(CompactVectorsCommand, ALockWithoutALiveOwnerIsTakenOverAtOnce) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  struct Case {
    std::string_view name;
    std::string content;
    std::string line;
    std::string warning;
  };
  const Case cases[] = {
      {"empty", "", "vector segments: 2 -> 1 (3 rows, 0 were tombstoned)\n",
       "taking over a compaction lock that names no holder"},
      {"a process that is gone", "999999999@" + std::string(host),
       "vector segments: 2 -> 1 (3 rows, 0 were tombstoned)\n",
       "taking over the compaction lock of a process that is gone"},
      {"a live process", std::to_string(::getpid()) + "@" + host,
       "vector segments: another process is compacting; skipped\n", ""},
      {"an owner without a host", "12345",
       "vector segments: another process is compacting; skipped\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_);
    pair("1", 2);
    pair("2", 1);
    write_file(data_ + "/compact.lock", c.content);
    auto r = exe({"compact", "--vectors"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "nothing to compact (0 shards, max 4)\n" + c.line);
    if (c.warning.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(std::filesystem::exists(data_ + "/compact.lock"));
    } else {
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
      EXPECT_FALSE(std::filesystem::exists(data_ + "/compact.lock"));
    }
  }
}

}  // namespace
}  // namespace korvane::app
