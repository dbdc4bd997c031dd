// A document's distinct grams as a shard writer keeps them until the shard is written: ascending,
// each as the LEB128 varint of its difference from the one before (the first whole). Source text
// packs to about half the four bytes a gram takes in a vector, and a first index holds the grams
// of every document at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/records.h"

namespace korvane::index {

// Packs `grams` (taken over; any order, repeats allowed: they are sorted and made distinct first).
std::string pack_grams(std::vector<Gram>&& grams);

// Calls f(gram) for each gram of `packed` (as pack_grams wrote it), in ascending order.
template <class F>
void for_each_packed_gram(std::string_view packed, F&& f) {
  const auto* p = reinterpret_cast<const uint8_t*>(packed.data());
  const auto* end = p + packed.size();
  Gram g = 0;
  while (p < end) {
    uint32_t delta = *p & 0x7f;
    for (int shift = 7; *p++ & 0x80 && p < end; shift += 7) delta |= uint32_t(*p & 0x7f) << shift;
    g += delta;
    f(g);
  }
}

}  // namespace korvane::index
