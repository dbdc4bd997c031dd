/*
 * Checks the chunk-work helpers against small hand-built inputs: make_work's first-line split and
 * content key, chunk_repo's repository and path filters over documents written to a temporary
 * folder, embed_works' cache hit, miss and embed counts and batch sizes through a counting
 * embedder and an in-memory cache, its refusal of malformed embedder output, and
 * forwarded_tombstones' mapping of deleted source rows onto merged rows. Each table-driven case
 * builds its own embedder and cache inside the loop, so counts never carry over from one case to
 * the next.
 */
#include "embed/pipeline_works.h"

#include "core/temp_dir.h"
#include "embed/pipeline_testing.h"
#include "gtest/gtest.h"

namespace korvane::embed::pipeline {
namespace {

using testing::CountingEmbedder;
using testing::MemoryCache;

// Gives each text its own path p0, p1, ... and the same line range 1 to 2, so works differ only in
// text, path and repository, and equal texts share a key.
std::vector<Work> works_of(std::vector<std::string> texts, std::string repo = "r") {
  std::vector<Work> out;
  for (size_t i = 0; i < texts.size(); ++i) {
    out.push_back(make_work(texts[i], repo, "p" + std::to_string(i), 1, 2));
  }
  return out;
}

TEST(PipelineWorks, SplitsFirstLineAndKeysByWholeText) {
  // The split happens at the first LF only: the CR of a CRLF stays at the end of first_line
  // ("hdr\r"), and later LFs stay inside rest.
  Work a = make_work("hdr\r\nbody\nmore", "r", "x.rs", 3, 9);
  EXPECT_EQ(a.first_line, "hdr\r");
  EXPECT_EQ(a.rest, "body\nmore");
  EXPECT_EQ(a.meta.hash, a.key);
  EXPECT_EQ(a.meta.start, 3u);
  EXPECT_EQ(a.meta.end, 9u);
  Work b = make_work("no line feed", "r", "y", 1, 1);
  EXPECT_EQ(b.first_line, "no line feed");
  EXPECT_EQ(b.rest, "");
  // The key depends on the text alone: a different repository, path or line range leaves it
  // unchanged, while one trailing space changes it.
  EXPECT_EQ(make_work("same", "r", "a", 1, 1).key, make_work("same", "s", "b", 5, 6).key);
  EXPECT_NE(make_work("same", "r", "a", 1, 1).key, make_work("same ", "r", "a", 1, 1).key);
  // BLAKE3("abc"), first 16 bytes.
  std::array<uint8_t, 16> abc = {0x64, 0x37, 0xb3, 0xac, 0x38, 0x46, 0x51, 0x33,
                                 0xff, 0xb6, 0x3b, 0x75, 0x27, 0x3a, 0x8d, 0xb5};
  EXPECT_EQ(content_key("abc"), abc);
}

TEST(PipelineWorks, ChunkRepoFiltersByRepositoryAndPaths) {
  TempDir dir;
  // Two documents of repository a and one of b, so both the repository filter and the path filter
  // have something to drop.
  ASSERT_NE(testing::write_docs(dir.path(),
                                {{"a", "one.txt", "alpha\nbeta\n"},
                                 {"b", "two.txt", "gamma\n"},
                                 {"a", "three.txt", "delta\n"}},
                                100),
            "");
  auto set = korvane::index::ShardSet::open_dir(dir.path());
  ASSERT_TRUE(set.ok());
  auto a = chunk_repo(*set, "a", 1200, std::nullopt);
  ASSERT_TRUE(a.ok());
  std::set<std::string> paths;
  for (const Work& w : *a) {
    EXPECT_EQ(w.meta.repo, "a");
    // Each chunk text begins with its document's path, and first_line, one LF and rest must
    // rebuild the text exactly.
    EXPECT_TRUE(w.text.starts_with(w.meta.path)) << w.text;
    EXPECT_EQ(w.first_line + "\n" + w.rest, w.text);
    paths.insert(w.meta.path);
  }
  EXPECT_EQ(paths, (std::set<std::string>{"one.txt", "three.txt"}));
  // two.txt belongs to repository b, so the two filters combine and only three.txt survives.
  auto only = chunk_repo(*set, "a", 1200, PathSet{"three.txt", "two.txt"});
  ASSERT_TRUE(only.ok());
  ASSERT_FALSE(only->empty());
  for (const Work& w : *only) EXPECT_EQ(w.meta.path, "three.txt");
  // An empty path set keeps nothing, unlike std::nullopt, which keeps every path; repository names
  // match case-sensitively, so "A" finds none.
  EXPECT_TRUE(chunk_repo(*set, "a", 1200, PathSet{})->empty());
  EXPECT_TRUE(chunk_repo(*set, "A", 1200, std::nullopt)->empty());
}

TEST(PipelineWorks, EmbedWorksCountsCacheHitsMissesAndBatches) {
  struct Case {
    std::string_view name;
    std::vector<std::string> texts;
    std::string repo;
    size_t cached;  // the first `cached` texts are in the cache beforehand
    // batches lists the expected embedder call sizes; observed is how many texts the embedder is
    // shown before embedding.
    std::vector<size_t> batches;
    size_t observed;
    // The report's fields run repo, chunks, cas_hits, cas_misses, embedded, so {"", 0, 0, 3, 1}
    // for three equal texts reads three misses but one embedding, in a single batch of 1.
    EmbedReport want;
  } cases[] = {
      {"empty", {}, "r", 0, {}, 0, {"", 0, 0, 0, 0}},
      {"all cached", {"x", "y"}, "r", 2, {}, 0, {"", 0, 2, 0, 0}},
      {"three equal texts", {"z", "z", "z"}, "r", 0, {1}, 1, {"", 0, 0, 3, 1}},
      {"sessions never observed", {"s1", "s2"}, "sessions", 0, {2}, 0, {"", 0, 0, 2, 2}},
      {"Sessions observed", {"s1"}, "Sessions", 0, {1}, 1, {"", 0, 0, 1, 1}},
      {"sessions-x observed", {"s1"}, "sessions-x", 0, {1}, 1, {"", 0, 0, 1, 1}},
  };
  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back("text " + std::to_string(i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingEmbedder e;
    MemoryCache cache;
    // Only the exact repository name "sessions" skips observation: the "Sessions" and "sessions-x"
    // cases each expect one observed text.
    std::vector<Work> works = works_of(c.texts, c.repo);
    // Seeding the cache by key turns those works into hits that need no embedder call.
    for (size_t i = 0; i < c.cached; ++i) cache.vectors[works[i].key] = {1, 2, 3, 4};
    EmbedReport report;
    auto got = embed_works(cache, works, e, report);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->size(), works.size());
    EXPECT_EQ(report, c.want);
    EXPECT_EQ(e.batch_sizes, c.batches);
    EXPECT_EQ(e.observed.size(), c.observed);
    // Every run, the empty one included, asks the embedder's dimension once and flushes the cache
    // once.
    EXPECT_EQ(e.dim_calls, 1);
    EXPECT_EQ(cache.flushes, 1);
    // Works sharing work 0's key must get its vector, which covers the duplicate-text case where
    // the text was embedded only once.
    for (size_t i = 1; i < works.size(); ++i) {
      if (works[i].key == works[0].key) {
        EXPECT_EQ((*got)[i], (*got)[0]);
      }
    }
  }
  // 65 distinct texts: one call of 64 and one of 1, in order, stored in the cache.
  CountingEmbedder e;
  MemoryCache cache;
  std::vector<Work> works = works_of(many);
  EmbedReport report;
  auto got = embed_works(cache, works, e, report);
  ASSERT_TRUE(got.ok());
  std::vector<size_t> sizes = e.batch_sizes;
  // The batch calls run on the pool, so their order is not fixed; sorting compares only the sizes,
  // 65 texts splitting into 64 + 1.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 64}));
  EXPECT_EQ(report.embedded, 65u);
  EXPECT_EQ(cache.puts, 65);
  for (size_t i = 0; i < works.size(); ++i) {
    // Each returned vector must equal what the embedder yields for that text alone, so results
    // keep work order across both batches.
    EXPECT_EQ((*got)[i], *e.embed(std::vector<std::string>{works[i].text})->begin());
  }
  // Keys the cache has seen are embedded again but not observed again.
  CountingEmbedder e2;
  MemoryCache seen_cache;
  std::vector<Work> two = works_of({"old", "new"});
  // Marking "old" as seen, known to the cache but without a vector, makes it a miss that is
  // embedded yet not observed.
  seen_cache.seen.insert(two[0].key);
  EmbedReport r2;
  ASSERT_TRUE(embed_works(seen_cache, two, e2, r2).ok());
  EXPECT_EQ(e2.observed, std::vector<std::string>{"new"});
  EXPECT_EQ(r2.embedded, 2u);
}

TEST(PipelineWorks, EmbedWorksRefusesWrongCountsAndLengths) {
  std::vector<std::string> texts;
  // 64 texts make exactly one full batch, so each fault shows in the single embedder call.
  for (int i = 0; i < 64; ++i) texts.push_back("t" + std::to_string(i));
  struct Case {
    std::string_view name;
    bool drop_one, short_dim, fail;
    std::string want;
  } cases[] = {
      {"63 vectors for 64", true, false, false, "embedder returned 63 vectors for 64 inputs"},
      {"short vectors", false, true, false, "embedder returned dim 511 != 512"},
      {"embedder error", false, false, true, "embedder down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The embedder works at 512 dimensions; short_dim makes it return 511-long vectors, drop_one
    // one vector too few, and fail_embed an error whose message reaches the caller unchanged.
    CountingEmbedder e(512);
    e.drop_one = c.drop_one;
    e.short_dim = c.short_dim;
    e.fail_embed = c.fail;
    MemoryCache cache;
    EmbedReport report;
    auto got = embed_works(cache, works_of(texts), e, report);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(PipelineWorks, ForwardedTombstones) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<size_t, uint32_t>> sources;
    std::vector<size_t> merged;
    // deleted[j] pairs with merged[j], not with segment number j: in "rows of both sources",
    // segment 0's deleted row 7 lands on merged row 2 and segment 2's row 5 on merged row 0, while
    // row 9, absent from sources, adds nothing.
    std::vector<std::set<uint32_t>> deleted;
    std::set<uint32_t> want;
  } cases[] = {
      {"none deleted", {{0, 0}, {0, 1}, {2, 0}}, {0, 2}, {{}, {}}, {}},
      {"rows of both sources", {{2, 5}, {0, 1}, {0, 7}, {2, 0}}, {0, 2}, {{7}, {5, 9}}, {0, 2}},
      {"same row id elsewhere", {{0, 3}, {1, 3}}, {0, 1}, {{}, {3}}, {1}},
  };
  // "same row id elsewhere" shows that matching uses the segment as well as the row: row 3 of
  // segment 1 is retired and row 3 of segment 0 is kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(forwarded_tombstones(c.sources, c.merged, c.deleted), c.want);
  }
}

}  // namespace
}  // namespace korvane::embed::pipeline
