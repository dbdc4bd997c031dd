// An observation announced ahead: its texts are counted first (in each term's count of texts),
// so that the vocabulary cap that ends the observation is known before it begins. The terms the
// cap will drop are then never learned and the model's terms that it drops go at once: the
// model never holds more than its cap, whatever the size of the observation, and ends as the
// observation without a plan leaves it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embed/mapped_array.h"
#include "embed/rindex_model.h"

namespace korvane::embed {

// The terms of one shard with a number each, numbered in the order they came: their bytes end
// to end in one array, their ends and numbers in two more, and an open-addressing table of
// 8-byte slots (the term's index and hash bits) at most three quarters full. Each array is a
// mapping of its own that grows in place: a large repository counts more than half a million
// terms, held through its whole observation, and arrays on the heap would hold up to twice their
// size while doubling and leave holes of that size when they go.
class TermCounts {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The tag of a term whose FNV-1a 64 hash is `hash` (its low five bits are the shard).
  static uint32_t tag_of(uint64_t hash) { return uint32_t(hash >> 5); }

  // Adds one to the term's number (a new term starts at one).
  void add(std::string_view term, uint32_t tag);
  // The term's index, or kNone.
  uint32_t find(std::string_view term, uint32_t tag) const;

  // Terms by index, i < size().
  std::string_view term(uint32_t i) const {
    const uint32_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_.data() + from, ends_[i] - from);
  }
  uint32_t count(uint32_t i) const { return counts_[i]; }
  bool skipped(uint32_t i) const { return i < skipped_.size() && skipped_[i]; }
  void skip(uint32_t i) {
    if (skipped_.size() < ends_.size()) skipped_.resize(ends_.size(), false);
    skipped_[i] = true;
  }
  size_t size() const { return ends_.size(); }
  // Keeps only the terms skipped (or only those not skipped), each as it was, in arrays of their
  // exact size, and lets go of the numbers (count() is then out of use; the terms are numbered
  // anew, in the order they came). The terms move down in place: the only room taken meanwhile
  // is four bytes a term.
  void keep_only(bool skipped);
  // Lets go of every term (the table is then empty).
  void clear() { *this = TermCounts(); }

 private:
  struct Slot {
    uint32_t index = 0;  // the term's index plus one; 0: a free slot
    uint32_t tag = 0;    // bits of the term's hash
  };

  size_t index_of(uint32_t tag) const;
  void grow();
  // Gives term `index` (known to be absent) a free slot, the table having room for it.
  void place(uint32_t index, uint32_t tag);

  MappedArray<char> bytes_;
  MappedArray<uint32_t> ends_;    // term i's bytes end at ends_[i]
  MappedArray<uint32_t> counts_;  // term i's number
  std::vector<bool> skipped_;     // term i is left out (none beyond its end)
  MappedArray<Slot> slots_;
};

class VocabPlan {
 public:
  // Adds texts of the announced observation, in order (tokenized in parallel).
  void count(std::span<const std::string> texts);

  // Settles the plan against the model about to observe: the terms the cap at the end of the
  // observation drops, given the texts counted. Those of the model are removed from it now (they
  // are neither read nor changed by the observation); the others are marked to be skipped.
  void decide(Model& model);

  bool decided() const { return decided_; }
  // Whether the observation leaves out this term (only once decided): any term of the counted
  // texts that the plan does not keep, and any term those texts did not hold (the observation
  // fails then anyway, not being the one counted).
  bool skips(std::string_view term) const;

  // What was counted, and what has been observed since; an observation is the announced one when
  // both agree at its end.
  uint64_t counted_texts() const { return counted_texts_; }
  uint64_t counted_bytes() const { return counted_bytes_; }
  void note_observed(std::span<const std::string> texts);
  bool observed_as_counted() const {
    return observed_texts_ == counted_texts_ && observed_bytes_ == counted_bytes_;
  }

 private:
  // Calls each(list, count, term, is_new) for every term of the cap's list (rindex_plan.cc).
  template <typename Each>
  void walk_candidates(const Vocab& vocab, const Each& each) const;

  // Per shard of the model: each term of the counted texts and the number of texts holding it.
  std::array<TermCounts, kShardCount> counts_;
  bool any_skipped_ = false;
  bool decided_ = false;
  uint64_t counted_texts_ = 0, counted_bytes_ = 0;
  uint64_t observed_texts_ = 0, observed_bytes_ = 0;
};

}  // namespace korvane::embed
