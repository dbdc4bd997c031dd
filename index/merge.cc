// ShardSet::merge: folds the oldest shards of a set into one compound shard.
//
// Two rules beyond copying documents, because other processes keep working on the folder:
// - Tombstones written into an input while the merge runs are not lost. Just before the
//   compound file is written, the merge takes an exclusive lock on every input, re-reads their
//   TOMBSTONES and records the late deletions in the compound shard; it keeps the locks until
//   the inputs are unlinked. A deleter that gets the lock afterwards finds its file gone from the
//   folder and fails (Shard::delete_docs) instead of writing into a file no one reads again.
// - The compound shard takes the place of its newest input in the set's order: it gets the
//   newest input's `created` and the ULID right after that input's, so it sorts before the input
//   and after every shard that sorted before it, even one created in the same second.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "core/file_util.h"
#include "core/log.h"
#include "core/utf8.h"
#include "index/shard_set.h"
#include "index/shard_writer.h"

namespace korvane::index {

namespace {

constexpr std::string_view kTarget = "korvane_index::set";
constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The ULID of a shard path "…/shard-<ULID>.vrsk", plus one; nothing for any other name.
std::optional<std::string> next_ulid_after(const std::string& path) {
  std::string name =
      path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  constexpr std::string_view kPrefix = "shard-", kSuffix = ".vrsk";
  if (name.size() != kPrefix.size() + 26 + kSuffix.size() || name.rfind(kPrefix, 0) != 0 ||
      name.substr(name.size() - kSuffix.size()) != kSuffix)
    return std::nullopt;
  std::string ulid = name.substr(kPrefix.size(), 26);
  for (char c : ulid)
    if (!std::strchr(kCrockford, c) || c == '\0') return std::nullopt;
  for (int i = 25; i >= 0; --i) {
    const char* at = std::strchr(kCrockford, ulid[size_t(i)]);
    int v = int(at - kCrockford);
    if (v < 31) {
      ulid[size_t(i)] = kCrockford[v + 1];
      return ulid;
    }
    ulid[size_t(i)] = '0';
  }
  return std::nullopt;  // all ones: no successor
}

std::string file_name_changed_ext(const std::string& path, std::string_view ext) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return path + "." + std::string(ext);
  return path.substr(0, dot + 1) + std::string(ext);
}

std::string normalized_dir(std::string d) {
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d.empty() ? "." : d;
}

}  // namespace

Status ShardSet::merge(const std::string& dir, size_t keep) {
  if (layered_) return invalid("a layered shard set is compacted one layer at a time");
  const size_t n = shards_.size();
  if (keep == 0 || keep >= n) return ok_status();
  clear_cache();
  const size_t first = keep - 1;  // inputs: first .. n-1, newest first
  log::info(kTarget, "merging shards", {{"merged", n - keep + 1}, {"kept", keep - 1}});

  // Repository table: inputs oldest first, names in order of first appearance.
  std::vector<std::string> repos;
  std::unordered_map<std::string, uint32_t> repo_ids;
  std::vector<std::vector<uint32_t>> repo_map(n);
  for (size_t i = n; i-- > first;) {
    for (const auto& name : shards_[i].meta().repos) {
      auto [it, fresh] = repo_ids.try_emplace(name, uint32_t(repos.size()));
      if (fresh) repos.push_back(name);
      repo_map[i].push_back(it->second);
    }
  }

  // Liveness: inputs newest first; the first copy of a (repository, path) wins.
  std::vector<std::vector<char>> live(n);
  {
    RepoPathSet seen;
    for (size_t i = first; i < n; ++i) {
      const Shard& s = shards_[i];
      auto docs = s.section(section::kDocs);
      uint64_t readable = docs ? docs->size() / kDocRecordSize : 0;
      uint64_t count = std::min<uint64_t>({s.doc_count(), readable, uint64_t(UINT32_MAX) + 1});
      live[i].assign(size_t(count), 0);
      for (uint64_t d64 = 0; d64 < count; ++d64) {
        uint32_t d = uint32_t(d64);
        if (s.is_deleted(d)) continue;
        auto meta = s.doc(d);
        if (!meta) continue;
        auto repo = s.repo_name(meta->repo_id);
        RepoPath key{repo ? std::string(*repo) : std::string(), std::move(meta->path)};
        if (seen.insert(std::move(key)).second) live[i][d] = 1;
      }
    }
  }

  // The writer, named to sort where the newest input did.
  uint64_t created = 0;
  for (size_t i = first; i < n; ++i) created = std::max(created, shards_[i].created());
  std::optional<std::string> ulid;
  if (normalized_dir(parent_dir(shards_[first].path())) == normalized_dir(dir))
    ulid = next_ulid_after(shards_[first].path());
  auto writer_r = ulid ? ShardWriter::create_named(dir, *ulid) : ShardWriter::create(dir);
  if (!writer_r.ok()) return std::move(writer_r).error();
  ShardWriter writer = std::move(*writer_r);
  writer.set_created(created);

  // Copy: inputs oldest first, live docids ascending.
  std::vector<DocAddr> order;
  for (size_t i = n; i-- > first;) {
    const Shard& s = shards_[i];
    std::vector<uint32_t> ids;
    for (uint32_t d = 0; d < live[i].size(); ++d)
      if (live[i][d]) ids.push_back(d);
    if (ids.empty()) continue;
    std::unordered_map<uint32_t, size_t> pos;
    pos.reserve(ids.size());
    for (size_t k = 0; k < ids.size(); ++k) {
      pos.emplace(ids[k], k);
      order.push_back({i, ids[k]});
    }
    std::vector<ExtractedArtifact> arts(ids.size());
    auto live_pos = [&](uint32_t d) -> ExtractedArtifact* {
      if (d >= live[i].size() || !live[i][d]) return nullptr;
      return &arts[pos[d]];
    };
    for (const auto& [key, off] : s.fst_entries(section::kGrams)) {
      if (key.size() != 3) continue;
      auto list = s.payload_list(section::kPostings, off);
      if (!list) continue;
      Gram g = make_gram(key);
      codec::PostingCursor cur(*list);
      while (auto d = cur.next_docid())
        if (auto* a = live_pos(*d)) a->grams.push_back(g);
    }
    for (const auto& [key, off] : s.fst_entries(section::kSymbols)) {
      auto list = s.payload_list(section::kSymbolPostings, off);
      if (!list) continue;
      std::string name = utf8::lossy(key);
      for (const auto& e : decode_sym_payload(*list)) {
        auto* a = live_pos(e.docid);
        if (!a) continue;
        SymbolRec rec;
        rec.name = name;
        rec.kind = SymbolKind(e.kind > 12 ? 11 : e.kind);
        rec.line = e.line;
        rec.col = 0;
        rec.container = s.cstr_at(e.container_offset).value_or("");
        a->symbols.push_back(std::move(rec));
      }
    }
    for (const auto& [key, off] : s.fst_entries(section::kCalls)) {
      auto list = s.payload_list(section::kCallPostings, off);
      if (!list) continue;
      std::string callee = utf8::lossy(key);
      for (const auto& e : decode_call_payload(*list)) {
        auto* a = live_pos(e.docid);
        if (!a) continue;
        a->calls.push_back({callee, s.cstr_at(e.caller_offset).value_or(""), e.line});
      }
    }
    for (size_t k = 0; k < ids.size(); ++k) {
      auto meta = s.doc(ids[k]);
      if (!meta) return invalid("merge: doc record missing");
      if (meta->repo_id >= repo_map[i].size()) return invalid("merge: repo_id not mapped");
      meta->repo_id = repo_map[i][meta->repo_id];
      KORVANE_ASSIGN_OR_RETURN(std::string content, s.content(ids[k]));
      arts[k].size = meta->size;
      arts[k].lang = meta->lang;
      KORVANE_TRY_STATUS(writer.add_doc(std::move(*meta), std::move(content), std::move(arts[k])));
    }
  }

  // Late tombstones, under the inputs' locks, which stay held until the inputs are gone.
  std::vector<size_t> locked;
  struct Unlocker {
    std::vector<Shard>& shards;
    std::vector<size_t>& locked;
    ~Unlocker() {
      for (size_t i : locked) shards[i].unlock_file();
    }
  } unlocker{shards_, locked};
  size_t forwarded = 0;
  ShardWriter::BeforeWrite before_write = [&]() -> Result<std::vector<uint32_t>> {
    for (size_t i = first; i < n; ++i) {
      KORVANE_TRY_STATUS(shards_[i].lock_exclusive());
      locked.push_back(i);
      if (!shards_[i].still_at_path())
        return invalid("merge: " + shards_[i].path() + " was removed by another process");
    }
    std::vector<DocidBitmap> fresh(n);
    for (size_t i = first; i < n; ++i) {
      auto t = shards_[i].parse_tombstones_locked();
      fresh[i] = t.ok() ? std::move(*t) : shards_[i].tombstones();
    }
    std::vector<uint32_t> late;
    for (size_t p = 0; p < order.size(); ++p) {
      auto [i, d] = order[p];
      if (fresh[i].contains(d) && !shards_[i].is_deleted(d)) late.push_back(uint32_t(p));
    }
    forwarded = late.size();
    return late;
  };
  KORVANE_ASSIGN_OR_RETURN(std::string compound_path,
                           std::move(writer).finish(repos, before_write));
  if (forwarded > 0)
    log::info(kTarget, "tombstones applied to the compound shard after the merge",
              {{"forwarded", forwarded}});

  // Set the kept shards aside; remove the inputs while their locks are still held.
  std::vector<Shard> kept;
  for (size_t i = 0; i < first; ++i) kept.push_back(std::move(shards_[i]));
  std::vector<Shard> inputs;
  for (size_t i = first; i < n; ++i) inputs.push_back(std::move(shards_[i]));
  shards_.clear();
  locked.clear();  // the input values now own their locks; dropping them releases them
  std::vector<std::string> removed_dirs;
  for (auto& input : inputs) {
    const std::string& path = input.path();
    if (::unlink(path.c_str()) != 0) {
      int unlink_err = errno;
      std::string parked = file_name_changed_ext(path, "stale");
      if (::rename(path.c_str(), parked.c_str()) != 0) {
        int rename_err = errno;
        inputs.clear();
        return Error("cannot remove merged shard " + path + " (" + std::strerror(unlink_err) +
                         ") nor park it (" + std::strerror(rename_err) + ")",
                     ErrorKind::kIo, unlink_err);
      }
    }
    removed_dirs.push_back(parent_dir(path));
  }
  inputs.clear();
  std::sort(removed_dirs.begin(), removed_dirs.end());
  removed_dirs.erase(std::unique(removed_dirs.begin(), removed_dirs.end()), removed_dirs.end());
  for (const auto& d : removed_dirs) {
    auto st = fsync_dir(d);
    if (!st.ok())
      log::warn(kTarget, "cannot sync folder after removing merged shards",
                {{"error", st.error().to_string()}});
  }

  KORVANE_ASSIGN_OR_RETURN(Shard compound, Shard::open(compound_path));
  kept.push_back(std::move(compound));
  sort_shards(kept);
  shards_ = std::move(kept);
  return ok_status();
}

}  // namespace korvane::index
