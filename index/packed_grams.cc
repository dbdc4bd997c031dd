/*
 * Packs a document's grams into the string that for_each_packed_gram reads back. Sorting and
 * removing repeats happen only when the input is not already strictly ascending.
 */
#include "index/packed_grams.h"

#include <algorithm>

#include "types/codec.h"

namespace korvane::index {

std::string pack_grams(std::vector<Gram>&& grams) {
  if (!std::is_sorted(grams.begin(), grams.end()) ||
      std::adjacent_find(grams.begin(), grams.end()) != grams.end()) {
    std::sort(grams.begin(), grams.end());
    grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
  }
  std::string out;
  out.reserve(grams.size() * 2);
  Gram last = 0;
  for (Gram g : grams) {
    codec::write_varint(out, g - last);
    last = g;
  }
  // Swapping with an empty vector gives back the taken-over grams' memory now.
  std::vector<Gram>().swap(grams);
  out.shrink_to_fit();
  return out;
}

}  // namespace korvane::index
