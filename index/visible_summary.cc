#include "index/visible_summary.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "core/utf8.h"

namespace korvane::index {

std::vector<uint64_t> walk_counts(const std::vector<Shard>& shards, uint64_t& total) {
  std::vector<uint64_t> counts(shards.size());
  total = 0;
  for (size_t i = 0; i < shards.size(); ++i) {
    auto docs = shards[i].section(section::kDocs);
    uint64_t readable = docs ? docs->size() / kDocRecordSize : 0;
    counts[i] = std::min<uint64_t>({shards[i].doc_count(), readable, uint64_t(UINT32_MAX) + 1});
    total += counts[i];
  }
  return counts;
}

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;

uint64_t load_word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Whether `s` is valid UTF-8; paths are nearly always ASCII, which is checked a word at a time.
bool valid_path(std::string_view s) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) high |= load_word(s.data() + i);
  // The last bytes of a path of eight or more, in one word that overlaps the ones before.
  if (s.size() >= 8) {
    high |= load_word(s.data() + s.size() - 8);
  } else {
    for (; i < s.size(); ++i) high |= uint8_t(s[i]);
  }
  return (high & kHighBits) == 0 || utf8::is_valid(s);
}

// Whether a record of (`repo_id`, `path`) may follow one of (`prev_repo`, `prev_path`) in the
// writer's order: strictly ascending by repository, then by path bytes.
bool record_follows(uint32_t prev_repo, std::string_view prev_path, uint32_t repo_id,
                    std::string_view path) {
  if (repo_id != prev_repo) return repo_id > prev_repo;
  // Byte order (unsigned, as string_view compares), eight bytes at a time: paths that follow one
  // another mostly share their folders.
  const size_t n = std::min(path.size(), prev_path.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t a = load_word(path.data() + i), b = load_word(prev_path.data() + i);
    if (a != b) return __builtin_bswap64(a) > __builtin_bswap64(b);
  }
  for (; i < n; ++i)
    if (path[i] != prev_path[i]) return uint8_t(path[i]) > uint8_t(prev_path[i]);
  return path.size() > prev_path.size();
}

// Slots for `n` keys, filled to two thirds at most.
size_t table_size(uint64_t n) {
  size_t cap = 16;
  while (cap < n + n / 2) cap *= 2;
  return cap;
}

// What each shard's repositories are to the walk, by repo_id: whether the filter lets them show,
// and whether another shard names them too. The copies of a repository that one shard alone names
// are all in that shard, so they are told apart in a table of that shard's own, emptied before
// the next; the others share one table.
struct RepoRules {
  std::vector<char> allowed;
  std::vector<char> shared;
  bool any_shared = false;
  bool names_repeat = false;  // two allowed repo_ids of the shard have one name
};

std::vector<RepoRules> repo_rules(const std::vector<Shard>& shards, const Visibility& visibility) {
  std::vector<RepoRules> rules(shards.size());
  std::unordered_map<std::string_view, size_t> naming;
  for (size_t i = 0; i < shards.size(); ++i) {
    const auto& repos = shards[i].repos();
    rules[i].allowed.assign(repos.size(), 1);
    if (visibility.filter)
      for (size_t r = 0; r < repos.size(); ++r)
        rules[i].allowed[r] = visibility.filter(repos[r]) ? 1 : 0;
    std::vector<std::string_view> names;
    for (size_t r = 0; r < repos.size(); ++r)
      if (rules[i].allowed[r]) names.push_back(repos[r]);
    std::sort(names.begin(), names.end());
    rules[i].names_repeat = std::adjacent_find(names.begin(), names.end()) != names.end();
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (std::string_view n : names) ++naming[n];
  }
  for (size_t i = 0; i < shards.size(); ++i) {
    const auto& repos = shards[i].repos();
    rules[i].shared.assign(repos.size(), 0);
    for (size_t r = 0; r < repos.size(); ++r) {
      rules[i].shared[r] = rules[i].allowed[r] && naming[repos[r]] > 1;
      rules[i].any_shared = rules[i].any_shared || rules[i].shared[r];
    }
  }
  return rules;
}

// Open addressing over documents already counted, by the hash of (repository, path): a slot holds
// the document's key + 1 (0 is free), and `same(key)` tells whether that document has the
// (repository, path) being looked for. No key or path is copied.
template <typename Slot>
class CopyTable {
 public:
  // Room for `n` documents, all slots free.
  void reset(uint64_t n) {
    const size_t cap = table_size(n);
    if (slots_.size() < cap) slots_.resize(cap);
    std::fill(slots_.begin(), slots_.begin() + cap, Slot(0));
    mask_ = cap - 1;
  }
  // Whether a document with the same (repository, path) is there already; if not, adds `key`.
  template <typename Same>
  bool seen_or_add(size_t hash, Slot key, Same same) {
    for (size_t k = hash & mask_;; k = (k + 1) & mask_) {
      if (slots_[k] == 0) {
        slots_[k] = key + 1;
        return false;
      }
      if (same(Slot(slots_[k] - 1))) return true;
    }
  }

 private:
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

}  // namespace

std::optional<VisibleSummary> walk_summary(const std::vector<Shard>& shards,
                                           const Visibility& visibility) {
  if (!visibility.hidden.empty()) return std::nullopt;
  uint64_t total = 0;
  std::vector<uint64_t> counts = walk_counts(shards, total);
  // A shard's table keeps docid + 1 in 32 bits.
  for (uint64_t c : counts)
    if (c > UINT32_MAX) return std::nullopt;
  VisibleSummary sum;
  sum.ids.reset(counts);
  const std::vector<RepoRules> rules = repo_rules(shards, visibility);
  uint64_t shared_total = 0;
  for (size_t i = 0; i < shards.size(); ++i)
    if (rules[i].any_shared) shared_total += counts[i];
  // The shared table's keys are shard << 32 | docid, a shard's own table's the docid.
  CopyTable<uint64_t> across;
  if (shared_total) across.reset(shared_total);
  // A shard's own table is needed only for a shard whose records are not in ascending
  // (repo_id, path) order (the writer's), and is allocated on first use, for the largest shard.
  CopyTable<uint32_t> within;
  bool within_ready = false;
  uint64_t largest = 0;
  for (uint64_t c : counts) largest = std::max(largest, c);
  for (size_t i = 0; i < shards.size(); ++i) {
    const Shard& s = shards[i];
    const auto& repos = s.repos();
    const RepoRules& rule = rules[i];
    std::vector<size_t> repo_hash(repos.size());
    for (size_t r = 0; r < repos.size(); ++r)
      repo_hash[r] = std::hash<std::string_view>()(repos[r]);
    // With no repository that another shard names, and no name twice in the table, documents in
    // strictly ascending (repo_id, path) order cannot shadow one another: no table is needed.
    // When the order fails, the shard is walked again with its table.
    bool ordered = !rule.any_shared && !rule.names_repeat;
    for (;;) {
      if (!ordered && !within_ready) {
        within.reset(largest);
        within_ready = true;
      }
      if (!ordered) within.reset(counts[i]);
      uint64_t docs = 0, bytes = 0;
      bool have_prev = false, out_of_order = false, invalid_path = false;
      uint32_t prev_repo = 0;
      // The path before is kept as a view: RecordPaths keeps the path it gave last readable
      // while it reads the next.
      std::string_view prev_path;
      const bool none_deleted = s.tombstones().empty();
      auto take = [&](uint32_t d, const uint8_t* r, RecordPaths& paths) {
        const uint32_t repo_id = Shard::record_repo_id(r);
        if (repo_id >= repos.size() || !rule.allowed[repo_id]) return true;
        const std::optional<std::string_view> found = paths.of(r);
        if (!found) return true;
        const std::string_view path = *found;
        if (!valid_path(path)) {
          invalid_path = true;
          return false;
        }
        if (ordered) {
          if (have_prev && !record_follows(prev_repo, prev_path, repo_id, path)) {
            out_of_order = true;
            return false;
          }
          have_prev = true;
          prev_repo = repo_id;
          prev_path = path;
        } else {
          const std::string& repo = repos[repo_id];
          size_t h = repo_hash[repo_id];
          h ^= std::hash<std::string_view>()(path) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
          auto same = [&](size_t j, uint32_t e) {
            std::optional<DocView> other = shards[j].doc_view(e);
            return other && other->path == path && shards[j].repos()[other->repo_id] == repo;
          };
          const bool seen = rule.shared[repo_id]
                                ? across.seen_or_add(h, uint64_t(i) << 32 | d,
                                                     [&](uint64_t k) {
                                                       return same(size_t(k >> 32), uint32_t(k));
                                                     })
                                : within.seen_or_add(h, d, [&](uint32_t k) { return same(i, k); });
          if (seen) return true;
        }
        sum.ids.insert(i, d);
        ++docs;
        bytes += Shard::record_size(r);
        return true;
      };
      s.scan_record_slices(
          counts[i], [&](uint64_t first, const uint8_t* records, uint64_t n, RecordPaths& paths) {
            for (uint64_t k = 0; k < n; ++k) {
              const uint32_t d = uint32_t(first + k);
              if (!none_deleted && s.is_deleted(d)) continue;
              if (!take(d, records + kDocRecordSize * k, paths)) return false;
            }
            return true;
          });
      if (invalid_path) return std::nullopt;
      if (out_of_order) {
        sum.ids.clear_shard(i);
        ordered = false;
        continue;
      }
      sum.docs += docs;
      sum.bytes += bytes;
      break;
    }
  }
  return sum;
}

}  // namespace korvane::index
