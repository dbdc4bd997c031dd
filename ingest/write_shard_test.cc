/*
 * Tests that writing prepared documents yields one shard file that reopens with the same
 * repository, paths, languages and contents. An empty document list is not an error: it returns no
 * path and creates no file or folder. A missing target folder fails only when there are documents
 * to write. ShardBuilder may start its temporary file early from a document's samples, and
 * dropping the builder unfinished removes that file.
 */
#include "ingest/write_shard.h"

#include <filesystem>
#include <string>
#include <vector>

#include "core/log.h"
#include "gtest/gtest.h"
#include "index/shard.h"
#include "ingest/test_util.h"

namespace korvane::ingest {
namespace {

using testing::TempDir;

TEST(WriteShard, EmptyListWritesNothing) {
  TempDir dir;
  // An empty list gives an ok result that holds no path.
  auto r = write_shard(dir.path(), "r", std::vector<PreparedDoc>{});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // No folder is created either: a missing one is an error only when there is something to write.
  EXPECT_TRUE(write_shard(dir / "missing", "r", std::vector<PreparedDoc>{}).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(WriteShard, OneRepositoryThreeDocuments) {
  TempDir dir;
  auto cache = cas::Cas::open(dir / "cas");
  ASSERT_TRUE(cache.ok());
  std::vector<SourceFile> files = {
      {"a.rs", "fn a() {}\n"}, {"b.py", "def b():\n    pass\n"}, {"c.md", "# c\n"}};
  // Extracting the first file beforehand puts it in the cache, so the full extraction counts one
  // hit and two misses.
  auto warm = extract_docs({files[0]}, *cache);  // one of the three comes from the cache
  auto docs = extract_docs(files, *cache);
  ASSERT_EQ(docs.size(), 3u);
  IndexReport report;
  for (const PreparedDoc& d : docs) count_written(report, d);
  EXPECT_EQ(report.added, 3u);
  EXPECT_EQ(report.cas_hits, 1u);
  EXPECT_EQ(report.cas_misses, 2u);
  // The bytes are the three contents' lengths: 10, 18 and 4.
  EXPECT_EQ(report.bytes, 10u + 18u + 4u);

  std::filesystem::create_directories(dir / "shards");
  // The debug filter lets the write's log line reach the captured stderr, and the filter is set
  // back to warn right after.
  korvane::log::set_filter("korvane_ingest=debug");
  ::testing::internal::CaptureStderr();
  auto written = write_shard(dir / "shards", "myrepo", docs);
  std::string err = ::testing::internal::GetCapturedStderr();
  korvane::log::set_filter("warn");
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  ASSERT_TRUE(*written);
  EXPECT_NE(err.find("shard written path=" + **written + " docs=3"), std::string::npos) << err;

  auto shard = index::Shard::open(**written);
  ASSERT_TRUE(shard.ok()) << shard.error().to_string();
  EXPECT_EQ(shard->doc_count(), 3u);
  // All documents share repository id 0, and id 1 has no name.
  EXPECT_EQ(shard->repo_name(0), "myrepo");
  EXPECT_FALSE(shard->repo_name(1));
  for (uint32_t i = 0; i < 3; ++i) {
    auto meta = shard->doc(i);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->repo_id, 0u);
    // Docids follow the input order, so docid i holds files[i].
    EXPECT_EQ(meta->path, files[i].path);
    EXPECT_EQ(meta->lang, docs[i].meta.lang);
    EXPECT_EQ(shard->content(i).value(), files[i].content);
  }
  // Only the shard itself is left in the folder.
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir / "shards")) {
    EXPECT_TRUE(e.path().string().ends_with(".vrsk")) << e.path();
    ++n;
  }
  EXPECT_EQ(n, 1u);

  // With documents to write, a missing target folder is an error.
  auto missing = write_shard(dir / "nope", "r", docs);
  EXPECT_FALSE(missing.ok());
}

// Samples of a document start the shard (its dictionary's training need not wait for the first
// document); samples of none start nothing, and a builder dropped unfinished leaves nothing.
TEST(ShardBuilder, SamplesOfADocumentStartTheShard) {
  auto files_in = [](const std::filesystem::path& d) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(d)) out.push_back(e.path().string());
    return out;
  };
  TempDir dir;
  auto cache = cas::Cas::open(dir / "cas");
  ASSERT_TRUE(cache.ok());
  std::filesystem::create_directories(dir / "shards");
  {
    ShardBuilder none(dir / "shards", "r");
    // An empty sample with no sizes starts no shard, so the folder stays empty and finish returns
    // no path.
    none.train_ahead("", {});
    EXPECT_TRUE(files_in(dir / "shards").empty());
    auto written = std::move(none).finish();
    ASSERT_TRUE(written.ok());
    EXPECT_FALSE(*written);
  }
  {
    ShardBuilder dropped(dir / "shards", "r");
    dropped.train_ahead("fn a() {}\n", {10});
    EXPECT_EQ(files_in(dir / "shards").size(), 1u);  // the shard's temporary file
  }
  // Dropping the builder unfinished removed its temporary file.
  EXPECT_TRUE(files_in(dir / "shards").empty());

  ShardBuilder b(dir / "shards", "r");
  b.train_ahead("fn a() {}\n", {10});
  ASSERT_TRUE(b.add(extract_docs({{"a.rs", "fn a() {}\n"}}, *cache)).ok());
  auto written = std::move(b).finish();
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  ASSERT_TRUE(*written);
  // After finish, the folder holds only the returned shard path.
  EXPECT_EQ(files_in(dir / "shards"), std::vector<std::string>{**written});
  auto shard = index::Shard::open(**written);
  ASSERT_TRUE(shard.ok()) << shard.error().to_string();
  EXPECT_EQ(shard->content(0).value(), "fn a() {}\n");
}

}  // namespace
}  // namespace korvane::ingest
