// Test helper: a data folder whose repositories are small indexed folders with their vectors and
// BM25 rows, for the tests of every front end that reads them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/mcp/semantic_ops.h"
#include "core/temp_dir.h"
#include "embed/embedder.h"
#include "index/shard_set.h"
#include "ingest/cas.h"
#include "ingest/first_index.h"

namespace korvane::mcp::testing {

struct FolderFile {
  std::string repo, path, text;
};

// Writes each file to <root>/<repo>/<path>, indexes each folder as the repository of its name
// into <root>/data (in the order the repositories first appear) and embeds them all with
// `embedder`.
inline void index_and_embed(const TempDir& root, const std::vector<FolderFile>& files,
                            const embed::EmbedderPtr& embedder) {
  std::vector<std::string> repos;
  for (const FolderFile& f : files) {
    const std::filesystem::path file = root.file(f.repo + "/" + f.path);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << f.text;
    if (std::find(repos.begin(), repos.end(), f.repo) == repos.end()) repos.push_back(f.repo);
  }
  auto cas = ingest::cas::Cas::open(root.file("data/cas"));
  ASSERT_TRUE(cas.ok());
  for (const std::string& repo : repos) {
    auto indexed = ingest::index_repo_or_folder(root.file(repo), repo, root.file("data"), *cas);
    ASSERT_TRUE(indexed.ok()) << indexed.error().to_string();
  }
  auto set = index::ShardSet::open_dir(root.file("data/shards"));
  ASSERT_TRUE(set.ok());
  ASSERT_TRUE(semantic::rebuild_all(*set, root.file("data"), embedder).ok());
}

}  // namespace korvane::mcp::testing
