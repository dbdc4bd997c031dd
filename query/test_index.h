// Test helpers: temporary folders and small shards written straight through the shard writer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/grams.h"
#include "index/shard_set.h"
#include "index/shard_writer.h"
#include "types/blob_id.h"
#include "types/lang.h"
#include "types/records.h"
#include "core/temp_dir.h"

namespace korvane::query::testing {


using korvane::TempDir;


struct TestDoc {
  std::string repo;
  std::string path;
  std::string content;
  std::vector<SymbolRec> symbols = {};
  // Language of the document; taken from the path when left Unknown.
  Lang lang = Lang::kUnknown;
  // Raw size recorded for the document; the content's length when 0.
  uint32_t recorded_size = 0;
};

// Writes one shard holding `docs` into the existing folder `dir`, with the creation time
// `created` (Unix seconds; a larger one sorts first in a set). Returns the shard's path.
inline std::string write_test_shard(const std::string& dir, const std::vector<TestDoc>& docs,
                                    uint64_t created = 1000) {
  auto writer = index::ShardWriter::create(dir);
  if (!writer.ok()) {
    ADD_FAILURE() << writer.error().to_string();
    return {};
  }
  writer->set_created(created);
  std::vector<std::string> repos;
  for (const TestDoc& d : docs) {
    uint32_t repo_id = 0;
    while (repo_id < repos.size() && repos[repo_id] != d.repo) ++repo_id;
    if (repo_id == repos.size()) repos.push_back(d.repo);
    DocMeta meta;
    meta.path = d.path;
    meta.blob = BlobId::from_content(d.content);
    meta.repo_id = repo_id;
    meta.size = d.recorded_size != 0 ? d.recorded_size : uint32_t(d.content.size());
    meta.lang = d.lang != Lang::kUnknown ? d.lang : lang_from_path(d.path);
    ExtractedArtifact art;
    art.grams = grams::extract(d.content);
    art.symbols = d.symbols;
    art.size = meta.size;
    art.lang = meta.lang;
    auto added = writer->add_doc(meta, d.content, art);
    if (!added.ok()) ADD_FAILURE() << added.error().to_string();
  }
  auto path = std::move(*writer).finish(repos);
  if (!path.ok()) {
    ADD_FAILURE() << path.error().to_string();
    return {};
  }
  return *path;
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The last two changes a long-running engine meets in the tests that follow one through an
// index changing underneath it: a shard (created 3000) whose docids 0 and 1 hold `docs`, then a
// merge of every shard of `dir` into one. `reload()` then `check(step)` run after each.
template <class Reload, class Check>
void same_docids_then_merge(const std::string& dir, const std::vector<TestDoc>& docs,
                            Reload&& reload, Check&& check) {
  write_test_shard(dir, docs, 3000);
  reload();
  check("after a shard with the same docids");
  {
    auto set = index::ShardSet::open_dir(dir);
    ASSERT_TRUE(set.ok());
    ASSERT_TRUE(set->merge(dir, 1).ok());
  }
  reload();
  check("after a merge");
}

}  // namespace korvane::query::testing
