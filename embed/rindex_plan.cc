#include "embed/rindex_plan.h"

#include <algorithm>
#include <utility>

#include "core/parallel.h"
#include "core/utf8.h"
#include "embed/ri_tokenizer.h"

namespace korvane::embed {
namespace {

constexpr size_t kCountBatch = 1024;

// A text's distinct terms, each with its shard.
struct TextTerms {
  std::vector<std::string> terms;
  std::vector<uint8_t> shards;
};

TextTerms distinct_terms(std::string_view text) {
  TextTerms out;
  std::vector<RiToken> tokens = tokenize(text);
  std::unordered_map<std::string_view, bool, StringHash, std::equal_to<>> seen;
  seen.reserve(tokens.size());
  for (RiToken& t : tokens) {
    if (!seen.try_emplace(t.term, true).second) continue;
    out.shards.push_back(uint8_t(shard_of(t.term)));
    out.terms.push_back(t.term);
  }
  return out;
}

}  // namespace

void VocabPlan::count(std::span<const std::string> texts) {
  for (size_t start = 0; start < texts.size(); start += kCountBatch) {
    const size_t end = std::min(texts.size(), start + kCountBatch);
    std::vector<TextTerms> batch(end - start);
    parallel::for_each(start, end,
                       [&](size_t i) { batch[i - start] = distinct_terms(texts[i]); });
    std::array<std::vector<const std::string*>, kShardCount> lists;
    for (const TextTerms& t : batch) {
      for (size_t i = 0; i < t.terms.size(); ++i) lists[t.shards[i]].push_back(&t.terms[i]);
    }
    parallel::for_each(0, kShardCount, [&](size_t s) {
      CountMap& m = counts_[s];
      for (const std::string* term : lists[s]) {
        auto it = m.find(*term);
        if (it == m.end()) it = m.emplace(*term, 0).first;
        ++it->second;
      }
    });
    for (size_t i = start; i < end; ++i) counted_bytes_ += texts[i].size();
    counted_texts_ += end - start;
  }
}

void VocabPlan::note_observed(std::span<const std::string> texts) {
  observed_texts_ += texts.size();
  for (const std::string& t : texts) observed_bytes_ += t.size();
}

void VocabPlan::decide(Model& model) {
  decided_ = true;
  const Vocab& vocab = model.vocab;
  auto counted = [&](std::string_view term) -> uint32_t {
    const CountMap& m = counts_[shard_of(term)];
    auto it = m.find(term);
    return it == m.end() ? 0 : it->second;
  };
  // Every term the model shows at the observation's end, with its count then: the cap's list.
  std::vector<std::pair<uint32_t, std::string_view>> all;
  size_t len = vocab.len();
  for (const EntryMap& m : vocab.shards) {
    for (const auto& [term, e] : m) all.emplace_back(e.count + counted(term), term);
  }
  const Snapshot* base = vocab.base.get();
  if (base != nullptr) {
    for (uint32_t i = 0; i < base->n_entries(); ++i) {
      SnapshotEntry e = base->entry(i);
      if (!e.term_ok || vocab.removed.contains(e.term) ||
          vocab.shards[shard_of(e.term)].contains(e.term)) {
        continue;
      }
      all.emplace_back(e.count + counted(e.term), e.term);
    }
  }
  // Counted terms not listed yet: new ones, and snapshot terms whose stored bytes the list above
  // leaves out (the observation would move them to the overlay, where the cap sees them).
  for (size_t s = 0; s < kShardCount; ++s) {
    for (const auto& [term, n] : counts_[s]) {
      if (vocab.shards[s].contains(term)) continue;
      std::optional<EntryView> now = vocab.get(term);
      if (now && utf8::is_valid(term)) continue;  // listed from the snapshot
      if (!now) ++len;
      all.emplace_back((now ? now->count : 0) + n, term);
    }
  }
  if (len > model.cap) {
    std::stable_sort(all.begin(), all.end());
    const size_t drop = std::min(all.size(), len - model.cap);
    std::vector<std::string> victims;
    victims.reserve(drop);
    for (size_t i = 0; i < drop; ++i) victims.emplace_back(all[i].second);
    all = {};
    for (const std::string& term : victims) {
      if (counted(term) != 0) skipped_.insert(term);
    }
    model.drop_terms(victims);
  }
  for (CountMap& m : counts_) CountMap().swap(m);
}

}  // namespace korvane::embed
