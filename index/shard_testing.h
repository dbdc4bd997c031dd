// Helpers shared by the shard tests: a temporary folder, documents with their artifacts, and
// shards written from them.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/grams.h"
#include "index/shard_writer.h"
#include "types/blob_id.h"
#include "types/lang.h"
#include "types/records.h"
#include "core/temp_dir.h"

namespace korvane::index::testing {

using korvane::TempDir;


struct TestDoc {
  DocMeta meta;
  std::string content;
  ExtractedArtifact artifact;
};

inline TestDoc make_doc(std::string path, std::string content, uint32_t repo_id = 0,
                        std::vector<SymbolRec> symbols = {}, std::vector<CallRec> calls = {}) {
  TestDoc d;
  d.meta.path = std::move(path);
  d.meta.blob = BlobId::from_content(content);
  d.meta.repo_id = repo_id;
  d.meta.size = uint32_t(content.size());
  d.meta.lang = lang_from_path(d.meta.path);
  d.artifact.grams = grams::extract(content);
  d.artifact.symbols = std::move(symbols);
  d.artifact.calls = std::move(calls);
  d.artifact.size = d.meta.size;
  d.artifact.lang = d.meta.lang;
  d.content = std::move(content);
  return d;
}

// Writes the documents into one shard of `dir`; returns its path ("" on failure).
inline std::string write_shard(const std::string& dir, const std::vector<TestDoc>& docs,
                               const std::vector<std::string>& repos = {"repo"},
                               std::optional<uint64_t> created = std::nullopt) {
  auto w = ShardWriter::create(dir);
  if (!w.ok()) return "";
  if (created) w->set_created(*created);
  for (const auto& d : docs)
    if (!w->add_doc(d.meta, d.content, d.artifact).ok()) return "";
  auto path = std::move(*w).finish(repos);
  return path.ok() ? *path : "";
}

}  // namespace korvane::index::testing
