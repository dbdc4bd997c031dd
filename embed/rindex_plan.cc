#include "embed/rindex_plan.h"

#include <algorithm>
#include <cstring>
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

// Counts below this are tallied in a table, larger ones listed.
constexpr uint32_t kDenseCounts = 64;

// The counts of one list of candidates: how many at each small count, and the large ones.
struct CountTally {
  std::array<uint32_t, kDenseCounts> dense{};
  std::vector<uint32_t> large;

  void add(uint32_t count) {
    if (count < kDenseCounts) {
      ++dense[count];
    } else {
      large.push_back(count);
    }
  }
  size_t size() const {
    size_t n = large.size();
    for (uint32_t d : dense) n += d;
    return n;
  }
  size_t below(uint32_t edge) const {
    size_t n = 0;
    for (uint32_t c = 0; c < std::min(edge, kDenseCounts); ++c) n += dense[c];
    for (uint32_t c : large) n += c < edge;
    return n;
  }
  size_t at(uint32_t edge) const {
    if (edge < kDenseCounts) return dense[edge];
    return size_t(std::count(large.begin(), large.end(), edge));
  }
};

// The count of the drop-th candidate in the order of counts (0 < drop <= the candidates): what
// an nth_element over every candidate's count would find there.
uint32_t edge_count(const std::vector<CountTally>& tallies, size_t drop) {
  size_t before = 0;  // candidates of the counts passed
  for (uint32_t c = 0; c < kDenseCounts; ++c) {
    size_t n = 0;
    for (const CountTally& t : tallies) n += t.dense[c];
    if (before + n >= drop) return c;
    before += n;
  }
  std::vector<uint32_t> large;
  for (const CountTally& t : tallies) large.insert(large.end(), t.large.begin(), t.large.end());
  const size_t k = drop - 1 - before;
  std::nth_element(large.begin(), large.begin() + ptrdiff_t(k), large.end());
  return large[k];
}

}  // namespace

size_t TermCounts::index_of(uint32_t tag) const {
  // Fibonacci hashing spreads the tag's bits over the table's index.
  const uint64_t mixed = uint64_t(tag) * 0x9E3779B97F4A7C15ull;
  return size_t(mixed >> 32) & (slots_.size() - 1);
}

void TermCounts::grow() {
  MappedArray<Slot> old = std::move(slots_);
  slots_.assign_zeroed(old.empty() ? 1024 : old.size() * 2);
  for (size_t i = 0; i < old.size(); ++i) {
    if (old[i].index != 0) place(old[i].index - 1, old[i].tag);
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
  bytes_.append(term.data(), term.size());
  ends_.push_back(uint32_t(bytes_.size()));
  counts_.push_back(1);
  place(uint32_t(ends_.size() - 1), tag);
}

void TermCounts::place(uint32_t index, uint32_t tag) {
  const size_t mask = slots_.size() - 1;
  size_t i = index_of(tag);
  while (slots_[i].index != 0) i = (i + 1) & mask;
  slots_[i] = Slot{index + 1, tag};
}

void TermCounts::keep_only(bool skipped) {
  const size_t total = size();
  // Each term's tag by its index, from the table about to go.
  MappedArray<uint32_t> tags;
  tags.assign_zeroed(total);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].index != 0) tags[slots_[i].index - 1] = slots_[i].tag;
  }
  slots_.release();
  counts_.release();
  // The terms kept move down in order: term n of them takes the place of the first n.
  uint32_t n = 0, from = 0, to = 0;
  for (uint32_t i = 0; i < total; ++i) {
    const uint32_t end = ends_[i];
    if (this->skipped(i) == skipped) {
      if (to != from) std::memmove(bytes_.data() + to, bytes_.data() + from, end - from);
      to += end - from;
      ends_[n] = to;
      tags[n] = tags[i];
      ++n;
    }
    from = end;
  }
  bytes_.shrink_to(to);
  ends_.shrink_to(n);
  skipped_.assign(skipped ? n : 0, true);
  skipped_.shrink_to_fit();
  if (n == 0) return;
  size_t slots = 1024;  // as grow() would size the table for n terms
  while (4 * size_t(n) > 3 * slots) slots *= 2;
  slots_.assign_zeroed(slots);
  for (uint32_t i = 0; i < n; ++i) place(i, tags[i]);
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
  return counts.find(term, TermCounts::tag_of(h)) == TermCounts::kNone;
}

void VocabPlan::note_observed(std::span<const std::string> texts) {
  observed_texts_ += texts.size();
  for (const std::string& t : texts) observed_bytes_ += t.size();
}

// The cap's list: every term the model shows at the observation's end, with its count then,
// walked in kShardCount + kBasePieces lists (one per shard of the overlay and of the counted
// terms, one per piece of the snapshot) that are visited in parallel, each in the same order at
// every walk. The list is walked again rather than held: on a full model it runs to the model's
// terms plus a large repository's new ones, near a million entries.
template <typename Each>
void VocabPlan::walk_candidates(const Vocab& vocab, const Each& each) const {
  auto counted = [&](size_t s, std::string_view term) -> uint32_t {
    const uint32_t i = counts_[s].find(term, TermCounts::tag_of(fnv1a64(term)));
    return i == TermCounts::kNone ? 0 : counts_[s].count(i);
  };
  parallel::for_each(0, kShardCount, [&](size_t s) {
    for (const auto& [term, e] : vocab.shards[s]) each(s, e.count + counted(s, term), term, false);
    // Counted terms not listed yet: new ones, and snapshot terms whose stored bytes the
    // snapshot's list leaves out (the observation would move them to the overlay, where the cap
    // sees them).
    const TermCounts& counts = counts_[s];
    for (uint32_t i = 0; i < counts.size(); ++i) {
      const std::string_view term = counts.term(i);
      if (vocab.shards[s].contains(term)) continue;
      std::optional<EntryView> now = vocab.get(term);
      if (now && utf8::is_valid(term)) continue;  // listed from the snapshot
      each(s, (now ? now->count : 0) + counts.count(i), term, !now);
    }
  });
  if (const Snapshot* base = vocab.base.get()) {
    const uint32_t n = base->n_entries();
    parallel::for_each(0, kBasePieces, [&](size_t p) {
      const uint32_t from = uint32_t(uint64_t(n) * p / kBasePieces);
      const uint32_t to = uint32_t(uint64_t(n) * (p + 1) / kBasePieces);
      for (uint32_t i = from; i < to; ++i) {
        SnapshotEntry e = base->entry(i);
        if (!e.term_ok) continue;
        const uint32_t s = shard_of(e.term);
        if (vocab.removed.contains(e.term) || vocab.shards[s].contains(e.term)) continue;
        each(kShardCount + p, e.count + counted(s, e.term), e.term, false);
      }
    });
  }
}

void VocabPlan::decide(Model& model) {
  decided_ = true;
  const Vocab& vocab = model.vocab;
  constexpr size_t kLists = kShardCount + kBasePieces;
  // First walk: how many candidates at each count, list by list, and the number of new terms.
  std::vector<CountTally> tallies(kLists);
  std::array<size_t, kShardCount> added{};
  walk_candidates(vocab, [&](size_t l, uint32_t count, std::string_view, bool is_new) {
    tallies[l].add(count);
    if (is_new) ++added[l];
  });
  size_t len = vocab.len();
  for (size_t a : added) len += a;
  if (len > model.cap) {
    size_t total = 0;
    for (const CountTally& t : tallies) total += t.size();
    const size_t drop = std::min(total, len - model.cap);
    // The `drop` first terms by (count, term) — each term is listed once, so they are one set
    // whatever the order of the lists: those below the count of the last one, then the first of
    // the terms at that count.
    uint32_t edge = 0;
    size_t n_below = 0;
    // Per list: the terms below the edge that the model holds, and those at the edge.
    std::vector<std::vector<std::string_view>> below(kLists), at(kLists);
    std::array<bool, kShardCount> marked{};
    if (drop > 0) {
      edge = edge_count(tallies, drop);
      for (size_t l = 0; l < kLists; ++l) {
        n_below += tallies[l].below(edge);
        at[l].reserve(tallies[l].at(edge));
      }
      tallies = {};
      // Second walk. A counted term below the edge in its shard's own list is marked skipped at
      // once (only that list's thread marks the shard), and one the model does not hold needs
      // nothing more: a large repository's new terms below the edge are most of the victims,
      // and none of them is listed.
      walk_candidates(vocab, [&](size_t l, uint32_t c, std::string_view term, bool is_new) {
        if (c < edge) {
          if (l < kShardCount) {
            TermCounts& counts = counts_[l];
            if (const uint32_t i = counts.find(term, TermCounts::tag_of(fnv1a64(term)));
                i != TermCounts::kNone) {
              counts.skip(i);
              marked[l] = true;
            }
            if (is_new) return;
          }
          below[l].push_back(term);
        } else if (c == edge) {
          at[l].push_back(term);
        }
      });
    }
    tallies = {};
    // The model's terms to drop, by shard; from marked_up_to[s] on, not marked yet.
    std::array<std::vector<std::string_view>, kShardCount> victims;
    std::array<size_t, kShardCount> marked_up_to{};
    for (size_t s = 0; s < kShardCount; ++s) {
      victims[s] = std::move(below[s]);
      marked_up_to[s] = victims[s].size();
    }
    for (size_t l = kShardCount; l < kLists; ++l) {
      for (std::string_view term : below[l]) victims[shard_of(term)].push_back(term);
      below[l] = {};
    }
    // At the edge count the terms go in the order of their bytes; each is listed once.
    const size_t need = drop - n_below;
    std::vector<std::string_view> at_edge;
    if (need > 0) {
      size_t n_at = 0;
      for (const auto& l : at) n_at += l.size();
      at_edge.reserve(n_at);
      for (auto& l : at) {
        at_edge.insert(at_edge.end(), l.begin(), l.end());
        l = {};
      }
      if (need < at_edge.size()) {
        std::nth_element(at_edge.begin(), at_edge.begin() + need, at_edge.end());
      }
      for (size_t i = 0; i < need && i < at_edge.size(); ++i) {
        victims[shard_of(at_edge[i])].push_back(at_edge[i]);
      }
    }
    at = {};
    at_edge = {};
    // The observation's terms among the other victims are skipped too; marked before the model
    // lets go of the terms (a victim's bytes may be the overlay's own key). A new term passed to
    // drop_terms changes nothing there.
    parallel::for_each(0, kShardCount, [&](size_t s) {
      for (size_t k = marked_up_to[s]; k < victims[s].size(); ++k) {
        const std::string_view term = victims[s][k];
        if (const uint32_t i = counts_[s].find(term, TermCounts::tag_of(fnv1a64(term)));
            i != TermCounts::kNone) {
          counts_[s].skip(i);
          marked[s] = true;
        }
      }
    });
    for (bool m : marked) any_skipped_ = any_skipped_ || m;
    model.drop_terms(victims);
  }
  // From here on the plan only tells the skipped terms: without any, it needs no table; else it
  // keeps the terms not skipped, which the model holds at the observation's end, so no more than
  // its cap, where a large repository skips several times that.
  parallel::for_each(0, kShardCount, [&](size_t s) {
    if (any_skipped_) {
      counts_[s].keep_only(false);
    } else {
      counts_[s].clear();
    }
  });
}

}  // namespace korvane::embed
