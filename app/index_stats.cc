/*
 * Gathers statistics about a korvane index kept in a data directory. The engine's figures are
 * merged with entry and byte counts from the extraction cache under "cas". One variant first
 * checks every shard and fails when any is damaged. Another narrows the counts to repositories
 * accepted by a predicate. Registered repository names are read from the ".json" files under
 * "repos".
 */
#include "app/index_stats.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>

#include "core/quoting.h"
#include "core/utf8.h"
#include "ingest/cas.h"
#include "query/engine.h"

namespace korvane::app {
namespace {

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// A missing "cas" directory or a cache that fails to open gives zero counts instead of an error,
// so statistics still work on an index that has no cache.
CasCounts cas_stats(const std::string& data_dir) {
  std::string dir = data_dir + "/cas";
  if (!is_dir(dir)) return {};
  auto cache = ingest::cas::Cas::open(dir);
  if (!cache.ok()) return {};
  auto s = cache->stats();
  return {s.entries, s.bytes};
}

namespace {

// The engine's figures with the extraction cache's beside them.
EngineStats with_cas(const query::Engine& engine, const std::string& data_dir) {
  EngineStats stats = engine.stats();
  CasCounts cas = cas_stats(data_dir);
  stats.cas_entries = cas.entries;
  stats.cas_bytes = cas.bytes;
  return stats;
}

}  // namespace

Result<EngineStats> merged_stats(const std::string& data_dir) {
  auto engine = query::Engine::open(data_dir);
  if (!engine.ok()) return std::move(engine).error().context("opening index at " + data_dir);
  return with_cas(**engine, data_dir);
}

// Checks the first count shards, up to the set's size, and also lists shards the set reports as
// unopened. Two failures give the message "2 damaged shards: a; b." followed by a reindex hint.
// When data_dir is not empty it is added to the hint, quoted with shell_word.
Status check_shards_whole(const index::ShardSet& set, size_t count, const std::string& data_dir) {
  std::vector<std::string> damaged;
  for (const index::UnopenedShard& u : set.unopened()) damaged.push_back(u.error.to_string());
  for (size_t i = 0; i < count && i < set.size(); ++i) {
    Status whole = set.shard(i).check_whole();
    if (!whole.ok()) damaged.push_back(whole.error().to_string());
  }
  if (damaged.empty()) return ok_status();
  std::string text = std::to_string(damaged.size()) +
                     (damaged.size() == 1 ? " damaged shard" : " damaged shards") + ": ";
  for (size_t i = 0; i < damaged.size(); ++i) text += (i ? "; " : "") + damaged[i];
  text += ". To mend the index, remove the damaged shard files and re-index: korvane reindex --all";
  if (!data_dir.empty()) text += " --data-dir " + shell_word(data_dir);
  return Error::invalid_data(std::move(text));
}

Result<EngineStats> checked_stats(const std::string& data_dir) {
  // Damaged shards are left out rather than failing the open, so check_shards_whole can name them
  // all in one error.
  auto engine = query::Engine::open(data_dir, nullptr, index::OnDamagedShard::kLeaveOut);
  if (!engine.ok()) return std::move(engine).error().context("opening index at " + data_dir);
  Status whole = check_shards_whole((*engine)->shards(), (*engine)->shards().size(), data_dir);
  if (!whole.ok()) return std::move(whole).error().context("opening index at " + data_dir);
  return with_cas(**engine, data_dir);
}

Result<EngineStats> visible_stats(const std::string& data_dir,
                                  const std::function<bool(std::string_view)>& visible) {
  auto engine = query::Engine::open(data_dir);
  if (!engine.ok()) return std::move(engine).error().context("opening index at " + data_dir);
  EngineStats all = (*engine)->stats();
  EngineStats st;
  std::copy_if(all.repos.begin(), all.repos.end(), std::back_inserter(st.repos),
               [&](const std::string& r) { return visible(r); });
  // Shards holding no visible repository are skipped. For the rest, documents are counted only if
  // they are not deleted, while raw bytes include deleted documents.
  for (const index::Shard& s : (*engine)->shards().shards()) {
    std::vector<bool> seen(s.repos().size());
    bool any = false;
    for (size_t i = 0; i < seen.size(); ++i) {
      seen[i] = visible(s.repos()[i]);
      any = any || seen[i];
    }
    if (!any) continue;
    uint64_t docs = 0, raw = 0;
    for (uint32_t id = 0; id < s.doc_count(); ++id) {
      std::optional<index::DocView> d = s.doc_view(id);
      // A document whose repo_id is outside the shard's repository list counts as not visible.
      if (!d || d->repo_id >= seen.size() || !seen[d->repo_id]) continue;
      raw += d->size;
      if (!s.is_deleted(id)) ++docs;
    }
    if (raw == 0 && docs == 0) continue;
    st.doc_count += docs;
    st.total_raw_bytes += raw;
    ++st.shard_count;
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(s.path(), ec);
    // A failed size lookup drops only this shard's index bytes; its documents and raw bytes are
    // already counted.
    if (ec) continue;
    // The visible share of the file, by raw bytes (all of it when every document is visible).
    const uint64_t total = s.total_raw_bytes();
    // A 1000-byte file whose visible raw bytes are 300 out of 1200 adds 250. The 128-bit product
    // keeps size * raw from overflowing before the division.
    st.index_bytes +=
        raw >= total ? uint64_t(size) : uint64_t((unsigned __int128)size * raw / total);
  }
  return st;
}

Result<std::vector<std::string>> registered_repos(const std::string& data_dir) {
  std::string dir = data_dir + "/repos";
  std::vector<std::string> names;
  if (!is_dir(dir)) return names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Error::from_errno("listing " + dir, errno);
  while (true) {
    // readdir returns null both at the end and on error, so errno is cleared first and read
    // afterwards to tell the two apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err) return Error::from_errno("listing " + dir, err);
      break;
    }
    std::string name = e->d_name;
    // The extension is the text after the last '.'; a name whose only '.' leads has none.
    size_t dot = name.rfind('.');
    // "a.b.json" gives the stem "a.b". ".json" and names with no dot are skipped.
    if (dot == std::string::npos || dot == 0) continue;
    std::string stem = name.substr(0, dot);
    if (name.substr(dot + 1) != "json" || !utf8::is_valid(stem)) continue;
    names.push_back(std::move(stem));
  }
  // readdir gives no fixed order, so the names are sorted to make the result repeatable.
  std::stable_sort(names.begin(), names.end());
  return names;
}

}  // namespace korvane::app
