// ShardSet::merge: folds the oldest shards of a set into one compound shard.
//
// Four rules beyond copying documents:
// - Nothing is copied that cannot be read back exactly. Every input's maps are listed whole and
//   checked against their checksums, every posting, symbol and call list must decode whole and
//   in bounds, every frame must decode: otherwise the merge fails naming the input and changes
//   nothing, since a compound shard that silently left out postings would make the damage
//   permanent once the inputs are removed.
// - Tombstones written into an input while the merge runs are not lost. Each input is locked
//   in turn (one descriptor at a time, however many inputs there are) to read its TOMBSTONES
//   afresh: just before the compound file is written, again just before it takes its name, and
//   once more right before the input is unlinked, under the same lock. A deleter that gets the
//   lock afterwards finds its file gone from the folder and fails (Shard::delete_docs) instead of
//   writing where no one reads.
// - The compound shard takes the place of its newest input in the set's order: it gets the
//   newest input's `created` and the ULID right after that input's, so it sorts before the input
//   and after every shard that sorted before it, even one created in the same second.
// - One merge of a folder at a time (index/merge_lock.h): a merge that finds another at work
//   steps aside, changing nothing. Each one records what it folds just before its compound shard
//   takes its name and drops the record once its inputs are gone (index/merge_record.h), and
//   first finishes what a merge stopped in between left, so a kill at any step costs nothing.
// - It publishes under the folder's publication lock (index/publication_lock.h), never while a
//   re-index is between drawing its shard's place and its last tombstone, and reads the records
//   of pending deletions and the inputs' tombstones under it before the compound shard takes its
//   name: what a run deleted, or recorded and did not live to delete, is deleted in it from the
//   first moment it is in place.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>

#include "core/file_util.h"
#include "core/log.h"
#include "core/ulid.h"
#include "core/utf8.h"
#include "index/folder_lock.h"
#include "index/merge_lock.h"
#include "index/merge_record.h"
#include "index/merge_testing.h"
#include "index/pending_deletions.h"
#include "index/publication_lock.h"
#include "index/shard_peek.h"
#include "index/shard_set.h"
#include "index/shard_writer.h"

namespace korvane::index {

namespace {

constexpr std::string_view kTarget = "korvane_index::set";

std::string file_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The ULID of a shard path "…/shard-<ULID>.vrsk", plus one; nothing for any other name.
std::optional<std::string> next_ulid_after(const std::string& path) {
  const std::string name = file_name(path);
  constexpr std::string_view kPrefix = "shard-", kSuffix = ".vrsk";
  if (name.size() != kPrefix.size() + 26 + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix))
    return std::nullopt;
  return ulid_after(std::string_view(name).substr(kPrefix.size(), 26));
}

std::string file_name_changed_ext(const std::string& path, std::string_view ext) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return path + "." + std::string(ext);
  return path.substr(0, dot + 1) + std::string(ext);
}

// An input that another merge of the same folder removed under this one.
Error vanished_input(const std::string& path) {
  return Error("merge: " + path + " was removed by another process", ErrorKind::kNotFound, ENOENT);
}

std::function<void()>& published_hook() {
  static std::function<void()> hook;
  return hook;
}

std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void merge_step(std::string_view step) {
  if (step_hook()) step_hook()(step);
}

std::string normalized_dir(std::string d) {
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d.empty() ? "." : d;
}

}  // namespace

namespace testing {
void set_merge_published_hook(std::function<void()> hook) { published_hook() = std::move(hook); }
void set_merge_step_hook(std::function<void(std::string_view)> hook) {
  step_hook() = std::move(hook);
}
}  // namespace testing

Status ShardSet::merge(const std::string& dir, size_t keep) {
  if (layered_) return invalid("a layered shard set is compacted one layer at a time");
  // One merge of the folder at a time, each finishing first what a stopped one left.
  MergeLock turn;
  if (has_merge_records(dir)) {
    KORVANE_TRY_STATUS(turn.try_acquire(dir));
    KORVANE_TRY_STATUS(finish_stopped_merges(dir));
    const bool own_folder = shards_.empty() || normalized_dir(parent_dir(shards_.front().path())) ==
                                                   normalized_dir(dir);
    if (own_folder) {
      // The folder without the finished merge's inputs, as an open of it gives it now.
      std::vector<PendingFile> pending;
      KORVANE_ASSIGN_OR_RETURN(std::vector<Shard> shards,
                               load_dir(dir, nullptr, nullptr, nullptr, &pending));
      clear_cache();
      shards_ = std::move(shards);
      pending_ = std::move(pending);
    }
  }
  const size_t n = shards_.size();
  if (keep == 0 || keep >= n) return ok_status();
  KORVANE_TRY_STATUS(turn.try_acquire(dir));
  // A merge that held the lock since this set was opened may have folded some of its shards.
  for (size_t i = keep - 1; i < n; ++i) {
    if (!shards_[i].still_at_path()) return vanished_input(shards_[i].path());
  }
  clear_cache();
  pending_.clear();               // its shard indexes change
  const size_t first = keep - 1;  // inputs: first .. n-1, newest first
  log::info(kTarget, "merging shards", {{"merged", n - keep + 1}, {"kept", keep - 1}});

  // Repository table: inputs oldest first, names in order of first appearance.
  std::vector<std::string> repos;
  std::unordered_map<std::string, uint32_t> repo_ids;
  std::vector<std::vector<uint32_t>> repo_map(n);
  for (size_t i = n; i-- > first;) {
    for (const auto& name : shards_[i].repos()) {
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
  merge_step("compound started");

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
    // Every map and list of the input is read whole and must read back exactly: what a merge
    // cannot read would otherwise be left out of the compound shard for good.
    Status copied = [&]() -> Status {
      const uint64_t docs = s.doc_count();
      std::vector<uint32_t> gram_docs;
      KORVANE_ASSIGN_OR_RETURN(auto grams, s.fst_entries_checked(section::kGrams));
      for (const auto& [key, off] : grams) {
        if (key.size() != 3)
          return invalid("GRAMS key of " + std::to_string(key.size()) + " bytes");
        auto list = s.payload_list(section::kPostings, off);
        if (!list) return invalid("posting list outside POSTINGS");
        gram_docs.clear();
        KORVANE_TRY_STATUS(decode_postings_checked(*list, docs, gram_docs));
        Gram g = make_gram(key);
        for (uint32_t d : gram_docs)
          if (auto* a = live_pos(d)) a->grams.push_back(g);
      }
      KORVANE_ASSIGN_OR_RETURN(auto symbols, s.fst_entries_checked(section::kSymbols));
      for (const auto& [key, off] : symbols) {
        auto list = s.payload_list(section::kSymbolPostings, off);
        if (!list) return invalid("symbol list outside SYMBOL_POSTINGS");
        bool whole = false;
        auto entries = decode_sym_payload(*list, &whole);
        if (!whole || entries.empty()) return invalid("symbol list damaged");
        std::string name = utf8::lossy(key);
        for (const auto& e : entries) {
          auto container = s.cstr_in_strings(e.container_offset);
          if (e.docid >= docs || !container) return invalid("symbol record out of bounds");
          auto* a = live_pos(e.docid);
          if (!a) continue;
          SymbolRec rec;
          rec.name = name;
          rec.kind = SymbolKind(e.kind > 12 ? 11 : e.kind);
          rec.line = e.line;
          rec.col = 0;
          rec.container = std::move(*container);
          a->symbols.push_back(std::move(rec));
        }
      }
      KORVANE_ASSIGN_OR_RETURN(auto calls, s.fst_entries_checked(section::kCalls));
      for (const auto& [key, off] : calls) {
        auto list = s.payload_list(section::kCallPostings, off);
        if (!list) return invalid("call list outside CALL_POSTINGS");
        bool whole = false;
        auto entries = decode_call_payload(*list, &whole);
        if (!whole || entries.empty()) return invalid("call list damaged");
        std::string callee = utf8::lossy(key);
        for (const auto& e : entries) {
          auto caller = s.cstr_in_strings(e.caller_offset);
          if (e.docid >= docs || !caller) return invalid("call record out of bounds");
          auto* a = live_pos(e.docid);
          if (!a) continue;
          a->calls.push_back({callee, std::move(*caller), e.line});
        }
      }
      return ok_status();
    }();
    if (!copied.ok()) return std::move(copied).error().context("merge: reading " + s.path());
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

  // Late tombstones. Other processes may tombstone documents of an input while the merge runs.
  // Each input is locked in turn, one at a time (a set may hold thousands of shards): once just
  // before the compound file is written, so that most late deletions are in it from the start,
  // and once more right before the input is removed, under the same lock as the unlink, so that
  // none is lost; a deleter that gets the lock afterwards finds its file gone and reopens.
  std::vector<DocidBitmap> seen_deleted(n);
  for (size_t i = first; i < n; ++i) seen_deleted[i] = shards_[i].tombstones();
  // The positions in `order` of each input's documents, by docid.
  std::vector<std::unordered_map<uint32_t, uint32_t>> position(n);
  for (size_t p = 0; p < order.size(); ++p) position[order[p].shard][order[p].docid] = uint32_t(p);
  auto late_of = [&](size_t i) -> Result<std::vector<uint32_t>> {
    Shard& in = shards_[i];
    Status locked = in.lock_exclusive();
    if (!locked.ok() && locked.error().sys_errno() != ENOENT) return std::move(locked).error();
    if (!locked.ok() || !in.still_at_path()) {
      in.unlock_file();
      return vanished_input(in.path());
    }
    auto t = in.parse_tombstones_locked();
    std::vector<uint32_t> late;
    if (t.ok()) {
      for (uint32_t d : t->to_vector()) {
        if (seen_deleted[i].contains(d)) continue;
        seen_deleted[i].insert(d);
        auto at = position[i].find(d);
        if (at != position[i].end()) late.push_back(at->second);
      }
    }
    return late;
  };
  // Appends the late deletions of every input to `late`, sorted, each input locked in turn.
  auto late_of_all = [&](std::vector<uint32_t>& late) -> Status {
    for (size_t i = first; i < n; ++i) {
      auto more = late_of(i);
      shards_[i].unlock_file();
      if (!more.ok()) return std::move(more).error();
      late.insert(late.end(), more->begin(), more->end());
    }
    std::sort(late.begin(), late.end());
    return ok_status();
  };
  size_t forwarded = 0;
  ShardWriter::BeforeWrite before_write = [&]() -> Result<std::vector<uint32_t>> {
    std::vector<uint32_t> late;
    KORVANE_TRY_STATUS(late_of_all(late));
    forwarded = late.size();
    return late;
  };
  // What a record of pending deletions reaches among the inputs, by input. A record anchored to a
  // shard of the set reaches the shards after its anchor in the set's order. One anchored to a
  // shard that took its name after the set was opened (a run's new shard) reaches each input
  // that sorts after that shard, as a reader that opens the folder orders them; its documents
  // there were copied, the record not being there to hide them when the set was opened.
  const std::string folder = parent_dir(shards_[first].path());
  auto reached_inputs = [&](const PendingDeletion& d) -> DocsByShard {
    DocsByShard out;
    if (anchor_index(shards_, d)) {
      for (auto& [i, ids] : reached_by(shards_, d))
        if (i >= first) out.emplace_back(i, std::move(ids));
      return out;
    }
    const std::string anchor = folder + "/" + d.anchor;
    std::optional<uint64_t> created = peek_created(anchor);
    if (!created) return out;  // not in place: the record hides nothing
    for (size_t i = first; i < n; ++i) {
      const Shard& in = shards_[i];
      const bool after_anchor =
          in.created() != *created ? in.created() < *created : file_name(in.path()) < d.anchor;
      if (!after_anchor) continue;
      std::vector<uint32_t> ids = reached_in(in, d);
      if (!ids.empty()) out.emplace_back(i, std::move(ids));
    }
    return out;
  };

  // From its last check until the last input is gone, the merge holds the folder's publication
  // lock (index/publication_lock.h), which a re-index holds from drawing its shard's place until
  // its last tombstone: the merge waits for a run under way, and the run for the merge. Under it,
  // the records and the inputs' tombstones are read again and what they delete among the copied
  // documents is deleted in the compound shard before it takes its name, so that the compound
  // shard never shows, even for a moment or after a kill, a document a run has deleted. The
  // folder is locked too, against readers and other merges: a reader never counts a document in
  // both, and a merge that another one overtook (its inputs removed meanwhile) publishes nothing
  // and lists the folder again (merge_relisting) rather than leave a second copy of every document.
  PublicationLock publication;
  std::optional<FolderLock> publishing;
  // The record of what the compound shard replaces, written just before it takes its name, when
  // the inputs are shards of the folder it is written in (as they always are but in tests).
  std::string record_path;
  bool inputs_in_dir = true;
  for (size_t i = first; i < n; ++i)
    inputs_in_dir =
        inputs_in_dir && normalized_dir(parent_dir(shards_[i].path())) == normalized_dir(dir);
  writer.set_before_publish([&]() -> Status {
    merge_step("compound synced");
    KORVANE_TRY_STATUS(publication.acquire(dir));
    publishing.emplace(dir, FolderLock::Mode::kExclusive);
    for (size_t i = first; i < n; ++i) {
      if (!shards_[i].still_at_path()) return vanished_input(shards_[i].path());
    }
    if (!inputs_in_dir) return ok_status();
    MergeRecord record;
    record.compound = file_name(writer.final_path());
    for (size_t i = n; i-- > first;) {
      MergeRecord::Input in;
      in.name = file_name(shards_[i].path());
      for (uint32_t d = 0; d < live[i].size(); ++d)
        if (live[i][d]) in.copied.insert(d);
      record.inputs.push_back(std::move(in));
    }
    KORVANE_TRY_STATUS(write_merge_record(dir, record));
    record_path = merge_record_path(writer.final_path());
    merge_step("merge recorded");
    return ok_status();
  });
  writer.set_deleted_before_publish([&]() -> Result<std::vector<uint32_t>> {
    std::vector<uint32_t> deleted;
    for (const PendingFile& p : list_pending(folder)) {
      for (auto& [i, ids] : reached_inputs(p.deletion)) {
        // Hidden in the input too: written into its tombstones before any input goes (below).
        shards_[i].hide_docs(ids);
        for (uint32_t d : ids) {
          if (!seen_deleted[i].insert(d)) continue;
          auto at = position[i].find(d);
          if (at != position[i].end()) deleted.push_back(at->second);
        }
      }
    }
    KORVANE_TRY_STATUS(late_of_all(deleted));
    forwarded += deleted.size();
    return deleted;
  });
  Result<std::string> finished = std::move(writer).finish(repos, before_write);
  if (!finished.ok()) {
    // Nothing took its name: the record names nothing.
    if (!record_path.empty()) ::unlink(record_path.c_str());
    return std::move(finished).error();
  }
  const std::string compound_path = std::move(*finished);
  KORVANE_ASSIGN_OR_RETURN(Shard compound, Shard::open(compound_path));
  merge_step("compound in place");
  if (published_hook()) published_hook()();

  // What the records hide in the inputs is written into their tombstones before any input goes.
  // The inputs are removed newest first, and the newest is often a record's anchor: once it is
  // gone the record hides nothing, and an older input still in place (a merge stopped between its
  // unlinks) would show again what the record hid, beside the compound shard, and hand it to the
  // next merge. Written, it stays deleted whichever inputs remain.
  for (size_t i = first; i < n; ++i) {
    if (!shards_[i].hides_unwritten()) continue;
    if (Status st = shards_[i].delete_docs({}); !st.ok()) {
      shards_.clear();
      return std::move(st).error().context("merge: writing the pending deletions of an input");
    }
    merge_step("input tombstoned");
  }

  // Set the kept shards aside; remove each input under its lock, after carrying over the
  // deletions that arrived since the first pass.
  std::vector<Shard> kept;
  for (size_t i = 0; i < first; ++i) kept.push_back(std::move(shards_[i]));
  std::vector<std::string> removed_dirs;
  for (size_t i = first; i < n; ++i) {
    auto late = late_of(i);
    if (late.ok() && !late->empty()) {
      Status st = compound.delete_docs(*late);
      if (!st.ok())
        late = std::move(st).error();
      else
        forwarded += late->size();
    }
    if (!late.ok()) {
      shards_.clear();
      return std::move(late).error();
    }
    const std::string path = shards_[i].path();
    if (::unlink(path.c_str()) != 0) {
      int unlink_err = errno;
      std::string parked = file_name_changed_ext(path, "stale");
      if (::rename(path.c_str(), parked.c_str()) != 0) {
        int rename_err = errno;
        shards_.clear();
        return Error("cannot remove merged shard " + path + " (" + std::strerror(unlink_err) +
                         ") nor park it (" + std::strerror(rename_err) + ")",
                     ErrorKind::kIo, unlink_err);
      }
    }
    shards_[i].unlock_file();
    removed_dirs.push_back(parent_dir(path));
    merge_step("input removed");
  }
  shards_.clear();
  publishing.reset();
  publication.release();
  if (forwarded > 0)
    log::info(kTarget, "tombstones applied to the compound shard after the merge",
              {{"forwarded", forwarded}});
  std::sort(removed_dirs.begin(), removed_dirs.end());
  removed_dirs.erase(std::unique(removed_dirs.begin(), removed_dirs.end()), removed_dirs.end());
  for (const auto& d : removed_dirs) {
    auto st = fsync_dir(d);
    if (!st.ok())
      log::warn(kTarget, "cannot sync folder after removing merged shards",
                {{"error", st.error().to_string()}});
  }
  // Every input is gone: the record has nothing left to finish. Should it outlive a crash, the
  // next merge finds its inputs gone and removes it.
  if (!record_path.empty()) ::unlink(record_path.c_str());

  kept.push_back(std::move(compound));
  sort_shards(kept);
  shards_ = std::move(kept);
  return ok_status();
}

Status ShardSet::merge_relisting(const std::string& dir, size_t keep) {
  for (int listing = 1;; ++listing) {
    Status merged = merge(dir, keep);
    const int e = merged.ok() ? 0 : merged.error().sys_errno();
    if (merged.ok() || (e != ENOENT && e != EEXIST) || listing >= kMergeListings) return merged;
    // Another process compacted the folder at the same moment: it removed an input (ENOENT), or
    // its compound shard already holds the name ours would take (EEXIST). List the folder again,
    // which shows that compound shard in the inputs' place.
    log::info(kTarget, "a merged shard vanished under the merge; listing the folder again",
              {{"error", merged.error().to_string()}});
    KORVANE_ASSIGN_OR_RETURN(std::vector<Shard> shards, load_dir(dir));
    clear_cache();
    shards_ = std::move(shards);
  }
}

}  // namespace korvane::index
