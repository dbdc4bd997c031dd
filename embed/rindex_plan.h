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

#include "embed/rindex_model.h"

namespace korvane::embed {

// The terms of one shard with a number each: their bytes end to end in one buffer and an
// open-addressing table of slots, a few large blocks however many terms (a node per term would
// scatter small blocks over the heap that outlive the plan as holes).
class TermCounts {
 public:
  struct Slot {
    uint64_t off = 0;
    uint32_t len = 0;
    uint32_t count = 0;  // 0: a free slot
    uint32_t tag = 0;    // bits of the term's hash
    bool skipped = false;
  };

  // The tag of a term whose FNV-1a 64 hash is `hash` (its low five bits are the shard).
  static uint32_t tag_of(uint64_t hash) { return uint32_t(hash >> 5); }

  // Adds one to the term's number (a new term starts at one).
  void add(std::string_view term, uint32_t tag);
  const Slot* find(std::string_view term, uint32_t tag) const;
  Slot* find(std::string_view term, uint32_t tag);
  std::string_view term(const Slot& slot) const {
    return std::string_view(bytes_).substr(slot.off, slot.len);
  }
  // The slots in use, in no particular order.
  template <typename Fn>
  void each(Fn fn) const {
    for (const Slot& s : slots_) {
      if (s.count != 0) fn(s);
    }
  }
  size_t size() const { return used_; }

 private:
  size_t index_of(uint32_t tag) const;
  void grow();

  std::string bytes_;
  std::vector<Slot> slots_;
  size_t used_ = 0;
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
  // Whether the observation leaves out this term (only once decided).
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
  // Per shard of the model: each term of the counted texts and the number of texts holding it.
  std::array<TermCounts, kShardCount> counts_;
  bool any_skipped_ = false;
  bool decided_ = false;
  uint64_t counted_texts_ = 0, counted_bytes_ = 0;
  uint64_t observed_texts_ = 0, observed_bytes_ = 0;
};

}  // namespace korvane::embed
