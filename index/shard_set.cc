#include "index/shard_set.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>

#include "core/log.h"
#include "core/utf8.h"
#include "index/folder_lock.h"
#include "index/merge_record.h"
#include "index/shard_format.h"
#include "index/shard_peek.h"
#include "index/shard_set_testing.h"
#include "index/sorted_union.h"
#include "index/visible_summary.h"

namespace korvane::index {

struct ShardSet::CacheCell {
  std::once_flag once;
  std::atomic<bool> built{false};  // `cache` is complete
  VisibleCache cache;
  std::once_flag summary_once;
  std::optional<VisibleSummary> summary;
};

ShardSet::ShardSet()
    : replaced_paths_(std::make_unique<std::deque<std::string>>()),
      cell_(std::make_unique<CacheCell>()) {}
ShardSet::ShardSet(ShardSet&&) noexcept = default;
ShardSet& ShardSet::operator=(ShardSet&&) noexcept = default;
ShardSet::~ShardSet() = default;

namespace {

// The part of a file name after its last dot; none when the only dot starts the name.
std::string_view extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool shard_before(const Shard& a, const Shard& b) {
  if (a.created() != b.created()) return a.created() > b.created();
  return std::filesystem::path(a.path()).compare(std::filesystem::path(b.path())) > 0;
}

}  // namespace

void sort_shards(std::vector<Shard>& shards) {
  std::stable_sort(shards.begin(), shards.end(), shard_before);
}

namespace {

// Every name in `dir` but "." and "..".
Result<std::vector<std::string>> list_names(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Error::from_errno("listing " + dir, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err) return Error::from_errno("listing " + dir, err);
      return names;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

// A merge removes its inputs after writing the compound shard: a name listed a moment ago may
// be gone when it is opened. Listing again shows the compound shard in its place.
constexpr int kListAttempts = 5;
// Listings after which a folder whose shards keep appearing while it is opened fails the open.
// Each new attempt shares the shards already open (it reads only their tombstones again), so it
// takes a small part of the first one's time, and a run publishes one shard in all.
constexpr int kSettleListings = 20;

// The shard files among a folder's names, sorted.
std::vector<std::string_view> shard_names(const std::vector<std::string>& names) {
  std::vector<std::string_view> out;
  for (const std::string& n : names)
    if (extension(n) == "vrsk") out.push_back(n);
  std::sort(out.begin(), out.end());
  return out;
}

std::function<void(const std::string&)>& listed_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// Whether a layer names one shard file (a *.vrsk that is not a folder) rather than a folder.
bool names_shard_file(const std::string& layer) {
  size_t slash = layer.rfind('/');
  if (extension(slash == std::string::npos ? layer : layer.substr(slash + 1)) != "vrsk") {
    return false;
  }
  struct stat st;
  return ::stat(layer.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

// One shard file of a layer, shared from `known` (the set reused holds it) when unchanged. Unlike a
// folder's listing, a named file that is missing is an error: the caller said it is there. A shard
// that does not open but whose META names only repositories `keep` hides is left out (nothing), as
// in a folder.
Result<std::optional<Shard>> open_shard_file(const std::string& path, const Shard* known,
                                             const ShardSet::RepoFilter& keep) {
  if (known != nullptr) {
    if (std::optional<Shard> shared = known->share_if_unchanged()) return shared;
  }
  Result<Shard> shard = Shard::open(path);
  if (shard.ok()) return std::optional<Shard>(std::move(*shard));
  if (keep) {
    std::optional<std::vector<std::string>> repos = peek_repositories(path);
    if (repos &&
        std::none_of(repos->begin(), repos->end(), [&](const std::string& r) { return keep(r); })) {
      return std::optional<Shard>();
    }
  }
  return std::move(shard).error();
}

}  // namespace

Result<std::vector<Shard>> ShardSet::load_dir(const std::string& dir, const ShardSet* reuse,
                                              const RepoFilter* keep,
                                              std::vector<UnopenedShard>* unopened,
                                              std::vector<PendingFile>* pending,
                                              std::vector<DamagedPending>* damaged) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return std::vector<Shard>{};
  std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  // A merge publishes its compound shard and removes its inputs under the exclusive lock: the
  // listing and opening below see the folder before or after, never half way.
  FolderLock folder(dir, FolderLock::Mode::kShared);
  std::map<std::string, Shard> opened;  // by name: the shards of the last attempt
  std::map<std::string, UnopenedShard> left_out;
  std::vector<PendingFile> records;
  std::vector<DamagedPending> bad;
  std::vector<MergeRecord> stopped;
  std::set<std::string> superseded;
  int vanished_listings = 0, changed_listings = 0;
  KORVANE_ASSIGN_OR_RETURN(std::vector<std::string> names, list_names(dir));
  for (bool first = true;; first = false) {
    // Records of pending deletions are read before any shard is opened (or, in a later attempt,
    // before the tombstones of the shards opened earlier are read again). None appears while the
    // lock is held, so a shard listed here that a run wrote after its record comes with it; and a
    // record removed before it is read belongs to a run that finished its tombstones first, which
    // the shards opened after this read then hold.
    bad.clear();
    records = read_pending(dir, names, &bad);
    // A merge stopped after its compound shard took its name left inputs that it holds whole:
    // they are left out, as the next merge removes them.
    stopped = published_merge_records(dir, names);
    superseded.clear();
    for (const MergeRecord& m : stopped)
      for (const MergeRecord::Input& in : m.inputs) superseded.insert(in.name);
    // What it hides is unknown: any answer could mix the state before its run and after.
    if (damaged == nullptr && !bad.empty()) return std::move(bad.front().error);
    if (first && listed_hook()) listed_hook()(dir);
    std::map<std::string, Shard> now;
    left_out.clear();
    bool vanished = false;
    for (const auto& name : names) {
      std::string_view ext = extension(name);
      std::string path = base + name;
      if (ext == "stale") {
        ::unlink(path.c_str());  // left over by a merge; tried again next time if this fails
      } else if (ext == "vrsk" && superseded.count(name) == 0) {
        // Opened by the attempt before: shared, its tombstones read again after this attempt's
        // records, as a fresh open would read them.
        const Shard* known = nullptr;
        if (auto it = opened.find(name); it != opened.end()) known = &it->second;
        if (known == nullptr && reuse != nullptr) known = reuse->find_path(path);
        if (known != nullptr) {
          if (std::optional<Shard> shared = known->share_if_unchanged()) {
            now.emplace(name, std::move(*shared));
            continue;
          }
        }
        auto shard = Shard::open(path);
        if (!shard.ok()) {
          if (shard.error().sys_errno() == ENOENT && vanished_listings + 1 < kListAttempts) {
            vanished = true;
            continue;
          }
          // A shard that cannot be opened but whose META names only repositories the set hides
          // would show nothing: it is left out rather than fail the set.
          if (keep != nullptr && *keep) {
            std::optional<std::vector<std::string>> repos = peek_repositories(path);
            if (repos && std::none_of(repos->begin(), repos->end(),
                                      [&](const std::string& r) { return (*keep)(r); })) {
              continue;
            }
          }
          if (unopened != nullptr && shard.error().sys_errno() != ENOENT) {
            left_out.emplace(name, UnopenedShard{path, std::move(shard).error()});
            continue;
          }
          return std::move(shard).error();
        }
        now.emplace(name, std::move(*shard));
      }
    }
    opened = std::move(now);
    // The folder is listed again once every shard is open. A shard that took its name since the
    // first listing may be a re-index's, whose tombstones the shards opened after it took its
    // name may hold already: without it the set would show neither the state before that run nor
    // the state after it (a changed file missing). Then everything is read again from the new
    // listing. A listing that shows the same shards proves that no run published a shard while
    // these were opened, and a run writes tombstones only once its shard is published.
    KORVANE_ASSIGN_OR_RETURN(std::vector<std::string> again, list_names(dir));
    if (!vanished && shard_names(again) == shard_names(names)) break;
    if (vanished) {
      ++vanished_listings;
    } else if (++changed_listings >= kSettleListings) {
      return Error("the shard folder " + dir + " kept changing while it was opened (" +
                       std::to_string(kSettleListings) + " listings): try again",
                   ErrorKind::kTimedOut);
    }
    names = std::move(again);
  }
  for (const MergeRecord& m : stopped) {
    if (auto it = opened.find(m.compound); it != opened.end())
      hide_stopped_merges_deletions(dir, m, it->second);
  }
  std::vector<Shard> shards;
  shards.reserve(opened.size());
  for (auto& [name, shard] : opened) shards.push_back(std::move(shard));
  sort_shards(shards);
  apply_pending(shards, records);
  if (pending != nullptr) *pending = std::move(records);
  if (damaged != nullptr) {
    for (DamagedPending& b : bad) damaged->push_back(std::move(b));
  }
  if (unopened != nullptr) {
    for (auto& [name, left] : left_out) unopened->push_back(std::move(left));
  }
  return shards;
}

namespace testing {
void set_folder_listed_hook(std::function<void(const std::string& dir)> hook) {
  listed_hook() = std::move(hook);
}
}  // namespace testing

const Shard* ShardSet::find_path(const std::string& path) const {
  for (const Shard& s : shards_) {
    if (s.path() == path) return &s;
  }
  return nullptr;
}

Result<ShardSet> ShardSet::open_dir(const std::string& dir, const ShardSet* reuse,
                                    OnDamagedShard on_damaged, OnDamagedRecord on_damaged_record) {
  std::vector<UnopenedShard> unopened;
  std::vector<PendingFile> pending;
  std::vector<DamagedPending> damaged;
  KORVANE_ASSIGN_OR_RETURN(
      auto shards,
      load_dir(dir, reuse, nullptr, on_damaged == OnDamagedShard::kLeaveOut ? &unopened : nullptr,
               &pending, on_damaged_record == OnDamagedRecord::kKeepAside ? &damaged : nullptr));
  ShardSet set;
  set.pending_ = std::move(pending);
  set.damaged_pending_ = std::move(damaged);
  set.shards_ = std::move(shards);
  set.unopened_ = std::move(unopened);
  return set;
}

Result<ShardSet> ShardSet::open_layers(const std::vector<std::string>& dirs, Visibility visibility,
                                       const ShardSet* reuse) {
  ShardSet set;
  for (const auto& dir : dirs) {
    std::vector<Shard> shards;
    if (names_shard_file(dir)) {
      const Shard* known = reuse ? reuse->find_path(dir) : nullptr;
      KORVANE_ASSIGN_OR_RETURN(std::optional<Shard> one,
                               open_shard_file(dir, known, visibility.filter));
      if (one) shards.push_back(std::move(*one));
    } else {
      KORVANE_ASSIGN_OR_RETURN(shards, load_dir(dir, reuse, &visibility.filter));
    }
    for (auto& s : shards) {
      // A shard none of whose repositories pass the filter has no document to show: it is left
      // out, so that no lookup reads it (nor meets its damage).
      if (visibility.filter &&
          std::none_of(s.repos().begin(), s.repos().end(),
                       [&](const std::string& r) { return visibility.filter(r); })) {
        continue;
      }
      set.shards_.push_back(std::move(s));
    }
  }
  set.visibility_ = std::move(visibility);
  set.layered_ = true;
  return set;
}

void VisibleIds::reset(const std::vector<uint64_t>& counts) {
  base_.assign(counts.size(), 0);
  limit_ = counts;
  size_t bits = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    base_[i] = bits;
    bits += size_t(counts[i]);
  }
  words_.assign((bits + 63) / 64, 0);
  size_ = 0;
}

void VisibleIds::clear_shard(size_t shard) {
  if (shard >= limit_.size()) return;
  for (uint64_t d = 0; d < limit_[shard]; ++d) {
    size_t bit = base_[shard] + size_t(d);
    uint64_t mask = uint64_t(1) << (bit & 63);
    if (words_[bit >> 6] & mask) --size_;
    words_[bit >> 6] &= ~mask;
  }
}

namespace {

// The documents already in the list, by (repository, path): open addressing over their positions
// in the list (plus one; 0 is a free slot), so that no key is allocated.
class SeenKeys {
 public:
  explicit SeenKeys(size_t expected) {
    size_t cap = 16;
    while (cap < expected * 2) cap *= 2;
    slots_.assign(cap, 0);
  }
  // Whether (repo, path) was already added; if not, records it as position `pos`.
  template <typename KeyOf>
  bool seen_or_add(std::string_view repo, std::string_view path, uint32_t pos, KeyOf key_of) {
    size_t h = std::hash<std::string_view>()(repo);
    h ^= std::hash<std::string_view>()(path) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        slots_[i] = pos + 1;
        return false;
      }
      auto [r, p] = key_of(slots_[i] - 1);
      if (p == path && r == repo) return true;
    }
  }

 private:
  std::vector<uint32_t> slots_;
};

}  // namespace

const VisibleCache& ShardSet::cache() const {
  CacheCell& cell = *cell_;
  std::call_once(cell.once, [&] {
    VisibleCache& c = cell.cache;
    uint64_t total = 0;
    std::vector<uint64_t> counts = walk_counts(shards_, total);
    c.docs.reserve(size_t(total));
    c.ids.reset(counts);
    SeenKeys seen{size_t(total)};
    auto key_of = [&](uint32_t pos) {
      const VisibleDoc& v = c.docs[pos];
      return std::pair<std::string_view, std::string_view>(shards_[v.shard].repos()[v.meta.repo_id],
                                                           v.meta.path);
    };
    const bool has_hidden = !visibility_.hidden.empty();
    for (size_t i = 0; i < shards_.size(); ++i) {
      const Shard& s = shards_[i];
      const auto& repos = s.repos();
      std::vector<char> allowed(repos.size(), 1);
      if (visibility_.filter)
        for (size_t r = 0; r < repos.size(); ++r) allowed[r] = visibility_.filter(repos[r]) ? 1 : 0;
      for (uint64_t d64 = 0; d64 < counts[i]; ++d64) {
        uint32_t d = uint32_t(d64);
        if (s.is_deleted(d)) continue;
        std::optional<DocView> meta = s.doc_view(d);
        if (!meta) continue;
        if (meta->repo_id >= repos.size() || !allowed[meta->repo_id]) continue;
        if (!utf8::is_valid(meta->path)) {
          replaced_paths_->push_back(utf8::lossy(meta->path));
          meta->path = replaced_paths_->back();
        }
        const std::string& repo = repos[meta->repo_id];
        if (has_hidden && visibility_.hidden.count(RepoPath(repo, std::string(meta->path))))
          continue;
        if (seen.seen_or_add(repo, meta->path, uint32_t(c.docs.size()), key_of)) continue;
        c.docs.push_back({i, d, *meta});
        c.ids.insert(i, d);
      }
    }
    cell.built.store(true, std::memory_order_release);
  });
  return cell.cache;
}

const VisibleSummary* ShardSet::summary() const {
  CacheCell& cell = *cell_;
  std::call_once(cell.summary_once, [&] {
    if (!visibility_.hidden.empty()) return;
    if (cell.built.load(std::memory_order_acquire)) {
      // The list is there: sum it up.
      VisibleSummary& out = cell.summary.emplace();
      out.ids = cell.cache.ids;
      out.docs = cell.cache.docs.size();
      for (const VisibleDoc& d : cell.cache.docs) out.bytes += d.meta.size;
      return;
    }
    // The walk of cache() without its records (visible_summary.cc).
    cell.summary = walk_summary(shards_, visibility_);
  });
  return cell.summary ? &*cell.summary : nullptr;
}

const VisibleIds& ShardSet::lookup_ids() const {
  if (const VisibleSummary* sum = summary()) return sum->ids;
  return cache().ids;
}

std::vector<VisibleDoc> ShardSet::visible_docs() const { return cache().docs; }
VisibleIds ShardSet::visible_ids() const { return cache().ids; }

void ShardSet::clear_cache() { cell_ = std::make_unique<CacheCell>(); }

std::vector<std::pair<size_t, codec::PostingCursor>> ShardSet::postings(
    std::string_view gram) const {
  std::vector<std::pair<size_t, codec::PostingCursor>> out;
  for (size_t i = 0; i < shards_.size(); ++i) {
    auto list = shards_[i].gram_postings(gram);
    if (list) out.emplace_back(i, codec::PostingCursor(*list));
  }
  return out;
}

std::vector<DocAddr> ShardSet::posting_doc_ids(std::string_view gram) const {
  const VisibleIds& c = lookup_ids();
  std::vector<DocAddr> out;
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < shards_.size(); ++i) {
    ids.clear();
    shards_[i].gram_doc_ids(gram, ids);
    for (uint32_t d : ids)
      if (c.contains(i, d)) out.push_back({i, d});
  }
  return out;
}

namespace {

// Decodes posting lists of one shard and unites them, in buffers kept from one call to the next.
class ListUnion {
 public:
  // The documents of `lists` (all of `shard`), ascending and each once; a damaged list adds
  // none and is recorded. Valid until the next call.
  std::span<const uint32_t> of(const Shard& shard, std::span<const ShardPostings> lists) {
    if (ids_.size() < lists.size()) ids_.resize(lists.size());
    views_.clear();
    for (size_t k = 0; k < lists.size(); ++k) {
      ids_[k].clear();
      shard.decode_doc_ids(lists[k].body, ids_[k]);
      views_.emplace_back(ids_[k]);
    }
    if (views_.size() < 2) return views_.empty() ? std::span<const uint32_t>() : views_[0];
    united_.clear();
    append_sorted_union<uint32_t>(views_, united_);
    return united_;
  }

 private:
  std::vector<std::vector<uint32_t>> ids_;
  std::vector<std::span<const uint32_t>> views_;
  std::vector<uint32_t> united_;
};

}  // namespace

std::vector<DocAddr> ShardSet::posting_union(std::span<const ShardPostings> lists) const {
  std::vector<DocAddr> out;
  // Room for every entry the lists can hold (two bytes or more each): reserved, not touched, so
  // the list is never moved while it grows.
  size_t bytes = 0;
  for (const ShardPostings& l : lists) bytes += l.body.size();
  out.reserve(bytes / 2);
  ListUnion u;
  for (size_t a = 0, b = 0; a < lists.size(); a = b) {
    const size_t shard = lists[a].shard;
    for (b = a; b < lists.size() && lists[b].shard == shard; ++b) {
    }
    if (shard >= shards_.size()) continue;
    for (uint32_t d : u.of(shards_[shard], lists.subspan(a, b - a))) out.push_back({shard, d});
  }
  return out;
}

std::vector<DocAddr> ShardSet::posting_intersection(
    std::span<const std::span<const ShardPostings>> groups) const {
  std::vector<DocAddr> out;
  if (groups.empty()) return out;
  // Where each group's lists of the current shard begin (each group is in ascending shard order).
  std::vector<size_t> next(groups.size(), 0);
  ListUnion u;
  std::vector<uint32_t> acc, kept;
  for (size_t shard = 0; shard < shards_.size(); ++shard) {
    bool empty = false;  // no document of this shard is in every group so far
    for (size_t g = 0; g < groups.size(); ++g) {
      const std::span<const ShardPostings> lists = groups[g];
      size_t a = next[g];
      while (a < lists.size() && lists[a].shard < shard) ++a;
      size_t b = a;
      while (b < lists.size() && lists[b].shard == shard) ++b;
      next[g] = b;
      // Decoded even once the shard is out, so that a damaged list is recorded all the same.
      const std::span<const uint32_t> docs = u.of(shards_[shard], lists.subspan(a, b - a));
      if (empty) continue;
      if (g == 0) {
        acc.assign(docs.begin(), docs.end());
      } else {
        kept.clear();
        std::set_intersection(acc.begin(), acc.end(), docs.begin(), docs.end(),
                              std::back_inserter(kept));
        acc.swap(kept);
      }
      empty = acc.empty();
    }
    if (!empty)
      for (uint32_t d : acc) out.push_back({shard, d});
  }
  return out;
}

void ShardSet::keep_visible(std::vector<DocAddr>& addrs) const {
  if (addrs.empty()) return;
  const VisibleIds& c = lookup_ids();
  std::erase_if(addrs, [&](const DocAddr& a) { return !c.contains(a.shard, a.docid); });
}

bool ShardSet::any_visible() const {
  const CacheCell& cell = *cell_;
  // Pairs hidden by the layers can hide the first record too: ask the visible set itself.
  if (!visibility_.hidden.empty() || cell.built.load(std::memory_order_acquire))
    return !lookup_ids().empty();
  // Otherwise the first record that passes the per-record rules (not deleted, readable, its
  // repository in the table and let through) is visible: no record before it can shadow it.
  uint64_t total = 0;
  const std::vector<uint64_t> counts = walk_counts(shards_, total);
  for (size_t i = 0; i < shards_.size(); ++i) {
    const Shard& s = shards_[i];
    const auto& repos = s.repos();
    for (uint64_t d64 = 0; d64 < counts[i]; ++d64) {
      const uint32_t d = uint32_t(d64);
      if (s.is_deleted(d)) continue;
      std::optional<DocView> meta = s.doc_view(d);
      if (!meta || meta->repo_id >= repos.size()) continue;
      if (visibility_.filter && !visibility_.filter(repos[meta->repo_id])) continue;
      return true;
    }
  }
  return false;
}

std::optional<Error> ShardSet::lookup_damage() const {
  for (const Shard& s : shards_)
    if (std::optional<Error> e = s.lookup_damage()) return e;
  return std::nullopt;
}

std::vector<VisibleSymbol> ShardSet::symbol_postings_visible(
    std::string_view name, const VisibleIds& visible, std::vector<ShardDescriptor>* files) const {
  std::vector<VisibleSymbol> out;
  if (visible.empty()) return out;
  for (size_t i = 0; i < shards_.size(); ++i)
    for (auto& p : shards_[i].symbol_postings(
             name, files != nullptr && i < files->size() ? &(*files)[i] : nullptr))
      if (visible.count({i, p.docid}))
        out.push_back({i, p.docid, p.kind, p.line, std::move(p.container)});
  return out;
}

std::vector<VisibleCall> ShardSet::call_postings_visible(std::string_view callee,
                                                         const VisibleIds& visible) const {
  std::vector<VisibleCall> out;
  if (visible.empty()) return out;
  for (size_t i = 0; i < shards_.size(); ++i)
    for (auto& p : shards_[i].call_postings(callee))
      if (visible.count({i, p.docid})) out.push_back({i, p.docid, std::move(p.caller), p.line});
  return out;
}

}  // namespace korvane::index
