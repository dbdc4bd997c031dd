#include "embed/rindex_observe.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "core/parallel.h"
#include "embed/ri_labels.h"
#include "embed/ri_tokenizer.h"
#include "embed/rindex_plan.h"

namespace korvane::embed {
namespace {

uint32_t abs_bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b & 0x7fffffffu;
}

// Smaller keys rank first: larger magnitude (as bit patterns, so NaN ranks above every
// number), then smaller dim.
uint64_t rank_key(const Comp& c) {
  return (uint64_t(0x7fffffffu - abs_bits(c.value)) << 32) | c.dim;
}

}  // namespace

TextUpdate compute_update(std::string_view text, const VocabPlan* plan) {
  TextUpdate out;
  std::vector<RiToken> tokens = tokenize(text);
  if (tokens.empty()) return out;
  std::vector<Label> labels(tokens.size());
  for (size_t k = 0; k < tokens.size(); ++k) labels[k] = label_cached(tokens[k].term);

  std::unordered_map<std::string_view, uint32_t, StringHash, std::equal_to<>> index;
  std::vector<uint32_t> idx(tokens.size());
  // The distinct terms in order of first occurrence, and whether each is learned.
  std::vector<std::string_view> distinct;
  std::vector<bool> learned;
  for (size_t k = 0; k < tokens.size(); ++k) {
    auto [it, added] = index.try_emplace(tokens[k].term, uint32_t(distinct.size()));
    if (added) {
      distinct.push_back(tokens[k].term);
      learned.push_back(plan == nullptr || !plan->skips(tokens[k].term));
    }
    idx[k] = it->second;
  }
  uint32_t npos = 0;
  for (const RiToken& t : tokens) npos = std::max(npos, t.pos + 1);
  // at[p]: the tokens at position p, in token order (a single term, then maybe a pair).
  std::vector<uint32_t> at_start(size_t(npos) + 1, 0), at(tokens.size());
  for (const RiToken& t : tokens) ++at_start[t.pos + 1];
  for (uint32_t p = 0; p < npos; ++p) at_start[p + 1] += at_start[p];
  {
    std::vector<uint32_t> fill(at_start.begin(), at_start.end() - 1);
    for (size_t k = 0; k < tokens.size(); ++k) at[fill[tokens[k].pos]++] = uint32_t(k);
  }

  // Each term's accumulator receives, in token order, the permuted labels of the neighbours of
  // its own tokens. Grouping the tokens by term keeps that order, and a dense buffer folds equal
  // dims as a stable sort followed by a running sum would: the first value, then each later one
  // added in list order (no value is zero, so starting from 0.0f changes no bit).
  const uint32_t nterms = uint32_t(distinct.size());
  std::vector<uint32_t> by_term_start(size_t(nterms) + 1, 0), by_term(tokens.size());
  for (uint32_t i : idx) ++by_term_start[i + 1];
  for (uint32_t t = 0; t < nterms; ++t) by_term_start[t + 1] += by_term_start[t];
  {
    std::vector<uint32_t> fill(by_term_start.begin(), by_term_start.end() - 1);
    for (size_t k = 0; k < tokens.size(); ++k) by_term[fill[idx[k]]++] = uint32_t(k);
  }
  thread_local std::vector<float> dense(kRiDim, 0.0f);
  // Dims touched for the current term, as a bitmap walked in ascending order.
  std::array<uint64_t, kRiDim / 64> bits{};
  const Permutations& perms = permutations();
  out.terms.reserve(nterms);
  out.shards.reserve(nterms);
  out.starts.reserve(size_t(nterms) + 1);
  for (uint32_t term = 0; term < nterms; ++term) {
    if (!learned[term]) continue;
    for (uint32_t q0 = by_term_start[term]; q0 < by_term_start[term + 1]; ++q0) {
      const int64_t pos = tokens[by_term[q0]].pos;
      for (int d = 1; d <= kWindow; ++d) {
        const float dw = 1.0f / (float(d) + 1.0f);
        for (int side : {-1, 1}) {
          int64_t p = pos + side * d;
          if (p < 0 || p >= int64_t(npos)) continue;
          const auto& perm = side < 0 ? perms.left : perms.right;
          for (uint32_t q = at_start[size_t(p)]; q < at_start[size_t(p) + 1]; ++q) {
            const uint32_t u = at[q];
            const float w = tokens[u].weight * dw;
            for (const LabelPair& lp : labels[u].pairs) {
              const uint32_t dim = perm[lp.dim];
              const float v = lp.sign * w;
              uint64_t& word = bits[dim >> 6];
              const uint64_t bit = uint64_t(1) << (dim & 63);
              if (!(word & bit)) {
                word |= bit;
                dense[dim] = v;
              } else {
                dense[dim] = dense[dim] + v;
              }
            }
          }
        }
      }
    }
    for (size_t wi = 0; wi < bits.size(); ++wi) {
      for (uint64_t word = bits[wi]; word != 0; word &= word - 1) {
        const uint32_t dim = uint32_t(wi * 64) + uint32_t(__builtin_ctzll(word));
        out.comps.push_back(Comp{dim, dense[dim]});
      }
      bits[wi] = 0;
    }
    out.starts.push_back(uint32_t(out.comps.size()));
    out.terms.emplace_back(distinct[term]);
    out.shards.push_back(uint16_t(shard_of(distinct[term])));
  }
  return out;
}

namespace {

// The term's entry in its shard map, added (from its snapshot entry unless removed, else empty)
// when the map lacks it.
Entry& entry_for(EntryMap& map, const TermSet& removed, const Snapshot* base,
                 std::string_view term, size_t& fresh) {
  auto it = map.find(term);
  if (it == map.end()) {
    Entry e;
    bool from_base = false;
    if (base != nullptr && !removed.contains(term)) {
      if (auto v = base->get(term)) {
        e.comps.assign(v->comps.begin(), v->comps.end());
        e.count = v->count;
        from_base = true;
      }
    }
    if (!from_base) ++fresh;
    it = map.emplace(std::string(term), std::move(e)).first;
  }
  return it->second;
}

// Adds one update to the entry's list: merged by dim, exact zeros dropped, the kMaxComps largest
// magnitudes kept.
void merge_update(Entry& e, std::span<const Comp> update) {
  if (update.empty()) return;
  // Built in a per-thread buffer, then copied into the entry's list, which takes the room of a
  // full list from its first component: every list block is then of one size (the lists fill
  // up quickly), which the allocator reuses for the next one instead of leaving holes of every
  // size as the lists grow.
  thread_local std::vector<Comp> merged;
  merged.clear();
  merged.reserve(e.comps.size() + update.size());
  size_t i = 0, j = 0;
  while (i < e.comps.size() || j < update.size()) {
    if (j == update.size() || (i < e.comps.size() && e.comps[i].dim < update[j].dim)) {
      merged.push_back(e.comps[i++]);
    } else if (i == e.comps.size() || update[j].dim < e.comps[i].dim) {
      merged.push_back(Comp{update[j].dim, 0.0f + update[j].value});
      ++j;
    } else {
      merged.push_back(Comp{e.comps[i].dim, e.comps[i].value + update[j].value});
      ++i, ++j;
    }
  }
  std::erase_if(merged, [](const Comp& c) { return c.value == 0.0f; });
  if (merged.size() > kMaxComps) {
    // Rank keys: larger magnitude (bit pattern) first, then smaller dim; keep the first
    // kMaxComps in dim order without re-sorting.
    thread_local std::vector<uint64_t> keys;
    keys.clear();
    for (const Comp& c : merged) keys.push_back(rank_key(c));
    std::nth_element(keys.begin(), keys.begin() + (kMaxComps - 1), keys.end());
    const uint64_t last_kept = keys[kMaxComps - 1];
    size_t kept = 0;
    for (const Comp& c : merged) {
      if (kept < kMaxComps && rank_key(c) <= last_kept) merged[kept++] = c;
    }
    merged.resize(kept);
  }
  if (merged.size() > e.comps.capacity()) {
    std::vector<Comp> exact;
    exact.reserve(std::max(merged.size(), kMaxComps));
    exact.assign(merged.begin(), merged.end());
    e.comps.swap(exact);
  } else {
    e.comps.assign(merged.begin(), merged.end());
  }
}

}  // namespace

void apply_term(EntryMap& map, const TermSet& removed, const Snapshot* base, std::string_view term,
                std::span<const Comp> update, size_t& fresh) {
  Entry& e = entry_for(map, removed, base, term, fresh);
  e.count += 1;
  merge_update(e, update);
}

void Model::apply_batch(std::vector<TextUpdate> updates) {
  struct Item {
    const std::string* term;
    std::span<const Comp> update;
  };
  std::array<std::vector<Item>, kShardCount> lists;
  for (const TextUpdate& u : updates) {
    for (size_t i = 0; i < u.terms.size(); ++i) {
      if (u.shards[i] >= kShardCount) std::abort();  // shard_of never gives one
      lists[u.shards[i]].push_back(Item{&u.terms[i], u.update(i)});
    }
  }
  const Snapshot* base = vocab.base.get();
  // The maps change only here, one task per shard: each item's entry is found or added, in text
  // order, and counted; the items are grouped by entry, each group in text order.
  struct Grouped {
    std::vector<Entry*> entries;
    std::vector<uint32_t> starts;  // group g's items are order[starts[g] .. starts[g + 1])
    std::vector<uint32_t> order;
  };
  std::array<Grouped, kShardCount> grouped;
  parallel::for_each(0, kShardCount, [&](size_t s) {
    const std::vector<Item>& items = lists[s];
    Grouped& g = grouped[s];
    std::unordered_map<const Entry*, uint32_t> group_of;
    group_of.reserve(items.size());
    std::vector<uint32_t> item_group(items.size());
    for (size_t k = 0; k < items.size(); ++k) {
      Entry& e = entry_for(vocab.shards[s], vocab.removed, base, *items[k].term, vocab.fresh[s]);
      e.count += 1;
      auto [it, added] = group_of.try_emplace(&e, uint32_t(g.entries.size()));
      if (added) g.entries.push_back(&e);
      item_group[k] = it->second;
    }
    g.starts.assign(g.entries.size() + 1, 0);
    for (uint32_t grp : item_group) ++g.starts[grp + 1];
    for (size_t k = 0; k < g.entries.size(); ++k) g.starts[k + 1] += g.starts[k];
    g.order.resize(items.size());
    std::vector<uint32_t> fill(g.starts.begin(), g.starts.end() - 1);
    for (size_t k = 0; k < items.size(); ++k) g.order[fill[item_group[k]]++] = uint32_t(k);
  });
  // Terms are independent of each other: the merges run over all the batch's entries at once (a
  // term in many texts no longer holds up the rest of its shard), each entry's in text order.
  std::array<size_t, kShardCount + 1> first{};
  for (size_t s = 0; s < kShardCount; ++s) first[s + 1] = first[s] + grouped[s].entries.size();
  parallel::for_ranges(0, first[kShardCount], 16, [&](size_t lo, size_t hi) {
    size_t s = size_t(std::upper_bound(first.begin(), first.end(), lo) - first.begin()) - 1;
    for (size_t t = lo; t < hi; ++t) {
      while (t >= first[s + 1]) ++s;
      const Grouped& g = grouped[s];
      const size_t k = t - first[s];
      for (uint32_t q = g.starts[k]; q < g.starts[k + 1]; ++q) {
        merge_update(*g.entries[k], lists[s][g.order[q]].update);
      }
    }
  });
}

void Model::enforce_cap() {
  const size_t len = vocab.len();
  if (len <= cap) return;
  struct Listed {
    uint32_t count;
    std::string_view term;
    uint32_t shard;
  };
  std::vector<Listed> all;
  all.reserve(len);
  for (uint32_t s = 0; s < kShardCount; ++s) {
    for (const auto& [term, e] : vocab.shards[s]) all.push_back(Listed{e.count, term, s});
  }
  if (const Snapshot* base = vocab.base.get()) {
    for (uint32_t i = 0; i < base->n_entries(); ++i) {
      SnapshotEntry e = base->entry(i);
      if (!e.term_ok) continue;
      const uint32_t s = shard_of(e.term);
      if (vocab.removed.contains(e.term) || vocab.shards[s].contains(e.term)) continue;
      all.push_back(Listed{e.count, e.term, s});
    }
  }
  // Each term is listed once: the first `drop` by (count, term) are one set in any order.
  const size_t drop = std::min(all.size(), len - cap);
  auto before = [](const Listed& a, const Listed& b) {
    return a.count != b.count ? a.count < b.count : a.term < b.term;
  };
  if (drop < all.size()) std::nth_element(all.begin(), all.begin() + drop, all.end(), before);
  std::array<std::vector<std::string_view>, kShardCount> victims;
  for (size_t i = 0; i < drop; ++i) victims[all[i].shard].push_back(all[i].term);
  all = {};
  drop_terms(victims);
}

void Model::drop_terms(const std::array<std::vector<std::string_view>, kShardCount>& terms) {
  // The snapshot's terms to hide, copied before the overlay lets go of a key they may view.
  std::array<std::vector<std::string>, kShardCount> hidden;
  const Snapshot* b = vocab.base.get();
  parallel::for_each(0, kShardCount, [&](size_t s) {
    for (std::string_view term : terms[s]) {
      if (b != nullptr && b->get(term)) hidden[s].emplace_back(term);
      if (auto it = vocab.shards[s].find(term); it != vocab.shards[s].end()) {
        if (vocab.hidden_in_base(term)) --vocab.fresh[s];
        vocab.shards[s].erase(it);
      }
    }
  });
  for (std::vector<std::string>& h : hidden) {
    for (std::string& term : h) vocab.removed.insert(std::move(term));
  }
}

}  // namespace korvane::embed
