// Text embedding with the random-indexing model: a weighted sum over a text's tokens of each
// term's label and its unit-length context vector weighted by inverse document frequency, the
// first line counting 2.5 times; very frequent terms are left out.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "embed/rindex_model.h"

namespace korvane::embed {

// max(100, floor(2N/5)): terms seen in more texts than this are too common to carry meaning.
inline uint64_t frequency_threshold(uint64_t texts) {
  uint64_t t = texts * 2 / 5;
  return t > 100 ? t : 100;
}

// kRiDim floats of unit length, or all zeros. The caller holds the model's read lock.
std::vector<float> embed_text(const Model& model, std::string_view text);

}  // namespace korvane::embed
