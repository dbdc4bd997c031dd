#include "embed/rindex_model.h"

#include <algorithm>

namespace korvane::embed {

uint32_t shard_of(std::string_view term) { return uint32_t(fnv1a64(term) & 31); }

std::optional<EntryView> Vocab::get(std::string_view term) const {
  const EntryMap& m = shards[shard_of(term)];
  if (auto it = m.find(term); it != m.end()) return EntryView{it->second.count, it->second.comps};
  if (removed.contains(term)) return std::nullopt;
  if (base) return base->get(term);
  return std::nullopt;
}

size_t Vocab::len() const {
  size_t n = base ? base->n_entries() : 0;
  n -= std::min(n, removed.size());
  for (size_t f : fresh) n += f;
  return n;
}

bool Vocab::hidden_in_base(std::string_view term) const {
  return !base || removed.contains(term) || !base->get(term).has_value();
}

void Vocab::recount_fresh() {
  for (size_t s = 0; s < kShardCount; ++s) {
    fresh[s] = 0;
    for (const auto& [term, entry] : shards[s]) fresh[s] += hidden_in_base(term) ? 1 : 0;
  }
}

Status Model::save_snapshot(const std::string& path) {
  // Adopt a file another process wrote (or one rebuilt since): its terms survive, this
  // process's overlay wins where both touched a term, and only this process's increase of the
  // text count is added to the file's.
  if (auto id = file_identity(path); id && id != disk_identity && is_snapshot(path)) {
    if (auto disk = Snapshot::open(path); disk.ok() && (*disk)->dim() == 2048) {
      uint64_t increase = texts >= disk_texts ? texts - disk_texts : 0;
      texts = (*disk)->texts() + increase;
      disk_texts = (*disk)->texts();
      disk_identity = (*disk)->identity();
      vocab.base = *disk;
      vocab.removed.clear();
      vocab.recount_fresh();
    }
  }
  std::vector<EntryRef> entries;
  entries.reserve(vocab.len());
  for (const EntryMap& m : vocab.shards) {
    for (const auto& [term, e] : m) entries.push_back({term, e.count, e.comps});
  }
  if (const Snapshot* base = vocab.base.get()) {
    for (uint32_t i = 0; i < base->n_entries(); ++i) {
      SnapshotEntry e = base->entry(i);
      if (!e.term_ok || vocab.removed.contains(e.term) ||
          vocab.shards[shard_of(e.term)].contains(e.term)) {
        continue;
      }
      entries.push_back({e.term, e.count, e.comps});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const EntryRef& a, const EntryRef& b) { return a.term < b.term; });
  KORVANE_ASSIGN_OR_RETURN(SnapshotPtr written, Snapshot::write(path, 2048, texts, entries));
  entries.clear();
  Vocab fresh_vocab;
  fresh_vocab.base = std::move(written);
  vocab = std::move(fresh_vocab);
  disk_identity = vocab.base->identity();
  disk_texts = texts;
  return ok_status();
}

}  // namespace korvane::embed
