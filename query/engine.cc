/*
 * Opens an Engine over a shard set and answers lookups on it. It finds documents by (repository,
 * path) through a locator built once, and reads contents through a blob-keyed content cache; it
 * also gives statistics, repository names and the corpus size. The locator and the corpus size are
 * built lazily under std::call_once, and both read the set's visible-document cache.
 * inherit_caches, keep_verified_contents and inherit_gram_lists change the engine and run before
 * searches share it; the other methods only read shared or once-built state.
 */
#include "query/engine.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "symbols/outline.h"
#include "symbols/unicode_space.h"

namespace korvane::query {

// Maps each visible (repository name, path) to the document holding it.
struct Engine::Locator {
  std::unordered_map<index::RepoPath, DocAddr, index::RepoPathHash> map;
};

Engine::Engine(index::ShardSet shards, std::string root)
    : shards_(std::move(shards)), root_(std::move(root)) {}

Engine::~Engine() = default;

// A failed is_directory check, such as for a missing sub folder, counts as no sub folder, so the
// shard files are looked for in dir itself.
Result<index::ShardSet> Engine::open_set(const std::string& dir, const index::ShardSet* reuse,
                                         index::OnDamagedShard on_damaged,
                                         index::OnDamagedRecord on_damaged_record) {
  std::error_code ec;
  std::filesystem::path sub = std::filesystem::path(dir) / "shards";
  bool has_sub = std::filesystem::is_directory(sub, ec) && !ec;
  return index::ShardSet::open_dir(has_sub ? sub.string() : dir, reuse, on_damaged,
                                   on_damaged_record);
}

Result<std::unique_ptr<Engine>> Engine::open(const std::string& dir, const Engine* reuse,
                                             index::OnDamagedShard on_damaged,
                                             index::OnDamagedRecord on_damaged_record) {
  Result<index::ShardSet> set =
      open_set(dir, reuse ? &reuse->shards_ : nullptr, on_damaged, on_damaged_record);
  if (!set.ok()) return std::move(set).error();
  return std::unique_ptr<Engine>(new Engine(std::move(set).value(), dir));
}

Result<std::unique_ptr<Engine>> Engine::open_layered(const std::string& root,
                                                     const std::vector<std::string>& layers,
                                                     index::Visibility visibility,
                                                     const Engine* reuse) {
  std::vector<std::string> dirs = layers;
  // Unlike open_set, root/shards is added whether or not it exists, always after every layer.
  dirs.push_back((std::filesystem::path(root) / "shards").string());
  Result<index::ShardSet> set =
      index::ShardSet::open_layers(dirs, std::move(visibility), reuse ? &reuse->shards_ : nullptr);
  if (!set.ok()) return std::move(set).error();
  return std::unique_ptr<Engine>(new Engine(std::move(set).value(), root));
}

// An out-of-range shard or an unknown repo_id gives an empty view, which the filters then see as
// the name.
std::string_view Engine::repo_name(size_t shard, uint32_t repo_id) const {
  if (shard >= shards_.size()) return {};
  return shards_.shard(shard).repo_name(repo_id).value_or(std::string_view());
}

bool Engine::filters_pass(const Query& q, size_t shard, const DocMeta& doc) const {
  if (!q.repo && !q.lang && !q.path && !q.repo_exact) return true;
  return filters_pass_named(q, repo_name(shard, doc.repo_id), doc);
}

bool Engine::filters_pass(const Query& q, size_t shard, const index::DocView& doc) const {
  if (!q.repo && !q.lang && !q.path && !q.repo_exact) return true;
  return filters_pass_named(q, repo_name(shard, doc.repo_id), doc.path, doc.lang);
}

const Engine::Locator& Engine::locator() const {
  std::call_once(locator_once_, [this] {
    auto loc = std::make_unique<Locator>();
    const index::VisibleCache& cache = shards_.cache();
    loc->map.reserve(cache.docs.size());
    for (const index::VisibleDoc& d : cache.docs) {
      index::RepoPath key(std::string(repo_name(d.shard, d.meta.repo_id)),
                          std::string(d.meta.path));
      // When two visible documents share a name and path, insert_or_assign lets the later one in
      // cache order win.
      loc->map.insert_or_assign(std::move(key), DocAddr{d.shard, d.docid});
    }
    locator_ = std::move(loc);
  });
  return *locator_;
}

// Builds the visible cache first, which the summary fallback, the corpus size and the locator all
// read, so later callers find everything ready.
void Engine::prepare() const {
  (void)shards_.cache();
  (void)shards_.summary();
  (void)corpus_size();
  (void)locator();
}

std::optional<DocAddr> Engine::locate_doc(std::string_view repo, std::string_view path) const {
  const Locator& loc = locator();
  auto it = loc.map.find(index::RepoPath(std::string(repo), std::string(path)));
  if (it == loc.map.end()) return std::nullopt;
  return it->second;
}

// Entries are keyed by blob, so identical contents under different shards or docids share one
// entry. A failed read is not cached and is tried again on the next call; two threads that miss at
// once may both decode and put.
CachedContentPtr Engine::cached_document(size_t shard, uint32_t docid) const {
  if (shard >= shards_.size()) return nullptr;
  const index::Shard& s = shards_.shard(shard);
  std::optional<DocMeta> meta = s.doc(docid);
  if (!meta) return nullptr;
  if (std::optional<CachedContentPtr> hit = content_cache_.get(meta->blob)) return *hit;
  Result<std::string> content = s.content(docid);
  if (!content.ok()) return nullptr;
  auto doc = std::make_shared<const CachedContent>(std::move(content).value());
  content_cache_.put(meta->blob, doc);
  return doc;
}

bool Engine::keep_document(size_t shard, uint32_t docid, CachedContentPtr content,
                           size_t max_entries, uint64_t max_bytes) const {
  if (!content || shard >= shards_.size()) return false;
  std::optional<DocMeta> meta = shards_.shard(shard).doc(docid);
  if (!meta) return false;
  const uint64_t size = content->text().size();
  // Refuses rather than evicting. The count must stay below min(max_entries, kCapacity − 1), and
  // the bytes held plus size must stay within max_bytes. The byte test runs only after size >
  // max_bytes is ruled out, so max_bytes − size never wraps: with max_bytes 100, size 30 and 80
  // held, 80 > 70 refuses it.
  if (content_cache_.size() >= std::min(max_entries, ContentCache::kCapacity - 1) ||
      size > max_bytes || content_cache_.bytes() > max_bytes - size) {
    return false;
  }
  content_cache_.put(meta->blob, std::move(content));
  return true;
}

ContentBuffer Engine::cached_content(size_t shard, uint32_t docid) const {
  CachedContentPtr doc = cached_document(shard, docid);
  if (!doc) return nullptr;
  // A view of the cached text that keeps its entry alive.
  return ContentBuffer(doc, &doc->text());
}

// Decompresses on every call, bypassing the content cache.
std::optional<std::string> Engine::file_content(std::string_view repo,
                                                std::string_view path) const {
  std::optional<DocAddr> at = locate_doc(repo, path);
  if (!at || at->shard >= shards_.size()) return std::nullopt;
  Result<std::string> content = shards_.shard(at->shard).content(at->docid);
  if (!content.ok()) return std::nullopt;
  return std::move(content).value();
}

std::optional<BlobId> Engine::file_version(std::string_view repo, std::string_view path) const {
  std::optional<DocAddr> at = locate_doc(repo, path);
  if (!at || at->shard >= shards_.size()) return std::nullopt;
  std::optional<DocMeta> meta = shards_.shard(at->shard).doc(at->docid);
  if (!meta) return std::nullopt;
  return meta->blob;
}

// Every repository name of every shard's table, each once, in order of first occurrence.
static std::vector<std::string> table_repos(const index::ShardSet& shards) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const index::Shard& s : shards.shards()) {
    for (const std::string& name : s.repos()) {
      if (seen.insert(name).second) out.push_back(name);
    }
  }
  return out;
}

EngineStats Engine::stats() const {
  EngineStats st;
  st.repos = table_repos(shards_);
  for (const index::Shard& s : shards_.shards()) {
    // Tombstones may name docids at or beyond the document count; only those below it are
    // documents, so the difference never wraps.
    uint64_t dead = 0;
    // Example: doc_count 10 with tombstones {3, 12} counts one dead and adds 9.
    if (!s.tombstones().empty()) {
      for (uint32_t id : s.tombstones().to_vector()) {
        if (id < s.doc_count()) ++dead;
      }
    }
    st.doc_count += s.doc_count() - dead;
    st.total_raw_bytes += s.total_raw_bytes();
    std::error_code ec;
    // A shard whose file size cannot be read adds nothing to index_bytes, rather than failing
    // stats.
    uintmax_t size = std::filesystem::file_size(s.path(), ec);
    if (!ec) st.index_bytes += size;
  }
  st.shard_count = shards_.size();
  return st;
}

// verified_ and readable_ are shared by pointer, so both engines then use the same objects. The
// gram list cache is created fresh and never taken from old.
void Engine::inherit_caches(const Engine& old) {
  content_cache_.inherit_from(old.content_cache_);
  outline_cache_.inherit_from(old.outline_cache_);
  if (!verified_ && &old != this) verified_ = old.verified_;
  if (&old != this && readable_->empty()) readable_ = old.readable_;
  if (verified_ && !gram_lists_) gram_lists_ = std::make_shared<GramListCache>();
}

void Engine::keep_verified_contents() {
  if (!verified_) verified_ = std::make_shared<DocContentCache>();
  if (!gram_lists_) gram_lists_ = std::make_shared<GramListCache>();
}

void Engine::inherit_gram_lists(const Engine& old) {
  // Nothing is taken from itself, when either engine keeps no gram lists, or when both already
  // share one.
  if (&old == this || !gram_lists_ || !old.gram_lists_ || old.gram_lists_ == gram_lists_) return;
  // Entries are only kept while no shard recorded damage; a set that met some takes nothing.
  if (old.shards_.lookup_damage()) return;
  inherited_grams_ = InheritedGramLists::of(old.gram_lists_, old.shards_, shards_);
}

std::optional<std::string> Engine::repo_scope(std::string_view query) const {
  std::string_view value;
  bool found = false;
  // Only the first word starting with the case-sensitive "repo:" is read; an empty value there
  // gives nothing.
  for (std::string_view piece : symbols::split_unicode_space(query)) {
    if (piece.substr(0, 5) == "repo:") {
      value = piece.substr(5);
      found = true;
      break;
    }
  }
  if (!found || value.empty()) return std::nullopt;
  std::string want = ascii_lower(value);
  // The repositories of stats(), without its file-size reads.
  std::vector<std::string> candidates = table_repos(shards_);
  if (std::find(candidates.begin(), candidates.end(), "sessions") == candidates.end()) {
    candidates.push_back("sessions");
  }
  // Exact matches win and return the indexed spelling: "repo:Core" against "core" and "core-lib"
  // gives "core".
  for (const std::string& c : candidates) {
    if (ascii_lower(c) == want) return c;
  }
  const std::string* only = nullptr;
  // Otherwise the folded value must lie within exactly one name: "repo:lib" gives nothing against
  // "core-lib" and "libx", and "core-lib" against "core-lib" alone.
  for (const std::string& c : candidates) {
    if (ascii_lower(c).find(want) == std::string::npos) continue;
    if (only != nullptr) return std::nullopt;
    only = &c;
  }
  if (only == nullptr) return std::nullopt;
  return *only;
}

std::vector<std::string> Engine::visible_repos() const {
  // std::set sorts the names bytewise and drops repeats.
  std::set<std::string> names;
  for (const index::VisibleDoc& d : shards_.cache().docs) {
    names.emplace(repo_name(d.shard, d.meta.repo_id));
  }
  return {names.begin(), names.end()};
}

std::pair<size_t, double> Engine::corpus_size() const {
  std::call_once(corpus_once_, [this] {
    if (const index::VisibleSummary* sum = shards_.summary()) {
      corpus_docs_ = size_t(sum->docs);
      // The mean never falls below 1.0, also with no documents: 4 documents of 2 bytes in all give
      // 0.5, which is raised to 1.0.
      corpus_avg_len_ =
          corpus_docs_ == 0 ? 1.0 : std::max(1.0, double(sum->bytes) / double(corpus_docs_));
      return;
    }
    const index::VisibleCache& cache = shards_.cache();
    uint64_t total = 0;
    for (const index::VisibleDoc& d : cache.docs) total += d.meta.size;
    corpus_docs_ = cache.docs.size();
    corpus_avg_len_ = corpus_docs_ == 0 ? 1.0 : std::max(1.0, double(total) / double(corpus_docs_));
  });
  return {corpus_docs_, corpus_avg_len_};
}

// Only hits, took_ms and truncated are written; the finer cut flags and unreadable are not.
Json to_json(const SearchResult& result) {
  Json j = Json::object();
  j["hits"] = to_json(result.hits);
  j["took_ms"] = result.took_ms;
  j["truncated"] = result.truncated;
  return j;
}

}  // namespace korvane::query
