#include "embed/rindex_plan.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "core/parallel.h"
#include "core/utf8.h"
#include "embed/ri_tokenizer.h"

namespace korvane::embed {
namespace {

constexpr size_t kCountBatch = 1024;
// Pieces of the snapshot's entries walked in parallel.
constexpr size_t kBasePieces = 64;

// A text's distinct terms end to end in one buffer, each with its hash.
struct TextTerms {
  std::string bytes;
  std::vector<uint32_t> ends;
  std::vector<uint64_t> hashes;
};

TextTerms distinct_terms(std::string_view text) {
  TextTerms out;
  std::vector<RiToken> tokens = tokenize(text);
  std::unordered_set<std::string_view, StringHash, std::equal_to<>> seen;
  seen.reserve(tokens.size());
  for (const RiToken& t : tokens) {
    if (!seen.insert(t.term).second) continue;
    out.bytes += t.term;
    out.ends.push_back(uint32_t(out.bytes.size()));
    out.hashes.push_back(fnv1a64(t.term));
  }
  return out;
}

// A term of the cap's list: its count at the observation's end and its shard.
struct Candidate {
  uint32_t count;
  uint32_t shard;
  std::string_view term;
};

bool before(const Candidate& a, const Candidate& b) {
  return a.count != b.count ? a.count < b.count : a.term < b.term;
}

}  // namespace

size_t TermCounts::index_of(uint32_t tag) const {
  // Fibonacci hashing spreads the tag's bits over the table's index.
  const uint64_t mixed = uint64_t(tag) * 0x9E3779B97F4A7C15ull;
  return size_t(mixed >> 32) & (slots_.size() - 1);
}

void TermCounts::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.index == 0) continue;
    size_t i = index_of(s.tag);
    while (slots_[i].index != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

uint32_t TermCounts::find(std::string_view term, uint32_t tag) const {
  if (slots_.empty()) return kNone;
  const size_t mask = slots_.size() - 1;
  for (size_t i = index_of(tag);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.index == 0) return kNone;
    if (s.tag == tag && this->term(s.index - 1) == term) return s.index - 1;
  }
}

void TermCounts::add(std::string_view term, uint32_t tag) {
  if (const uint32_t i = find(term, tag); i != kNone) {
    ++counts_[i];
    return;
  }
  // At most three quarters full: probes stay within a cache line or two.
  if (4 * (ends_.size() + 1) > 3 * slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  size_t i = index_of(tag);
  while (slots_[i].index != 0) i = (i + 1) & mask;
  bytes_ += term;
  ends_.push_back(uint32_t(bytes_.size()));
  counts_.push_back(1);
  slots_[i] = Slot{uint32_t(ends_.size()), tag};
}

void VocabPlan::count(std::span<const std::string> texts) {
  for (size_t start = 0; start < texts.size(); start += kCountBatch) {
    const size_t end = std::min(texts.size(), start + kCountBatch);
    std::vector<TextTerms> batch(end - start);
    parallel::for_each(start, end, [&](size_t i) { batch[i - start] = distinct_terms(texts[i]); });
    struct Ref {
      std::string_view term;
      uint32_t tag;
    };
    std::array<std::vector<Ref>, kShardCount> lists;
    for (const TextTerms& t : batch) {
      uint32_t from = 0;
      for (size_t i = 0; i < t.ends.size(); ++i) {
        const std::string_view term = std::string_view(t.bytes).substr(from, t.ends[i] - from);
        lists[t.hashes[i] & (kShardCount - 1)].push_back(
            Ref{term, TermCounts::tag_of(t.hashes[i])});
        from = t.ends[i];
      }
    }
    parallel::for_each(0, kShardCount, [&](size_t s) {
      for (const Ref& r : lists[s]) counts_[s].add(r.term, r.tag);
    });
    for (size_t i = start; i < end; ++i) counted_bytes_ += texts[i].size();
    counted_texts_ += end - start;
  }
}

bool VocabPlan::skips(std::string_view term) const {
  if (!any_skipped_) return false;
  const uint64_t h = fnv1a64(term);
  const TermCounts& counts = counts_[h & (kShardCount - 1)];
  const uint32_t i = counts.find(term, TermCounts::tag_of(h));
  return i != TermCounts::kNone && counts.skipped(i);
}

void VocabPlan::note_observed(std::span<const std::string> texts) {
  observed_texts_ += texts.size();
  for (const std::string& t : texts) observed_bytes_ += t.size();
}

void VocabPlan::decide(Model& model) {
  decided_ = true;
  const Vocab& vocab = model.vocab;
  auto counted = [&](size_t s, std::string_view term) -> uint32_t {
    const uint32_t i = counts_[s].find(term, TermCounts::tag_of(fnv1a64(term)));
    return i == TermCounts::kNone ? 0 : counts_[s].count(i);
  };
  // Every term the model shows at the observation's end, with its count then: the cap's list,
  // gathered per shard and per piece of the snapshot.
  std::vector<std::vector<Candidate>> lists(kShardCount + kBasePieces);
  std::array<size_t, kShardCount> added{};
  parallel::for_each(0, kShardCount, [&](size_t s) {
    std::vector<Candidate>& out = lists[s];
    out.reserve(vocab.shards[s].size() + counts_[s].size());
    for (const auto& [term, e] : vocab.shards[s]) {
      out.push_back(Candidate{e.count + counted(s, term), uint32_t(s), term});
    }
    // Counted terms not listed yet: new ones, and snapshot terms whose stored bytes the
    // snapshot's list leaves out (the observation would move them to the overlay, where the cap
    // sees them).
    const TermCounts& counts = counts_[s];
    for (uint32_t i = 0; i < counts.size(); ++i) {
      const std::string_view term = counts.term(i);
      if (vocab.shards[s].contains(term)) continue;
      std::optional<EntryView> now = vocab.get(term);
      if (now && utf8::is_valid(term)) continue;  // listed from the snapshot
      if (!now) ++added[s];
      out.push_back(Candidate{(now ? now->count : 0) + counts.count(i), uint32_t(s), term});
    }
  });
  if (const Snapshot* base = vocab.base.get()) {
    const uint32_t n = base->n_entries();
    parallel::for_each(0, kBasePieces, [&](size_t p) {
      std::vector<Candidate>& out = lists[kShardCount + p];
      const uint32_t from = uint32_t(uint64_t(n) * p / kBasePieces);
      const uint32_t to = uint32_t(uint64_t(n) * (p + 1) / kBasePieces);
      for (uint32_t i = from; i < to; ++i) {
        SnapshotEntry e = base->entry(i);
        if (!e.term_ok) continue;
        const uint32_t s = shard_of(e.term);
        if (vocab.removed.contains(e.term) || vocab.shards[s].contains(e.term)) continue;
        out.push_back(Candidate{e.count + counted(s, e.term), s, e.term});
      }
    });
  }
  size_t len = vocab.len();
  for (size_t a : added) len += a;
  if (len > model.cap) {
    size_t total = 0;
    for (const auto& l : lists) total += l.size();
    const size_t drop = std::min(total, len - model.cap);
    // The `drop` first terms by (count, term) — each term is listed once, so they are one set
    // whatever the order of the lists: those below the count of the last one, then the first of
    // the terms at that count.
    std::vector<uint32_t> all_counts;
    all_counts.reserve(total);
    for (const auto& l : lists) {
      for (const Candidate& c : l) all_counts.push_back(c.count);
    }
    uint32_t edge = 0;
    if (drop > 0) {
      std::nth_element(all_counts.begin(), all_counts.begin() + (drop - 1), all_counts.end());
      edge = all_counts[drop - 1];
    }
    all_counts = {};
    std::array<std::vector<std::string_view>, kShardCount> victims;
    std::vector<Candidate> at_edge;
    size_t below = 0;
    if (drop > 0) {
      for (const auto& l : lists) {
        for (const Candidate& c : l) {
          if (c.count < edge) {
            victims[c.shard].push_back(c.term);
            ++below;
          } else if (c.count == edge) {
            at_edge.push_back(c);
          }
        }
      }
    }
    const size_t need = drop - below;
    if (need < at_edge.size()) {
      std::nth_element(at_edge.begin(), at_edge.begin() + need, at_edge.end(), before);
    }
    for (size_t i = 0; i < need && i < at_edge.size(); ++i) {
      victims[at_edge[i].shard].push_back(at_edge[i].term);
    }
    at_edge = {};
    // The observation's terms among the victims are skipped; marked before the model lets go of
    // the terms (a victim's bytes may be the overlay's own key).
    std::array<bool, kShardCount> marked{};
    parallel::for_each(0, kShardCount, [&](size_t s) {
      for (std::string_view term : victims[s]) {
        if (const uint32_t i = counts_[s].find(term, TermCounts::tag_of(fnv1a64(term)));
            i != TermCounts::kNone) {
          counts_[s].skip(i);
          marked[s] = true;
        }
      }
    });
    for (bool m : marked) any_skipped_ = any_skipped_ || m;
    lists = {};
    model.drop_terms(victims);
  }
  // From here on the plan only tells the skipped terms: without any, it needs no table.
  parallel::for_each(0, kShardCount, [&](size_t s) {
    if (any_skipped_) {
      counts_[s].forget_counts();
    } else {
      counts_[s].clear();
    }
  });
}

}  // namespace korvane::embed
