// The shards of one folder (or several folders stacked as layers), newest first, with the
// documents visible in them: of all copies of one (repository, path) only the one in the
// earliest shard of the list is visible, and a tombstoned copy is neither visible nor shadows.
// A document is addressed across the set by (shard index, docid).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "index/pending_deletions.h"
#include "index/shard.h"
#include "types/codec.h"
#include "types/records.h"
#include "types/result.h"

namespace korvane::index {

// (shard index, docid).
struct DocAddr {
  size_t shard = 0;
  uint32_t docid = 0;
  bool operator==(const DocAddr&) const = default;
  auto operator<=>(const DocAddr&) const = default;
};
struct DocAddrHash {
  size_t operator()(const DocAddr& a) const {
    return std::hash<uint64_t>()((uint64_t(a.shard) << 32) ^ a.docid);
  }
};
using DocAddrSet = std::unordered_set<DocAddr, DocAddrHash>;

// One shard's posting list of a gram: the shard's index in the set and the list's body.
struct ShardPostings {
  size_t shard = 0;
  ByteView body;
};

// (repository name, path).
using RepoPath = std::pair<std::string, std::string>;
struct RepoPathHash {
  size_t operator()(const RepoPath& p) const {
    size_t h = std::hash<std::string>()(p.first);
    return h ^ (std::hash<std::string>()(p.second) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
};
using RepoPathSet = std::unordered_set<RepoPath, RepoPathHash>;

// Extra visibility rules of a layered set.
struct Visibility {
  RepoPathSet hidden;                                 // invisible in every shard
  std::function<bool(std::string_view repo)> filter;  // false: the repository is invisible
};

struct VisibleDoc {
  size_t shard = 0;
  uint32_t docid = 0;
  // The record; its path is valid UTF-8 (invalid sequences replaced) and lives as long as the set
  // keeps the shard: it points into the shard's mapping, or for a replaced path into the set.
  DocView meta;
};

// A set of (shard index, docid): one bit per document of each shard, so that building it and
// testing it allocate nothing per document.
class VisibleIds {
 public:
  // Room for `counts[i]` docids of shard i; empty.
  void reset(const std::vector<uint64_t>& counts);
  void insert(size_t shard, uint32_t docid) {
    if (shard >= limit_.size() || docid >= limit_[shard]) return;
    size_t bit = base_[shard] + docid;
    uint64_t mask = uint64_t(1) << (bit & 63);
    size_ += (words_[bit >> 6] & mask) == 0;
    words_[bit >> 6] |= mask;
  }
  // Empties the docids of one shard.
  void clear_shard(size_t shard);
  bool contains(size_t shard, uint32_t docid) const {
    if (shard >= limit_.size() || docid >= limit_[shard]) return false;
    size_t bit = base_[shard] + docid;
    return (words_[bit >> 6] >> (bit & 63)) & 1;
  }
  size_t count(const DocAddr& a) const { return contains(a.shard, a.docid) ? 1 : 0; }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

 private:
  std::vector<size_t> base_;     // first bit of each shard
  std::vector<uint64_t> limit_;  // docids each shard has room for
  std::vector<uint64_t> words_;
  size_t size_ = 0;
};

struct VisibleCache {
  std::vector<VisibleDoc> docs;  // shard order, docids ascending within a shard
  VisibleIds ids;
  bool contains(size_t shard, uint32_t docid) const { return ids.contains(shard, docid); }
};

// What a search that reads only some documents needs of the visible ones: which they are, how
// many and their total size (VisibleDoc::meta.size), as cache() would give them, without the list
// of records.
struct VisibleSummary {
  VisibleIds ids;
  uint64_t docs = 0;
  uint64_t bytes = 0;
  bool contains(size_t shard, uint32_t docid) const { return ids.contains(shard, docid); }
};

struct VisibleSymbol {
  size_t shard = 0;
  uint32_t docid = 0;
  uint8_t kind = 0;
  uint32_t line = 0;
  std::string container;
};

struct VisibleCall {
  size_t shard = 0;
  uint32_t docid = 0;
  std::string caller;
  uint32_t line = 0;
};

// A shard file of a folder that could not be opened (damaged, unreadable), left out of a set
// opened with OnDamagedShard::kLeaveOut.
struct UnopenedShard {
  std::string path;
  Error error;  // Shard::open's error, which names the file
};
// What opening a folder does with a shard file that does not open: fail (every command that
// writes the folder needs all of it), or leave it out and list it (a reader that answers what the
// sound shards hold and says what is missing).
enum class OnDamagedShard { kFail, kLeaveOut };
// What opening a folder does with a record of pending deletions that does not decode: fail
// naming it and the re-index that mends it (every reader: what the record hides is unknown), or
// keep it aside (damaged_pending()) for a re-index, which replaces what it may hide and then
// removes it.
enum class OnDamagedRecord { kFail, kKeepAside };

// Orders shards as a folder load does: header `created` descending, then path descending.
void sort_shards(std::vector<Shard>& shards);

class ShardSet {
 public:
  ShardSet();
  ShardSet(ShardSet&&) noexcept;
  ShardSet& operator=(ShardSet&&) noexcept;
  ~ShardSet();

  // Every shard of `dir`; a folder that does not exist is an empty set.
  // With `reuse`, a set open before (over any folders), each of its shards whose file is still
  // there unchanged is shared rather than mapped and checked again (Shard::share_if_unchanged).
  // With OnDamagedShard::kLeaveOut, a shard that does not open is left out and listed
  // (unopened()) instead of failing the whole open.
  static Result<ShardSet> open_dir(const std::string& dir, const ShardSet* reuse = nullptr,
                                   OnDamagedShard on_damaged = OnDamagedShard::kFail,
                                   OnDamagedRecord on_damaged_record = OnDamagedRecord::kFail);
  // The shards of each layer in turn (newest first within a folder, layers in the given order,
  // never re-sorted across layers), with extra visibility rules. A layer is a folder, or one
  // shard file (a path ending in ".vrsk" that is not a folder), which must exist. With a
  // repository filter, the shards none of whose repositories pass it are left out.
  static Result<ShardSet> open_layers(const std::vector<std::string>& dirs, Visibility visibility,
                                      const ShardSet* reuse = nullptr);
  // Opens every *.vrsk of `dir` (deleting *.stale leftovers of merges), sorted by header
  // `created` descending, then path descending, and hides in them what the folder's records of
  // pending deletions reach (index/pending_deletions.h). The inputs of a merge stopped after its
  // compound shard took its name are left out (index/merge_record.h). A missing folder gives an
  // empty list.
  // With `keep`, a shard that cannot be opened is left out when its META (read on its own) names
  // no repository that `keep` admits. With `unopened`, any other shard that does not open is left
  // out and appended there. With `pending`, the records are stored there, with what each hides.
  // A record that does not decode fails the load (its error names it and the repair), or with
  // `damaged` is appended there.
  using RepoFilter = std::function<bool(std::string_view repo)>;
  static Result<std::vector<Shard>> load_dir(const std::string& dir,
                                             const ShardSet* reuse = nullptr,
                                             const RepoFilter* keep = nullptr,
                                             std::vector<UnopenedShard>* unopened = nullptr,
                                             std::vector<PendingFile>* pending = nullptr,
                                             std::vector<DamagedPending>* damaged = nullptr);

  size_t size() const { return shards_.size(); }
  const std::vector<Shard>& shards() const { return shards_; }
  // The shard files left out because they did not open (OnDamagedShard::kLeaveOut), in name
  // order; their documents are missing from every answer of the set.
  const std::vector<UnopenedShard>& unopened() const { return unopened_; }
  // The records of pending deletions the folder held when a plain set (open_dir) was opened, with
  // the documents each hides, by shard index in this set; none once the set was merged.
  const std::vector<PendingFile>& pending() const { return pending_; }
  // The records that did not decode, kept aside by open_dir with OnDamagedRecord::kKeepAside.
  const std::vector<DamagedPending>& damaged_pending() const { return damaged_pending_; }
  // Drops the record at `path` from pending() (its deletions are written, its file removed).
  void forget_pending(const std::string& path) {
    std::erase_if(pending_, [&](const PendingFile& p) { return p.path == path; });
  }
  const Shard& shard(size_t i) const { return shards_[i]; }
  // For Shard::delete_docs; empty the cache first (clear_cache) so the next use sees them.
  Shard& shard_mut(size_t i) { return shards_[i]; }
  bool layered() const { return layered_; }
  // The extra visibility rules of a layered set (none for a plain one).
  const Visibility& visibility() const { return visibility_; }

  // The visible documents, built once on first use (thread-safe) and kept until clear_cache.
  const VisibleCache& cache() const;
  // The same documents summed up, built once on first use (thread-safe; from the list when that is
  // built already) and kept until clear_cache. Nothing when some path is not valid UTF-8 or the
  // set hides pairs (layers): cache() is the answer then.
  const VisibleSummary* summary() const;
  std::vector<VisibleDoc> visible_docs() const;
  VisibleIds visible_ids() const;
  // Empties the cache; the next use rebuilds it. Needs exclusive access to the set.
  void clear_cache();

  // One cursor per shard that holds the gram, in shard order; no visibility applied.
  std::vector<std::pair<size_t, codec::PostingCursor>> postings(std::string_view gram) const;
  // The visible documents whose posting lists hold the gram, in shard then docid order. The
  // lists are decoded strictly: a damaged one is left out and recorded (lookup_damage).
  std::vector<DocAddr> posting_doc_ids(std::string_view gram) const;
  // The documents in any of `lists` (posting list bodies as Shard::gram_postings gives them, in
  // ascending shard order), in shard then docid order, each once, visible or not: kept to the
  // visible ones (keep_visible), the union of posting_doc_ids over the grams whose lists these
  // are, without looking the grams up again. Lists are decoded strictly: a damaged one is left
  // out and recorded (lookup_damage).
  std::vector<DocAddr> posting_union(std::span<const ShardPostings> lists) const;
  // The documents every group of `groups` holds, each group being one gram's lists as
  // posting_union takes them: the intersection of the groups' posting_union, in shard then docid
  // order, visible or not. Worked out shard by shard in the shard's own doc ids, through buffers
  // reused from shard to shard, so only the documents left are widened to a DocAddr. Every list
  // is decoded, in each shard group by group, as posting_union over the groups in turn would:
  // a damaged one records the same damage.
  std::vector<DocAddr> posting_intersection(
      std::span<const std::span<const ShardPostings>> groups) const;
  // Removes the documents that are not visible from `addrs`, keeping the order of the others.
  // Visibility is worked out (summary() or cache()) only when there is something to remove.
  void keep_visible(std::vector<DocAddr>& addrs) const;
  // Whether any document is visible: what !visible_ids().empty() says, usually from the first
  // record of the first shard rather than a walk of them all.
  bool any_visible() const;
  // With `files` (one descriptor per shard, in shard order), each shard's lookup reads through
  // its descriptor (Shard::symbol_postings).
  std::vector<VisibleSymbol> symbol_postings_visible(
      std::string_view name, const VisibleIds& visible,
      std::vector<ShardDescriptor>* files = nullptr) const;
  std::vector<VisibleCall> call_postings_visible(std::string_view callee,
                                                 const VisibleIds& visible) const;
  // The first damage any lookup met in one of the shards (Shard::lookup_damage), naming the
  // shard; a command that looked something up reports it rather than its answer.
  std::optional<Error> lookup_damage() const;

  // Folds the oldest shards into one compound shard written in `dir`, so that `keep` shards
  // remain. Copies each live document of the folded shards (not tombstoned, not shadowed by a
  // newer folded copy) with its grams, symbols and calls. See merge.cc. First finishes what a
  // merge of `dir` stopped after publishing left (index/merge_record.h), listing the folder again.
  // Fails with a busy error (merging_elsewhere, index/merge_lock.h), changing nothing, while
  // another merge of `dir` is at work.
  Status merge(const std::string& dir, size_t keep);
  // `merge` of a set opened on `dir`, for a folder that another process may compact at the same
  // moment: when an input vanishes under the merge (the other merge removed it) or the compound
  // shard's name is taken (the other merge's output has it), the folder is listed again and merged
  // from that listing, at most kMergeListings times in all. The set holds the last listing's shards
  // afterwards.
  static constexpr int kMergeListings = 5;
  Status merge_relisting(const std::string& dir, size_t keep);

 private:
  struct CacheCell;
  // The visible docids as the lookups test them: the summary's, or the list's.
  const VisibleIds& lookup_ids() const;
  // The open shard of file `path`, if this set holds one.
  const Shard* find_path(const std::string& path) const;
  std::vector<Shard> shards_;
  std::vector<UnopenedShard> unopened_;
  std::vector<PendingFile> pending_;
  std::vector<DamagedPending> damaged_pending_;
  // Paths that are not valid UTF-8, as the visible list shows them (replacement characters). Kept
  // apart from the cache, so that copies of visible documents outlive clear_cache; a deque never
  // moves what it holds.
  std::unique_ptr<std::deque<std::string>> replaced_paths_;
  Visibility visibility_;
  std::unique_ptr<CacheCell> cell_;
  bool layered_ = false;
};

}  // namespace korvane::index
