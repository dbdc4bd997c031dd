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

namespace {

// One thread's working room for its texts' updates, kept from text to text and batch to batch
// so that a text's lists take no fresh heap blocks; only the update handed on is allocated,
// at its exact size.
struct UpdateScratch {
  std::vector<Label> labels;
  std::unordered_map<std::string_view, uint32_t, StringHash, std::equal_to<>> index;
  std::vector<uint32_t> idx, at_start, at, by_term_start, by_term, fill;
  std::vector<std::string_view> distinct;
  std::vector<bool> learned;
  std::vector<Comp> comps;
  std::vector<uint32_t> starts;
};

}  // namespace

TextUpdate compute_update(std::string_view text, const VocabPlan* plan) {
  TextUpdate out;
  std::vector<RiToken> tokens = tokenize(text);
  if (tokens.empty()) return out;
  thread_local UpdateScratch s;
  std::vector<Label>& labels = s.labels;
  labels.resize(tokens.size());
  for (size_t k = 0; k < tokens.size(); ++k) labels[k] = label_cached(tokens[k].term);

  auto& index = s.index;
  index.clear();
  std::vector<uint32_t>& idx = s.idx;
  idx.resize(tokens.size());
  // The distinct terms in order of first occurrence, and whether each is learned.
  std::vector<std::string_view>& distinct = s.distinct;
  std::vector<bool>& learned = s.learned;
  distinct.clear();
  learned.clear();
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
  std::vector<uint32_t>&at_start = s.at_start, &at = s.at, &fill = s.fill;
  at_start.assign(size_t(npos) + 1, 0);
  at.resize(tokens.size());
  for (const RiToken& t : tokens) ++at_start[t.pos + 1];
  for (uint32_t p = 0; p < npos; ++p) at_start[p + 1] += at_start[p];
  fill.assign(at_start.begin(), at_start.end() - 1);
  for (size_t k = 0; k < tokens.size(); ++k) at[fill[tokens[k].pos]++] = uint32_t(k);

  // Each term's accumulator receives, in token order, the permuted labels of the neighbours of
  // its own tokens. Grouping the tokens by term keeps that order, and a dense buffer folds equal
  // dims as a stable sort followed by a running sum would: the first value, then each later one
  // added in list order (no value is zero, so starting from 0.0f changes no bit).
  const uint32_t nterms = uint32_t(distinct.size());
  std::vector<uint32_t>&by_term_start = s.by_term_start, &by_term = s.by_term;
  by_term_start.assign(size_t(nterms) + 1, 0);
  by_term.resize(tokens.size());
  for (uint32_t i : idx) ++by_term_start[i + 1];
  for (uint32_t t = 0; t < nterms; ++t) by_term_start[t + 1] += by_term_start[t];
  fill.assign(by_term_start.begin(), by_term_start.end() - 1);
  for (size_t k = 0; k < tokens.size(); ++k) by_term[fill[idx[k]]++] = uint32_t(k);
  thread_local std::vector<float> dense(kRiDim, 0.0f);
  // Dims touched for the current term, as a bitmap walked in ascending order.
  std::array<uint64_t, kRiDim / 64> bits{};
  const Permutations& perms = permutations();
  std::vector<Comp>& comps = s.comps;
  std::vector<uint32_t>& starts = s.starts;
  comps.clear();
  starts.assign(1, 0);
  size_t nlearned = 0;
  for (uint32_t term = 0; term < nterms; ++term) nlearned += learned[term];
  out.terms.reserve(nlearned);
  out.shards.reserve(nlearned);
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
        comps.push_back(Comp{dim, dense[dim]});
      }
      bits[wi] = 0;
    }
    starts.push_back(uint32_t(comps.size()));
    out.terms.emplace_back(distinct[term]);
    out.shards.push_back(uint16_t(shard_of(distinct[term])));
  }
  out.comps.assign(comps.begin(), comps.end());
  out.starts.assign(starts.begin(), starts.end());
  return out;
}

namespace {

// The term's entry in its shard map, added (from its snapshot entry unless removed, else empty)
// when the map lacks it.
Entry& entry_for(EntryMap& map, const TermSet& removed, const Snapshot* base, std::string_view term,
                 size_t& fresh) {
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
    it = map.emplace(TermKey(term), std::move(e)).first;
  }
  return it->second;
}

// The merge of an entry's list with an update, into `out`: by dim, the entry's component when
// its dim comes first, the update's (plus zero) when that one does, their sum when both have the
// dim; exact zeros are left out. Gives the number written.
size_t merge_lists(std::span<const Comp> a, std::span<const Comp> b, Comp* out) {
  const size_t ne = a.size(), nu = b.size();
  size_t i = 0, j = 0, n = 0;
  while (i < ne && j < nu) {
    const Comp x = a[i], y = b[j];
    const bool take_a = x.dim <= y.dim, take_b = y.dim <= x.dim;
    const float sum = x.value + y.value;
    const float alone = 0.0f + y.value;
    const float v = take_a ? (take_b ? sum : x.value) : alone;
    out[n] = Comp{take_a ? x.dim : y.dim, v};
    n += v != 0.0f;
    i += take_a;
    j += take_b;
  }
  for (; i < ne; ++i) {
    out[n] = a[i];
    n += a[i].value != 0.0f;
  }
  for (; j < nu; ++j) {
    const float v = 0.0f + b[j].value;
    out[n] = Comp{b[j].dim, v};
    n += v != 0.0f;
  }
  return n;
}

// merge_lists for two lists of ascending distinct dims (the lists observation makes), through a
// dense row of the dimensions: no step waits on the comparison before it. False, with nothing
// written, when a list is not of that form.
bool merge_dense(std::span<const Comp> a, std::span<const Comp> b, Comp* out, size_t& n) {
  thread_local std::array<float, kRiDim> dense;
  std::array<uint64_t, kRiDim / 64> bits{};
  uint32_t last = 0;
  bool ordered = true;
  for (size_t i = 0; i < a.size(); ++i) {
    const uint32_t d = a[i].dim;
    ordered &= (d > last || i == 0) && d < kRiDim;
    last = d;
  }
  for (size_t j = 0; j < b.size(); ++j) {
    const uint32_t d = b[j].dim;
    ordered &= (d > last || j == 0) && d < kRiDim;
    last = d;
  }
  if (!ordered) return false;
  for (const Comp& c : a) {
    dense[c.dim] = c.value;
    bits[c.dim >> 6] |= uint64_t(1) << (c.dim & 63);
  }
  for (const Comp& c : b) {
    uint64_t& word = bits[c.dim >> 6];
    const uint64_t bit = uint64_t(1) << (c.dim & 63);
    const float sum = dense[c.dim] + c.value;
    const float alone = 0.0f + c.value;
    dense[c.dim] = (word & bit) ? sum : alone;
    word |= bit;
  }
  size_t k = 0;
  for (size_t w = 0; w < bits.size(); ++w) {
    for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
      const uint32_t d = uint32_t(w * 64) + uint32_t(__builtin_ctzll(word));
      const float v = dense[d];
      out[k] = Comp{d, v};
      k += v != 0.0f;
    }
  }
  n = k;
  return true;
}

// The kMaxComps-th smallest rank key of list[0 .. n), n > kMaxComps: the largest magnitude
// bits are found a byte at a time (a count of the components per value of the next byte among
// those whose higher bits are settled), then the dim among the components of that magnitude.
uint64_t kept_rank_bound(const Comp* list, size_t n) {
  thread_local std::vector<uint32_t> mags, pool;
  mags.resize(n);
  pool.resize(n);
  for (size_t k = 0; k < n; ++k) mags[k] = abs_bits(list[k].value);
  // pool[0 .. m): the components whose magnitude begins with `prefix` (its bits above `shift`).
  size_t m = n;
  for (size_t k = 0; k < n; ++k) pool[k] = uint32_t(k);
  size_t need = kMaxComps;  // how many to keep among the pool, largest magnitudes first
  uint32_t prefix = 0;
  for (int shift : {23, 15, 7, 0}) {
    const uint32_t width = shift == 23 ? 8 : (shift == 0 ? 7 : 8);
    const uint32_t mask = (uint32_t(1) << width) - 1;
    std::array<uint32_t, 256> count{};
    for (size_t q = 0; q < m; ++q) ++count[(mags[pool[q]] >> shift) & mask];
    uint32_t bucket = mask;
    for (;; --bucket) {
      if (count[bucket] >= need) break;
      need -= count[bucket];
    }
    prefix = (prefix << width) | bucket;
    size_t kept = 0;
    for (size_t q = 0; q < m; ++q) {
      pool[kept] = pool[q];
      kept += ((mags[pool[q]] >> shift) & mask) == bucket;
    }
    m = kept;
  }
  // prefix is now the whole magnitude; pool holds its components, of which the `need` smallest
  // dims are kept.
  thread_local std::vector<uint32_t> dims;
  dims.resize(m);
  for (size_t q = 0; q < m; ++q) dims[q] = list[pool[q]].dim;
  std::nth_element(dims.begin(), dims.begin() + (need - 1), dims.end());
  return (uint64_t(0x7fffffffu - prefix) << 32) | dims[need - 1];
}

// Adds one update to the entry's list: merged by dim, exact zeros dropped, the kMaxComps largest
// magnitudes kept.
void merge_update(Entry& e, std::span<const Comp> update) {
  if (update.empty()) return;
  // Built in a per-thread buffer, then copied into the entry's list, which takes the room of a
  // full list from its first component: every list block is then of one size (the lists fill
  // up quickly), which the allocator reuses for the next one instead of leaving holes of every
  // size as the lists grow.
  thread_local std::vector<Comp> buffer;
  if (buffer.size() < e.comps.size() + update.size()) buffer.resize(e.comps.size() + update.size());
  Comp* out = buffer.data();
  size_t n = 0;
  if (!merge_dense(e.comps, update, out, n)) n = merge_lists(e.comps, update, out);
  if (n > kMaxComps) {
    // Keep the first kMaxComps by rank key (see rank_key), in dim order without re-sorting.
    const uint64_t last_kept = kept_rank_bound(out, n);
    size_t kept = 0;
    for (size_t k = 0; k < n && kept < kMaxComps; ++k) {
      out[kept] = out[k];
      kept += rank_key(out[k]) <= last_kept;
    }
    n = kept;
  }
  if (n > e.comps.capacity()) {
    CompList exact;
    exact.reserve(std::max(n, kMaxComps));
    exact.assign(out, out + n);
    e.comps.swap(exact);
  } else {
    e.comps.assign(out, out + n);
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
  std::array<std::vector<TermKey>, kShardCount> hidden;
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
  for (std::vector<TermKey>& h : hidden) {
    for (TermKey& term : h) vocab.removed.insert(std::move(term));
  }
}

}  // namespace korvane::embed
