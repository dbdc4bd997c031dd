/*
 * Keeps a per-model record of which blob each document's rows were made from, and uses it to find
 * documents whose rows lag the shard set. decode and encode convert between the sorted map and the
 * "KVSRC001" byte layout with its checksum footer, and read_plane_sources falls back to an empty
 * map on any read or decode failure. record_plane_sources merges one run's documents into the
 * previous record, or starts afresh for a full rebuild, and rewrites the file only when its bytes
 * change. stale_docs compares blobs and adds documents whose rows outlived them; embed_stale feeds
 * that list to embed_docs.
 */
#include "embed/plane_sources.h"

#include <blake3.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "core/file_util.h"
#include "core/log.h"
#include "embed/checksum_footer.h"
#include "embed/model_file_id.h"
#include "embed/pipeline_incremental.h"
#include "embed/pipeline_planes.h"
#include "embed/pipeline_rebuild.h"
#include "types/bytes.h"

namespace korvane::embed::pipeline {
namespace {

constexpr std::string_view kMagic = "KVSRC001";
// Each entry is 40 bytes: the u64 repository key, the 16-byte document key, then the 16-byte blob
// id.
constexpr size_t kEntryLen = 8 + 16 + 16;

// The first 8 hash bytes are read little-endian; this same key leads every SourceKey, so all
// entries of one repository sort next to each other.
uint64_t repo_key(std::string_view repo) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, repo.data(), repo.size());
  uint8_t out[8];
  blake3_hasher_finalize(&h, out, sizeof out);
  return load_u64_le(out);
}

// Any failed length check, a body shorter than magic plus count, a wrong magic or a count that
// does not fit the body yields nothing, which callers treat as an empty record.
std::optional<PlaneSources> decode(const std::string& bytes, const std::string& path) {
  ByteView b = as_bytes(bytes);
  Result<uint64_t> length = checked_sections_length(b, path, "sources");
  if (!length.ok() || *length < kMagic.size() + 8) return std::nullopt;
  if (std::memcmp(b.data(), kMagic.data(), kMagic.size()) != 0) return std::nullopt;
  const uint8_t* p = b.data() + kMagic.size();
  uint64_t n = load_u64_le(p);
  p += 8;
  // Both quotient and remainder are checked: a 96-byte body gives (96-16)/40 = 2 with remainder 0,
  // so the count must be 2, while 100 bytes fails on its 4-byte remainder.
  if (n != (*length - kMagic.size() - 8) / kEntryLen ||
      (*length - kMagic.size() - 8) % kEntryLen != 0) {
    return std::nullopt;
  }
  PlaneSources out;
  for (uint64_t i = 0; i < n; ++i, p += kEntryLen) {
    SourceKey k;
    k.repo = load_u64_le(p);
    std::memcpy(k.doc.data(), p + 8, 16);
    BlobId blob;
    std::memcpy(blob.bytes.data(), p + 24, 16);
    // The hint at end() fits because encode writes entries in the map's key order.
    out.emplace_hint(out.end(), k, blob);
  }
  return out;
}

std::string encode(const PlaneSources& sources) {
  std::string out(kMagic);
  put_u64_le(out, sources.size());
  for (const auto& [k, blob] : sources) {
    put_u64_le(out, k.repo);
    out.append(reinterpret_cast<const char*>(k.doc.data()), k.doc.size());
    out.append(reinterpret_cast<const char*>(blob.bytes.data()), blob.bytes.size());
  }
  append_checksum_footer(out);
  return out;
}

}  // namespace

SourceKey source_key(std::string_view repo, std::string_view path) {
  SourceKey k;
  k.repo = repo_key(repo);
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, repo.data(), repo.size());
  const uint8_t zero = 0;
  // The zero byte separates name from path, so ("ab", "c") and ("a", "bc") hash different input.
  blake3_hasher_update(&h, &zero, 1);
  blake3_hasher_update(&h, path.data(), path.size());
  blake3_hasher_finalize(&h, k.doc.data(), k.doc.size());
  return k;
}

std::string plane_sources_path(const std::string& data_dir, std::string_view model) {
  return vec_dir(data_dir) + "/" + model_file_id(model) + ".sources";
}

PlaneSources read_plane_sources(const std::string& data_dir, std::string_view model) {
  const std::string path = plane_sources_path(data_dir, model);
  Result<std::string> bytes = read_file(path);
  if (!bytes.ok()) return {};
  std::optional<PlaneSources> sources = decode(*bytes, path);
  return sources ? std::move(*sources) : PlaneSources();
}

void record_plane_sources(const korvane::index::ShardSet& set, const std::string& data_dir,
                          std::string_view model, const std::vector<std::string>& repos,
                          const std::optional<PathSet>& paths, bool whole) {
  const std::string path = plane_sources_path(data_dir, model);
  Result<std::string> before = read_file(path);
  std::optional<PlaneSources> read;
  // For a full rebuild the old record is ignored, so only entries of the repositories in this run
  // survive.
  if (before.ok() && !whole) read = decode(*before, path);
  PlaneSources sources = read ? std::move(*read) : PlaneSources();
  for (const std::string& repo : repos) {
    const uint64_t rk = repo_key(repo);
    if (!paths) {
      // Every document of the repository was looked at: entries of vanished ones go.
      auto it = sources.lower_bound(SourceKey{rk, {}});
      while (it != sources.end() && it->first.repo == rk) it = sources.erase(it);
    } else {
      // With a path set, only those documents' entries are dropped; the ones still visible are put
      // back just below.
      for (const std::string& p : *paths) sources.erase(source_key(repo, p));
    }
    for (const korvane::index::VisibleDoc& d : repo_docs(set, repo, paths)) {
      sources.insert_or_assign(source_key(repo, d.meta.path), d.meta.blob);
    }
  }
  // A run that changed nothing writes nothing.
  std::string bytes = encode(sources);
  if (before.ok() && *before == bytes) return;
  // On failure the old file stays, so the documents of this run count as stale next time.
  if (Status s = atomic_write(path, bytes); !s.ok()) {
    log::warn(kTarget, "could not record what the planes' rows were made from",
              {{"path", path}, {"error", s.error().to_string()}});
  }
}

void remove_plane_sources(const std::string& data_dir, std::string_view model) {
  ::unlink(plane_sources_path(data_dir, model).c_str());
}

Result<std::vector<std::pair<std::string, std::string>>> stale_docs(
    const korvane::index::ShardSet& set, const std::string& data_dir, std::string_view model,
    const PlaneSets* open, const std::vector<std::string>* only) {
  KORVANE_ASSIGN_OR_RETURN(std::optional<PlaneSets> planes, open_sets(data_dir, model, open));
  const PlaneSources sources = read_plane_sources(data_dir, model);
  std::set<std::string_view> wanted;
  if (only != nullptr) wanted.insert(only->begin(), only->end());
  auto taken = [&](std::string_view repo) { return only == nullptr || wanted.contains(repo); };
  std::vector<std::pair<std::string, std::string>> out;
  // Holds views into the set's documents, which stay alive for the whole call.
  std::set<std::pair<std::string_view, std::string_view>> visible;
  for (const korvane::index::VisibleDoc& d : set.cache().docs) {
    std::string_view repo = repo_of(set, d);
    if (!taken(repo)) continue;
    visible.emplace(repo, d.meta.path);
    auto it = sources.find(source_key(repo, d.meta.path));
    // A document with no entry, or one whose recorded blob differs, is listed.
    if (it == sources.end() || it->second != d.meta.blob) {
      out.emplace_back(std::string(repo), std::string(d.meta.path));
    }
  }
  if (planes) {
    std::set<std::pair<std::string_view, std::string_view>> gone;
    for (uint32_t row : planes->vec->live_rows()) {
      const VecRowMeta* m = planes->vec->row_meta(row);
      // Rows without metadata are skipped; gone keeps a document with many rows from being listed
      // more than once.
      if (m == nullptr || !taken(m->repo) || visible.contains({m->repo, m->path})) continue;
      if (gone.emplace(m->repo, m->path).second) out.emplace_back(m->repo, m->path);
    }
  }
  return out;
}

Result<std::vector<EmbedReport>> embed_stale(const korvane::index::ShardSet& set,
                                             const std::string& data_dir,
                                             const std::vector<std::string>& repos,
                                             const Embedder& embedder, size_t max_chars,
                                             const PlaneSets* open) {
  KORVANE_ASSIGN_OR_RETURN(auto lagging,
                           stale_docs(set, data_dir, embedder.model_id(), open, &repos));
  // Nothing lags: embed_docs is not called, so no run is made and nothing is written.
  if (lagging.empty()) return std::vector<EmbedReport>();
  return embed_docs(set, data_dir, lagging, embedder, max_chars);
}

}  // namespace korvane::embed::pipeline
