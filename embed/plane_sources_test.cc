#include "embed/plane_sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <tuple>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "embed/pipeline.h"
#include "embed/pipeline_testing.h"

namespace korvane::embed::pipeline {
namespace {

using testing::CountingEmbedder;
using testing::Doc;
using Docs = std::vector<std::pair<std::string, std::string>>;

class StaleDocs : public ::testing::Test {
 public:
  void write(const std::vector<Doc>& docs) {
    ASSERT_NE(testing::write_docs(data_.sub("shards"), docs, ++created_), "");
  }
  korvane::index::ShardSet shards() {
    auto set = korvane::index::ShardSet::open_dir(data_.sub("shards"));
    EXPECT_TRUE(set.ok());
    return std::move(set).value();
  }
  Docs stale() {
    auto set = shards();
    auto docs = stale_docs(set, data_.path(), e_.model_id());
    EXPECT_TRUE(docs.ok()) << docs.error().to_string();
    if (!docs.ok()) return Docs{{"error", docs.error().to_string()}};
    std::sort(docs->begin(), docs->end());
    return *docs;
  }
  // (repository, path, first line, hash) of every live row of the planes in `data`.
  std::multiset<std::tuple<std::string, std::string, uint32_t, std::string>> live(
      const std::string& data) {
    std::multiset<std::tuple<std::string, std::string, uint32_t, std::string>> out;
    auto sets = open_sets(data, e_.model_id());
    EXPECT_TRUE(sets.ok());
    if (!sets.ok() || !*sets) return out;
    for (uint32_t r : (*sets)->vec->live_rows()) {
      const VecRowMeta* m = (*sets)->vec->row_meta(r);
      out.emplace(m->repo, m->path, m->start,
                  std::string(reinterpret_cast<const char*>(m->hash.data()), m->hash.size()));
    }
    return out;
  }

  TempDir data_;
  CountingEmbedder e_;
  uint64_t created_ = 1000;
};

// A run stopped between the index and the publication of its rows leaves documents whose rows
// name older content, or none; the record of what the rows were made from finds them without
// reading a document, and a run over those documents alone leaves the rows of an uninterrupted
// run over the whole repository.
TEST_F(StaleDocs, WhatAStoppedRunLeftIsFoundAndOnlyThat) {
  write({{"a", "x.py", "def x():\n    return 1\n"},
         {"a", "y.py", "def y():\n    return 2\n"},
         {"a", "empty.txt", ""},
         {"b", "z.py", "def z():\n    return 3\n"}});
  // No planes and no record yet: every document.
  EXPECT_EQ(stale(), (Docs{{"a", "empty.txt"}, {"a", "x.py"}, {"a", "y.py"}, {"b", "z.py"}}));
  {
    auto set = shards();
    ASSERT_TRUE(embed_all_with(set, data_.path(), e_, 1200).ok());
  }
  // Up to date, the document that yields no chunk included.
  EXPECT_EQ(stale(), Docs{});

  // The index moves on (x.py edited, w.py added) and no run embeds it.
  write({{"a", "x.py", "def x():\n    return 10\n"}, {"a", "w.py", "def w():\n    pass\n"}});
  EXPECT_EQ(stale(), (Docs{{"a", "w.py"}, {"a", "x.py"}}));
  auto set = shards();
  TempDir whole;
  std::filesystem::copy(data_.path(), whole.path(), std::filesystem::copy_options::recursive);
  ASSERT_TRUE(embed_repo_with(set, whole.path(), "a", e_, 1200).ok());
  auto caught = embed_docs(set, data_.path(), stale(), e_, 1200);
  ASSERT_TRUE(caught.ok()) << caught.error().to_string();
  EXPECT_EQ(stale(), Docs{});
  EXPECT_EQ(live(data_.path()), live(whole.path()));

  // A record that does not decode names nothing: every document is looked at once.
  ASSERT_TRUE(atomic_write(plane_sources_path(data_.path(), e_.model_id()), "garbled").ok());
  EXPECT_EQ(stale().size(), 5u);
  // Clearing the planes removes the record with them.
  ASSERT_TRUE(clear_segments(data_.path(), e_.model_id()).ok());
  EXPECT_FALSE(std::filesystem::exists(plane_sources_path(data_.path(), e_.model_id())));
}

}  // namespace
}  // namespace korvane::embed::pipeline
