#include "embed/rindex_observe.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "embed/ri_labels.h"
#include "embed/ri_tokenizer.h"

namespace korvane::embed {
namespace {

uint32_t abs_bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b & 0x7fffffffu;
}

// Larger magnitude first (as bit patterns, so NaN ranks above every number), then smaller dim.
bool keep_before(const Comp& a, const Comp& b) {
  uint32_t x = abs_bits(a.value), y = abs_bits(b.value);
  if (x != y) return x > y;
  return a.dim < b.dim;
}

}  // namespace

TextUpdate compute_update(std::string_view text) {
  TextUpdate out;
  std::vector<RiToken> tokens = tokenize(text);
  if (tokens.empty()) return out;
  std::vector<Label> labels(tokens.size());
  for (size_t k = 0; k < tokens.size(); ++k) labels[k] = label_cached(tokens[k].term);

  std::unordered_map<std::string_view, uint32_t, StringHash, std::equal_to<>> index;
  std::vector<uint32_t> idx(tokens.size());
  for (size_t k = 0; k < tokens.size(); ++k) {
    auto [it, added] = index.try_emplace(tokens[k].term, uint32_t(out.terms.size()));
    if (added) out.terms.push_back(tokens[k].term);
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

  const Permutations& perms = permutations();
  std::vector<std::vector<Comp>> acc(out.terms.size());
  for (size_t k = 0; k < tokens.size(); ++k) {
    std::vector<Comp>& a = acc[idx[k]];
    const int64_t pos = tokens[k].pos;
    for (int d = 1; d <= kWindow; ++d) {
      const float dw = 1.0f / (float(d) + 1.0f);
      for (int side : {-1, 1}) {
        int64_t p = pos + side * d;
        if (p < 0 || p >= int64_t(npos)) continue;
        const auto& perm = side < 0 ? perms.left : perms.right;
        for (uint32_t q = at_start[size_t(p)]; q < at_start[size_t(p) + 1]; ++q) {
          const uint32_t u = at[q];
          const float w = tokens[u].weight * dw;
          for (const LabelPair& lp : labels[u].pairs) a.push_back(Comp{perm[lp.dim], lp.sign * w});
        }
      }
    }
  }
  out.updates.resize(out.terms.size());
  out.shards.resize(out.terms.size());
  for (size_t i = 0; i < out.terms.size(); ++i) {
    std::vector<Comp>& a = acc[i];
    std::stable_sort(a.begin(), a.end(),
                     [](const Comp& x, const Comp& y) { return x.dim < y.dim; });
    std::vector<Comp>& folded = out.updates[i];
    for (const Comp& c : a) {
      if (!folded.empty() && folded.back().dim == c.dim) {
        folded.back().value = folded.back().value + c.value;
      } else {
        folded.push_back(c);
      }
    }
    out.shards[i] = uint16_t(shard_of(out.terms[i]));
  }
  return out;
}

void apply_term(EntryMap& map, const TermSet& removed, const Snapshot* base, std::string_view term,
                const std::vector<Comp>& update, size_t& fresh) {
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
  Entry& e = it->second;
  e.count += 1;
  if (update.empty()) return;
  std::vector<Comp> merged;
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
    std::nth_element(merged.begin(), merged.begin() + kMaxComps, merged.end(), keep_before);
    merged.resize(kMaxComps);
    std::sort(merged.begin(), merged.end(),
              [](const Comp& x, const Comp& y) { return x.dim < y.dim; });
  }
  e.comps = std::move(merged);
}

void Model::apply_batch(std::vector<TextUpdate> updates) {
  struct Item {
    const std::string* term;
    const std::vector<Comp>* update;
  };
  std::array<std::vector<Item>, kShardCount> lists;
  for (const TextUpdate& u : updates) {
    for (size_t i = 0; i < u.terms.size(); ++i) {
      if (u.shards[i] >= kShardCount) std::abort();  // shard_of never gives one
      lists[u.shards[i]].push_back(Item{&u.terms[i], &u.updates[i]});
    }
  }
  const Snapshot* base = vocab.base.get();
  // One task per shard; each owns its map, and the outcome does not depend on the threads.
  tbb::parallel_for(size_t(0), kShardCount, [&](size_t s) {
    for (const Item& it : lists[s]) {
      apply_term(vocab.shards[s], vocab.removed, base, *it.term, *it.update, vocab.fresh[s]);
    }
  });
}

void Model::enforce_cap() {
  const size_t len = vocab.len();
  if (len <= cap) return;
  std::vector<std::pair<uint32_t, std::string_view>> all;
  all.reserve(len);
  for (const EntryMap& m : vocab.shards) {
    for (const auto& [term, e] : m) all.emplace_back(e.count, term);
  }
  if (const Snapshot* base = vocab.base.get()) {
    for (uint32_t i = 0; i < base->n_entries(); ++i) {
      SnapshotEntry e = base->entry(i);
      if (!e.term_ok || vocab.removed.contains(e.term) ||
          vocab.shards[shard_of(e.term)].contains(e.term)) {
        continue;
      }
      all.emplace_back(e.count, e.term);
    }
  }
  std::stable_sort(all.begin(), all.end());
  const size_t drop = std::min(all.size(), len - cap);
  // Copies: the views point into the maps being changed.
  std::vector<std::string> victims;
  victims.reserve(drop);
  for (size_t i = 0; i < drop; ++i) victims.emplace_back(all[i].second);
  all.clear();
  for (const std::string& term : victims) {
    const uint32_t s = shard_of(term);
    if (auto it = vocab.shards[s].find(term); it != vocab.shards[s].end()) {
      if (vocab.hidden_in_base(term)) --vocab.fresh[s];
      vocab.shards[s].erase(it);
    }
    if (vocab.base && vocab.base->get(term)) vocab.removed.insert(term);
  }
}

}  // namespace korvane::embed
