/*
 * Finds, for each target term, up to kNeighbours vocabulary terms whose context vectors reach
 * kMinCosine. Parallel tasks scan every shard and each block of the base snapshot into separate
 * hit lists, which are then merged and sorted. The query helpers run alongside: query_single_terms
 * picks distinct one-word tokens, and expansion_candidates keeps those long enough, not stop words
 * and with a count in range. build_expanded then appends the neighbour lists stored under each
 * candidate.
 */
#include "embed/rindex_expand.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <unordered_set>

#include "core/parallel.h"
#include "embed/ri_labels.h"
#include "embed/ri_tokenizer.h"
#include "embed/rindex_embedding.h"

namespace korvane::embed {
namespace {

// dense and has let each candidate component be looked up by dim in constant time.
struct Target {
  std::span<const Comp> comps;
  float norm = 0.0f;
  std::string_view term;
  std::vector<float> dense;  // value at each dim the target holds
  std::vector<uint8_t> has;  // whether it holds the dim
};

using Hits = std::vector<std::vector<std::pair<float, std::string_view>>>;

// Scores one candidate against every target.
void score(std::string_view term, const EntryView& e, uint64_t thr,
           const std::vector<Target*>& targets, Hits& hits) {
  // Uses the same frequency cut as embedding, so frequent or empty candidates never become
  // neighbours.
  if (e.comps.empty() || e.count > thr) return;
  float ss = 0.0f;
  for (const Comp& c : e.comps) ss += c.value * c.value;
  if (ss == 0.0f) return;
  for (size_t t = 0; t < targets.size(); ++t) {
    const Target& tg = *targets[t];
    // A target never lists itself.
    if (tg.term == term) continue;
    // Candidate components ascend by dim: the products join in the order of a walk of both
    // sorted lists over their common dims.
    float dot = 0.0f;
    for (const Comp& c : e.comps) {
      if (c.dim < kRiDim && tg.has[c.dim]) dot += tg.dense[c.dim] * c.value;
    }
    // For example, target (1,1) against candidate (1,0) gives 1/(√2·1)≈0.7071.
    const float cos = dot / (tg.norm * std::sqrt(ss));
    if (cos >= kMinCosine) hits[t].emplace_back(cos, term);
  }
}

// Counts UTF-8 code points by skipping continuation bytes: the two bytes of "é" count once.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::vector<Neighbours> Model::nearest_many(std::span<const std::string> terms) const {
  std::vector<Neighbours> out(terms.size());
  std::vector<Target> all(terms.size());
  std::vector<Target*> targets;
  std::vector<size_t> target_index;
  for (size_t i = 0; i < terms.size(); ++i) {
    std::optional<EntryView> e = vocab.get(terms[i]);
    // Unknown or empty targets keep an empty list at their index in out.
    if (!e || e->comps.empty()) continue;
    float ss = 0.0f;
    for (const Comp& c : e->comps) ss += c.value * c.value;
    if (!(ss > 0.0f)) continue;
    Target& t = all[i];
    t.comps = e->comps;
    t.norm = std::sqrt(ss);
    t.term = terms[i];
    t.dense.assign(kRiDim, 0.0f);
    t.has.assign(kRiDim, 0);
    for (const Comp& c : e->comps) {
      // If a dim repeats, the first component for it wins.
      if (c.dim < kRiDim && !t.has[c.dim]) {
        t.dense[c.dim] = c.value;
        t.has[c.dim] = 1;
      }
    }
    // The pointers stay valid because all is never resized after this loop.
    targets.push_back(&t);
    target_index.push_back(i);
  }
  if (targets.empty()) return out;
  const uint64_t thr = frequency_threshold(texts);
  const Snapshot* base = vocab.base.get();
  // Rounds up: 20000 entries in blocks of 8192 make 3 blocks.
  const size_t blocks = base ? (size_t(base->n_entries()) + kScanBlock - 1) / kScanBlock : 0;
  const size_t tasks = kShardCount + blocks;
  // Each task writes only its own slot, so tasks share no output.
  std::vector<Hits> per_task(tasks);
  parallel::for_each(0, tasks, [&](size_t task) {
    Hits& hits = per_task[task];
    hits.resize(targets.size());
    if (task < kShardCount) {
      for (const auto& [term, e] : vocab.shards[task]) {
        score(term, EntryView{e.count, e.comps}, thr, targets, hits);
      }
      return;
    }
    const uint32_t lo = uint32_t(task - kShardCount) * kScanBlock;
    const uint32_t hi = std::min<uint32_t>(base->n_entries(), lo + kScanBlock);
    for (uint32_t i = lo; i < hi; ++i) {
      SnapshotEntry e = base->entry(i);
      // Entries with a bad term are skipped. So are removed entries and those a shard also holds,
      // since the shard tasks score the shard copy.
      if (!e.term_ok || vocab.removed.contains(e.term) ||
          vocab.shards[shard_of(e.term)].contains(e.term)) {
        continue;
      }
      score(e.term, EntryView{e.count, e.comps}, thr, targets, hits);
    }
  });
  for (size_t t = 0; t < targets.size(); ++t) {
    std::vector<std::pair<float, std::string_view>> pairs;
    for (const Hits& h : per_task) pairs.insert(pairs.end(), h[t].begin(), h[t].end());
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
      // strong_order keeps the sort well-defined even for NaN. Ties go by term ascending, so "aaa"
      // comes before "bbb".
      auto o = std::strong_order(b.first, a.first);  // cosine descending, IEEE total order
      if (o != 0) return o < 0;
      return a.second < b.second;
    });
    Neighbours& n = out[target_index[t]];
    for (size_t k = 0; k < pairs.size() && k < kNeighbours; ++k) {
      // Each neighbour is copied into its own string.
      n.emplace_back(std::string(pairs[k].second), pairs[k].first);
    }
  }
  return out;
}

std::vector<std::string> query_single_terms(std::string_view query) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (RiToken& t : tokenize(query)) {
    // Tokens holding a space are multi-word and are left out.
    if (t.term.find(' ') != std::string::npos) continue;
    if (seen.insert(t.term).second) out.push_back(std::move(t.term));
  }
  return out;
}

std::vector<std::string> expansion_candidates(const Model& model,
                                              const std::vector<std::string>& terms) {
  const uint64_t thr = frequency_threshold(model.texts);
  std::vector<std::string> out;
  for (const std::string& t : terms) {
    if (char_count(t) < 3 || is_stopword(t)) continue;
    std::optional<EntryView> e = model.vocab.get(t);
    // Counts below 2 or above the threshold disqualify a term.
    if (!e || e->count < 2 || e->count > thr) continue;
    out.push_back(t);
  }
  return out;
}

std::string build_expanded(std::string_view query, const std::vector<std::string>& query_terms,
                           const std::vector<std::string>& candidates, const ExpandCache& lists) {
  std::string out(query);
  std::unordered_set<std::string_view> pieces;
  // Records each space-separated piece, so a neighbour such as "path name" adds both words.
  auto add_pieces = [&](std::string_view s) {
    size_t start = 0;
    for (;;) {
      size_t sp = s.find(' ', start);
      // With npos the substring runs to the end.
      pieces.insert(s.substr(start, sp == std::string_view::npos ? sp : sp - start));
      if (sp == std::string_view::npos) break;
      start = sp + 1;
    }
  };
  add_pieces(query);
  for (const std::string& c : candidates) {
    auto it = lists.find(c);
    if (it == lists.end()) continue;
    for (const auto& [neighbour, cos] : it->second) {
      if (std::find(query_terms.begin(), query_terms.end(), neighbour) != query_terms.end()) {
        continue;
      }
      // Pieces compare exactly, case included, so a neighbour that differs from the query only in
      // case is not blocked here.
      if (pieces.contains(neighbour)) continue;
      out += ' ';
      out += neighbour;
      // Recording pieces after appending stops a later repeat: "conn" listed under both "sock" and
      // "file" is added once.
      add_pieces(neighbour);
    }
  }
  return out;
}

}  // namespace korvane::embed
