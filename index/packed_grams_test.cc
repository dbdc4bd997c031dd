/*
 * Checks that pack_grams and for_each_packed_gram round-trip to the distinct grams in ascending
 * order, and that repetitive source text packs to under half the bytes of its gram vector.
 */
#include "index/packed_grams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/grams.h"

namespace korvane::index {
namespace {

std::vector<Gram> unpack(std::string_view packed) {
  std::vector<Gram> out;
  for_each_packed_gram(packed, [&](Gram g) { out.push_back(g); });
  return out;
}

TEST(PackedGrams, GivesBackTheDistinctGramsInAscendingOrder) {
  struct Case {
    const char* name;
    std::vector<Gram> in;
    std::vector<Gram> out;
  };
  // The gaps 1, 200 and 20000 need one, two and three varint bytes, since each byte holds seven
  // bits: 127, then 16383.
  const Case cases[] = {
      {"none", {}, {}},
      {"the zero gram alone", {0}, {0}},
      {"the lowest and highest grams", {0, 0xffffff}, {0, 0xffffff}},
      {"one-byte, two-byte and three-byte gaps",
       {5, 6, 6 + 200, 6 + 200 + 20000},
       {5, 6, 206, 20206}},
      {"unsorted with repeats",
       {0x616263, 7, 0x616263, 7, 0xffffff, 1},
       {1, 7, 0x616263, 0xffffff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Gram> in = c.in;
    EXPECT_EQ(unpack(pack_grams(std::move(in))), c.out);
  }
}

TEST(PackedGrams, SourceTextPacksSmallerThanAVector) {
  std::string text;
  for (int i = 0; i < 400; ++i)
    text += "int f" + std::to_string(i) + "(struct node *n) { return n->next ? n->value : -1; }\n";
  std::vector<Gram> grams = grams::extract(text);
  const std::vector<Gram> want = grams;
  std::string packed = pack_grams(std::move(grams));
  EXPECT_EQ(unpack(packed), want);
  // The packed size must stay under half of four bytes per gram, plus eight bytes of slack.
  EXPECT_LT(packed.size(), want.size() * sizeof(Gram) / 2 + 8);
}

}  // namespace
}  // namespace korvane::index
