// Helpers shared by the shard tests: a temporary folder, documents with their artifacts, and
// shards written from them.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/grams.h"
#include "core/temp_dir.h"
#include "index/crc32c.h"
#include "index/shard_format.h"
#include "index/shard_writer.h"
#include "types/blob_id.h"
#include "types/bytes.h"
#include "types/lang.h"
#include "types/records.h"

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

// A shard image whose DOCS or STRINGS a test edited, given the checksums META would hold had the
// writer written those bytes: a file that only the structure checks can fault (a writer's bug,
// not damage on disk). META stays last, its directory entry takes its new length. An image
// without the checksum keys is left as it is.
inline void reseal_checksums(std::string& image) {
  auto* p = reinterpret_cast<uint8_t*>(image.data());
  const uint32_t n = load_u32_le(p + 12);
  size_t entry[section::kMeta + 1] = {};
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t kind = load_u32_le(p + kHeaderSize + kDirEntrySize * i);
    if (kind <= section::kMeta) entry[kind] = kHeaderSize + kDirEntrySize * i;
  }
  auto bytes = [&](uint32_t kind) {
    return ByteView(p + load_u64_le(p + entry[kind] + 8),
                    size_t(load_u64_le(p + entry[kind] + 16)));
  };
  const uint64_t meta_at = load_u64_le(p + entry[section::kMeta] + 8);
  std::string meta(image, size_t(meta_at), size_t(load_u64_le(p + entry[section::kMeta] + 16)));
  const std::pair<std::string, uint32_t> sums[] = {
      {"\"docs_crc32c\":", crc32c(bytes(section::kDocs))},
      {"\"strings_crc32c\":", crc32c(bytes(section::kStrings))}};
  for (const auto& [key, crc] : sums) {
    const size_t at = meta.find(key);
    if (at == std::string::npos) continue;
    const size_t digits = at + key.size();
    meta.replace(digits, meta.find_first_not_of("0123456789", digits) - digits,
                 std::to_string(crc));
  }
  image.resize(size_t(meta_at));
  image += meta;
  store_u64_le(reinterpret_cast<uint8_t*>(image.data()) + entry[section::kMeta] + 16, meta.size());
}

}  // namespace korvane::index::testing
