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
#include <unordered_map>
#include <vector>

#include "embed/rindex_model.h"

namespace korvane::embed {

class VocabPlan {
 public:
  // Adds texts of the announced observation, in order (tokenized in parallel).
  void count(std::span<const std::string> texts);

  // Settles the plan against the model about to observe: the terms the cap at the end of the
  // observation drops, given the texts counted. Those of the model are removed from it now (they
  // are neither read nor changed by the observation); the others are kept to be skipped. The
  // counts are released.
  void decide(Model& model);

  bool decided() const { return decided_; }
  // Whether the observation leaves out this term (only once decided).
  bool skips(std::string_view term) const { return !skipped_.empty() && skipped_.contains(term); }

  // What was counted, and what has been observed since; an observation is the announced one when
  // both agree at its end.
  uint64_t counted_texts() const { return counted_texts_; }
  uint64_t counted_bytes() const { return counted_bytes_; }
  void note_observed(std::span<const std::string> texts);
  bool observed_as_counted() const {
    return observed_texts_ == counted_texts_ && observed_bytes_ == counted_bytes_;
  }

 private:
  using CountMap = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;
  // Per shard of the model: each term of the counted texts and the number of texts holding it.
  std::array<CountMap, kShardCount> counts_;
  TermSet skipped_;
  bool decided_ = false;
  uint64_t counted_texts_ = 0, counted_bytes_ = 0;
  uint64_t observed_texts_ = 0, observed_bytes_ = 0;
};

}  // namespace korvane::embed
