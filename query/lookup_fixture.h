// Test and benchmark fixtures for the symbol, caller and outline lookups: shards written straight
// through the shard writer from small source files, with their symbols and calls extracted by
// tree-sitter as indexing would (or given by hand).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/grams.h"
#include "index/shard_writer.h"
#include "symbols/extract.h"
#include "types/blob_id.h"
#include "types/lang.h"
#include "types/records.h"
#include "types/result.h"

namespace korvane::query::fixture {

struct SourceDoc {
  std::string repo;
  std::string path;
  std::string content;
  // Language; taken from the path when left Unknown.
  Lang lang = Lang::kUnknown;
  // Symbols and calls; extracted from the content when not given.
  std::optional<std::vector<SymbolRec>> symbols = std::nullopt;
  std::optional<std::vector<CallRec>> calls = std::nullopt;
};

// Writes one shard holding `docs` into the existing folder `dir` with creation time `created`
// (a larger one sorts first). Returns the shard's path.
inline Result<std::string> write_shard(const std::string& dir, const std::vector<SourceDoc>& docs,
                                       uint64_t created = 1000) {
  KORVANE_ASSIGN_OR_RETURN(index::ShardWriter writer, index::ShardWriter::create(dir));
  writer.set_created(created);
  std::vector<std::string> repos;
  for (const SourceDoc& d : docs) {
    uint32_t repo_id = 0;
    while (repo_id < repos.size() && repos[repo_id] != d.repo) ++repo_id;
    if (repo_id == repos.size()) repos.push_back(d.repo);
    DocMeta meta;
    meta.path = d.path;
    meta.blob = BlobId::from_content(d.content);
    meta.repo_id = repo_id;
    meta.size = uint32_t(d.content.size());
    meta.lang = d.lang != Lang::kUnknown ? d.lang : lang_from_path(d.path);
    ExtractedArtifact art;
    art.grams = grams::extract(d.content);
    symbols::SymbolsAndCalls extracted;
    if (!d.symbols || !d.calls) extracted = symbols::extract(meta.lang, d.path, d.content);
    art.symbols = d.symbols ? *d.symbols : extracted.symbols;
    art.calls = d.calls ? *d.calls : extracted.calls;
    art.size = meta.size;
    art.lang = meta.lang;
    KORVANE_TRY_STATUS(writer.add_doc(meta, d.content, art));
  }
  return std::move(writer).finish(repos);
}

// A folder under the system's temporary folder, removed with its contents on destruction.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-lookups-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // A subfolder, created with its parents.
  std::string sub(const std::string& name) const {
    std::filesystem::path p = std::filesystem::path(path_) / name;
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    return p.string();
  }

 private:
  std::string path_;
};

}  // namespace korvane::query::fixture
