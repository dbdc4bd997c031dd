// The query engine: one open view of the shard set of a data directory (or of a base directory
// under per-user overlay layers), shared read-only by every query and by many threads at once.
// It writes nothing and sees the shards as they were when it was opened; to see newer shards a
// caller opens a fresh engine and lets it take over the old one's caches (inherit_caches).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "embed/embedder.h"
#include "index/shard_set.h"
#include "query/bounded_cache.h"
#include "query/cached_content.h"
#include "query/doc_content_cache.h"
#include "query/gram_list_cache.h"
#include "query/hybrid_hit.h"
#include "query/query.h"
#include "query/readable_docs.h"
#include "query/row_places.h"
#include "query/scoring.h"
#include "query/sidecar_cache.h"
#include "symbols/outline.h"
#include "types/blob_id.h"
#include "types/json.h"
#include "types/records.h"
#include "types/result.h"

namespace korvane::query {

using index::DocAddr;

// The outcome of one lexical search.
struct SearchResult {
  std::vector<SearchHit> hits;  // ranked, at most `limit`
  uint64_t took_ms = 0;         // whole milliseconds
  bool truncated = false;       // candidates or hits were cut
  // What `truncated` stands for, so that an answer can say what would complete it (any number
  // of these, or none for a document's occurrences cut at the per-term limit):
  // candidate documents that passed the filters were left unverified, past `max_docs` or past
  // the byte budget of a scan; the hits come from the first `docs_searched` of them only.
  bool docs_cut = false;
  // No term narrowed the candidates (no literal of 3 bytes or more, no pattern with a literal to
  // look up): the visible documents were scanned in index order.
  bool scanned = false;
  size_t docs_searched = 0;
  // There were more hits than `limit`: a larger limit gives more.
  bool hits_cut = false;
  // Verification stopped when the time budget (kVerifyTimeBudget) was spent: the documents left
  // gave no hits (`truncated` is set too). A costly pattern is the usual cause.
  bool out_of_time = false;
  // The first candidate (in candidate order) whose content could not be read, a damaged shard:
  // the hits may lack its lines, so callers that answer a user report this instead.
  std::optional<Error> unreadable;
};

// {"hits": [...], "took_ms": n, "truncated": b}.
Json to_json(const SearchResult& result);

// Work counters of one search, for benchmarks and diagnostics.
struct SearchStats {
  size_t candidates = 0;  // candidates that passed the filters, before the max_docs cut
  size_t verified = 0;    // documents handed to verification
  bool scanned = false;   // no term restricted the candidates: the visible documents were scanned
};

// The candidate cap every caller of the lexical search passes.
inline constexpr size_t kDefaultMaxDocs = 2000;
// An unrestricted scan stops once this many raw bytes of candidates are gathered.
inline constexpr uint64_t kScanByteBudget = 64ull * 1024 * 1024;
// Trigrams of one literal intersected at most (the lightest ones).
inline constexpr size_t kMaxLiteralGrams = 6;
// From this many candidates on, verification runs on the data-parallel pool.
inline constexpr size_t kParallelVerifyMin = 16;
// The time one lexical search may spend verifying its candidates (verify::WorkBudget).
inline constexpr std::chrono::milliseconds kVerifyTimeBudget{5000};

// The documents that both sorted candidate lists hold (galloping search from the shorter list).
std::vector<DocAddr> galloping_intersect(std::span<const DocAddr> a, std::span<const DocAddr> b);

using ContentBuffer = std::shared_ptr<const std::string>;
using OutlineList = std::shared_ptr<const std::vector<symbols::OutlineItem>>;

struct OutlineKey {
  BlobId blob;
  Lang lang = Lang::kUnknown;
  bool operator==(const OutlineKey&) const = default;
};
struct OutlineKeyHash {
  size_t operator()(const OutlineKey& k) const {
    return BlobIdHash()(k.blob) ^ (size_t(k.lang) * 0x9e3779b97f4a7c15ull);
  }
};

struct ContentBytes {
  uint64_t operator()(const CachedContentPtr& c) const { return c ? c->text().size() : 0; }
};
// Documents may be up to 4 MiB each: besides its 512 entries, the content cache holds at most
// 256 MiB of contents.
inline constexpr uint64_t kContentCacheBytes = 256ull << 20;
using ContentCache =
    BoundedCache<BlobId, CachedContentPtr, BlobIdHash, ContentBytes, kContentCacheBytes>;
using OutlineCache = BoundedCache<OutlineKey, OutlineList, OutlineKeyHash>;

class Engine {
 public:
  // Opens dir/shards when that is a directory, else the shard files directly in `dir`. A
  // directory that does not exist gives an engine over no shards. Fails with the shard set's
  // error unchanged. With `reuse`, an engine open before, the shards of its set whose files are
  // unchanged are shared instead of opened again (index::ShardSet::open_dir).
  // With index::OnDamagedShard::kLeaveOut, shards that do not open are left out and listed
  // (shards().unopened()) rather than failing the open; with index::OnDamagedRecord::kKeepAside,
  // records of pending deletions that do not decode are listed (shards().damaged_pending()).
  static Result<std::unique_ptr<Engine>> open(
      const std::string& dir, const Engine* reuse = nullptr,
      index::OnDamagedShard on_damaged = index::OnDamagedShard::kFail,
      index::OnDamagedRecord on_damaged_record = index::OnDamagedRecord::kFail);
  // The shard set such an engine is over, opened the same way, for callers that need no engine.
  static Result<index::ShardSet> open_set(
      const std::string& dir, const index::ShardSet* reuse = nullptr,
      index::OnDamagedShard on_damaged = index::OnDamagedShard::kFail,
      index::OnDamagedRecord on_damaged_record = index::OnDamagedRecord::kFail);
  // Opens the layers in order, then root/shards, as one set under `visibility`: a (repository,
  // path) held by several layers is visible from the earliest one. A layer is a folder of
  // shards or one shard file (index::ShardSet::open_layers). `reuse` as for open.
  static Result<std::unique_ptr<Engine>> open_layered(const std::string& root,
                                                      const std::vector<std::string>& layers,
                                                      index::Visibility visibility,
                                                      const Engine* reuse = nullptr);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  const index::ShardSet& shards() const { return shards_; }
  // The directory exactly as given to open / open_layered (not its shards subdirectory).
  const std::string& root() const { return root_; }

  // The repository name of every visible document, each once, ascending by bytes.
  std::vector<std::string> visible_repos() const;
  // The visible document of (repository, path), compared byte for byte.
  std::optional<DocAddr> locate_doc(std::string_view repo, std::string_view path) const;
  // The decompressed content of a document through the content cache; nothing when the shard
  // index or docid is out of range or the content cannot be read.
  ContentBuffer cached_content(size_t shard, uint32_t docid) const;
  // The same content as the cache holds it, with its line index (built on first use).
  CachedContentPtr cached_document(size_t shard, uint32_t docid) const;
  // Puts `content`, document `docid` of shard `shard` as a set opened apart over the same files
  // decompressed it, in the content cache as cached_document would have, unless the cache holds
  // `max_entries` entries or `max_bytes` bytes with it: it never empties the cache to make room.
  // Whether it is kept.
  bool keep_document(size_t shard, uint32_t docid, CachedContentPtr content, size_t max_entries,
                     uint64_t max_bytes) const;
  // The content of the visible document of (repository, path), read past the cache.
  std::optional<std::string> file_content(std::string_view repo, std::string_view path) const;
  std::optional<BlobId> file_version(std::string_view repo, std::string_view path) const;
  // Statistics over every shard, no visibility applied; cas_entries and cas_bytes are 0.
  EngineStats stats() const;
  // Takes over the old engine's content and outline caches where this engine's are empty, and
  // shares its cache of verified contents when this engine keeps none, and its set of readable
  // documents when this engine's is empty.
  void inherit_caches(const Engine& old);
  // The documents known to decompress whole (filled by the row rendering and by warm-ups).
  ReadableDocs& readable_docs() const { return *readable_; }
  // Where the rows of a vector set live among this engine's documents (built on first use).
  const RowPlaceCache& row_places() const { return row_places_; }
  // Makes the lexical search keep the contents it decompresses for verification (a
  // DocContentCache), for engines that serve many searches. Not thread-safe: called before the
  // engine is handed to searches, like inherit_caches.
  void keep_verified_contents();
  // The cache of verified contents; null unless kept.
  const std::shared_ptr<DocContentCache>& verified_contents() const { return verified_; }
  // Builds now what the first searches would otherwise build while the others wait for it: the
  // visible documents, their summary, the corpus size and the document locator. Thread-safe.
  void prepare() const;
  // The trigram candidate lists kept with the verified contents (a GramListCache of this
  // engine's own, never shared); null unless kept.
  GramListCache* gram_lists() const { return gram_lists_.get(); }
  // Lets a trigram that this engine's cache lacks be taken from `old`'s cache, when both keep
  // one and old's shards are all among this engine's (a re-index added shards and removed none):
  // only the added shards' lists are then looked up. Otherwise this engine starts from its empty
  // cache. Not thread-safe: called before the engine is handed to searches, like inherit_caches.
  void inherit_gram_lists(const Engine& old);
  // Whether inherit_gram_lists found its predecessor's cache usable.
  bool inherits_gram_lists() const { return inherited_grams_ != nullptr; }
  // The repository a query's first non-empty "repo:" word names: an exact match (ASCII case
  // folded) among the indexed names and "sessions", else the only name containing it.
  std::optional<std::string> repo_scope(std::string_view query) const;

  // The name of repository `repo_id` of shard `shard`; empty when either is out of range.
  std::string_view repo_name(size_t shard, uint32_t repo_id) const;
  // Whether the document (held by shard `shard`) passes every filter of the query.
  bool filters_pass(const Query& q, size_t shard, const DocMeta& doc) const;
  bool filters_pass(const Query& q, size_t shard, const index::DocView& doc) const;

  // The lexical search. `limit`: hits returned at most; `max_docs`: candidates verified at most;
  // `cap_lines`: hits one document gives at most (0 counts as 1). Never fails.
  SearchResult search_with_cap_lines(const Query& q, size_t limit, size_t max_docs,
                                     size_t cap_lines) const {
    return search_with_cap_lines(q, limit, max_docs, cap_lines, nullptr);
  }
  // The same, filling `stats` when given.
  SearchResult search_with_cap_lines(const Query& q, size_t limit, size_t max_docs,
                                     size_t cap_lines, SearchStats* stats) const;
  // Whether trigram lookups read the posting lists' lengths through a descriptor of each shard's
  // file rather than the mapping (off by default). A process that searches once, on pages it has
  // not touched, saves a page fault per scattered length; a long-lived one, whose pages are
  // warm, would only pay the descriptors' opens and reads.
  void read_lengths_through_files(bool on) { lengths_through_files_ = on; }
  // The time each lexical search may spend verifying candidates (kVerifyTimeBudget unless set).
  void set_verify_time_budget(std::chrono::steady_clock::duration budget) {
    verify_time_budget_ = budget;
  }
  // The visible documents holding every trigram of `text` (in some ASCII case variant when
  // `ignore_case`), sorted; nothing when the text has no trigram.
  std::optional<std::vector<DocAddr>> gram_candidates(std::string_view text,
                                                      bool ignore_case) const;
  // The candidates of one compiled pattern of a query: the union over its required literals
  // when they are usable, else the documents satisfying the literals every match contains
  // somewhere in it; nothing when the pattern restricts nothing.
  std::optional<std::vector<DocAddr>> regex_candidates(std::string_view pattern,
                                                       const verify::Regex& re) const;
  // Verifies, scores and turns one candidate into hits; nothing when some term does not occur or
  // the document cannot be read.
  std::optional<std::vector<SearchHit>> verify_doc_lines(const VerifyContext& ctx, size_t shard,
                                                         uint32_t docid, size_t cap) const;

  // The semantic sidecars of one embedder model under root/vec and root/bm25. Null when the model
  // has no segment there (a cached entry is then left as it is); otherwise the cached set when
  // the plane's stamp is unchanged, else a set reopened (reusing unchanged segments) with no
  // lock held and cached under the stamp taken before the reopen. A reopen error is returned and
  // the cache keeps its old entry.
  Result<std::shared_ptr<const embed::VecSet>> vec_index(std::string_view model) const;
  Result<std::shared_ptr<const embed::Bm25Set>> bm25_index(std::string_view model) const;
  // Both planes of the model as searches read them: the last complete state whatever a writer
  // is doing or left half done (embed/plane_view.h), opened together so that their row ids
  // agree. Both null without a segment pair. Cached under the stamps of both folders like the
  // sets above; an error (a damaged segment) leaves the cached entry as it was.
  Result<embed::pipeline::PlaneSets> planes(std::string_view model) const;
  // Takes over `old`'s open sets for the models this engine has none of (present entries win),
  // then its content and outline caches (inherit_caches). Locks old before this engine.
  void inherit_sidecars(const Engine& old);

  // The semantic leg: the `limit` chunk rows nearest to the query's embedding, as hits, best
  // first. The query's repo:, lang: and path: words filter the rows (as `filters_pass` does) and
  // the rest of the text, cleaned of stop words, is embedded (expanded first when KORVANE_EXPAND
  // is set and not blank). `repo` restricts the rows to the repository of exactly that name.
  // Empty without a vector plane, with limit 0 or when nothing is left to embed.
  Result<std::vector<SearchHit>> search_semantic_in(std::string_view query, size_t limit,
                                                    const embed::Embedder& embedder,
                                                    const std::optional<std::string>& repo) const;
  // The semantic leg before its rows become hits: the vector plane searched and the rows
  // search_semantic_in turns into hits (rows_to_hits), best first. `vectors` is null and `rows`
  // empty when that leg answers nothing before converting a row.
  struct SemanticRows {
    std::shared_ptr<const embed::VecSet> vectors;
    std::vector<embed::ScoredRow> rows;
  };
  Result<SemanticRows> semantic_rows(std::string_view query, size_t limit,
                                     const embed::Embedder& embedder,
                                     const std::optional<std::string>& repo) const;
  // The BM25 leg over the model's BM25 rows, named through the vector plane's row metadata;
  // filters and `repo` as in the semantic leg. Empty unless both planes exist and agree.
  Result<std::vector<SearchHit>> search_bm25_in(std::string_view query, size_t limit,
                                                std::string_view model,
                                                const std::optional<std::string>& repo) const;
  // A chunk row as a hit: its first line that carries code (within 13 lines) and the line after
  // it. Nothing when its document is no longer visible or the window holds nothing readable.
  std::optional<SearchHit> row_hit(const embed::VecSet& vectors, uint32_t row, float score) const;
  // The lexical, BM25 and semantic legs (each asked for max(limit, 50) hits) run in parallel and
  // fused per file. `repo` restricts every leg to the repository of exactly that name. Fails with
  // the BM25 leg's error, else the semantic leg's.
  Result<std::vector<HybridHit>> search_hybrid_in(std::string_view query, size_t limit,
                                                  const embed::Embedder& embedder, FusionAlgo algo,
                                                  const std::optional<std::string>& repo) const;
  // The hybrid search over max(3 × limit, 30) files reordered by the reranker: scored files
  // first by score, the rest in fused order; at most `limit` hits.
  Result<std::vector<HybridHit>> search_hybrid_fused_reranked(
      std::string_view query, size_t limit, const embed::Embedder& embedder,
      const embed::Reranker& reranker, FusionAlgo algo,
      const std::optional<std::string>& repo = std::nullopt) const;

  // The outline cache, for outline lookups.
  OutlineCache& outline_cache() const { return outline_cache_; }
  // The semantic sidecars and the lock that guards them (read for lookups, write to replace).
  std::shared_mutex& sidecars_mutex() const { return sidecars_mu_; }
  SidecarCache& sidecars() const { return sidecars_; }

 private:
  Engine(index::ShardSet shards, std::string root);

  struct Locator;
  const Locator& locator() const;
  // gram_candidates through `files`, descriptors of every shard that the caller keeps for the
  // rest of its search (their rooms too); with none, through descriptors of its own when the
  // engine reads lengths through files.
  std::optional<std::vector<DocAddr>> gram_candidates_in(
      std::string_view text, bool ignore_case, std::vector<index::ShardDescriptor>* files) const;
  // Number of visible documents and their mean raw size (at least 1.0), computed once.
  std::pair<size_t, double> corpus_size() const;
  // `failure`, when given, receives the error of a content that cannot be read. `file`, when
  // given, is a descriptor of the shard the content is copied through (one thread's only).
  std::optional<std::vector<SearchHit>> verify_meta(const VerifyContext& ctx, size_t shard,
                                                    uint32_t docid, const index::DocView& meta,
                                                    size_t cap, bool* lines_cut,
                                                    std::optional<Error>* failure = nullptr,
                                                    index::ShardDescriptor* file = nullptr) const;

  index::ShardSet shards_;
  std::string root_;
  mutable std::shared_mutex sidecars_mu_;
  mutable SidecarCache sidecars_;
  mutable std::once_flag locator_once_;
  mutable std::unique_ptr<Locator> locator_;
  mutable OutlineCache outline_cache_;
  mutable ContentCache content_cache_;
  std::shared_ptr<DocContentCache> verified_;
  std::shared_ptr<ReadableDocs> readable_ = std::make_shared<ReadableDocs>();
  RowPlaceCache row_places_;
  std::shared_ptr<GramListCache> gram_lists_;
  std::shared_ptr<const InheritedGramLists> inherited_grams_;
  bool lengths_through_files_ = false;
  std::chrono::steady_clock::duration verify_time_budget_ = kVerifyTimeBudget;
  mutable std::once_flag corpus_once_;
  mutable size_t corpus_docs_ = 0;
  mutable double corpus_avg_len_ = 1.0;
};

}  // namespace korvane::query
