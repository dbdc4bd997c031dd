/*
 * Checks trigram extraction against brute-force references. extract must give distinct grams
 * ascending and grams_of must keep first-occurrence order. Both give nothing outside the length
 * window, and repeated calls must not depend on earlier ones.
 */
#include "core/grams.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvane::grams {
namespace {

// Turns grams back into their three bytes so that failures print readable text.
std::vector<std::string> as_text(const std::vector<Gram>& gs) {
  std::vector<std::string> out;
  for (Gram g : gs) out.push_back(gram_bytes(g));
  return out;
}

TEST(GramsTest, ExtractAndGramsOf) {
  using V = std::vector<std::string>;
  EXPECT_EQ(as_text(extract("abc")), V{"abc"});
  EXPECT_EQ(as_text(extract("aaaa")), V{"aaa"});
  EXPECT_EQ(as_text(extract("ab")), V{});
  EXPECT_EQ(as_text(extract("")), V{});
  // "cabcab" has the windows cab, abc, bca, cab. extract sorts the three distinct grams, while
  // grams_of keeps them in the order they first appear.
  EXPECT_EQ(as_text(extract("cabcab")), (V{"abc", "bca", "cab"}));
  EXPECT_EQ(as_text(grams_of("cabcab")), (V{"cab", "abc", "bca"}));
  EXPECT_EQ(as_text(grams_of("ab")), V{});
  EXPECT_EQ(as_text(extract("AbC")), V{"AbC"});
  // Grams are raw bytes: case, multi-byte UTF-8, NUL and 0xff bytes are all kept as they are.
  EXPECT_EQ(as_text(extract("\xC3\xA9!")), V{"\xC3\xA9!"});
  EXPECT_EQ(as_text(extract(std::string("\0\0\0\xff", 4))),
            (V{std::string(3, '\0'), std::string("\0\0\xff", 3)}));
}

TEST(GramsTest, GramsOfLongAndShortLiteralsAgree) {
  // Short literals and long ones take different paths; both keep first-occurrence order.
  std::string lit;
  for (int i = 0; i < 5000; ++i) lit += char('a' + (i * 7) % 26);
  // The lengths 5, 4096, 4097 and 5000 fall on both sides of the 4096 cut in grams_of. The
  // brute-force list built below gives the expected order.
  for (size_t n : {size_t(5), size_t(4096), size_t(4097), lit.size()}) {
    std::string_view v(lit.data(), std::min(n, lit.size()));
    std::vector<Gram> want;
    for (size_t i = 0; i + 3 <= v.size(); ++i)
      if (std::find(want.begin(), want.end(), gram_at(v, i)) == want.end())
        want.push_back(gram_at(v, i));
    EXPECT_EQ(grams_of(v), want) << n;
  }
}

TEST(GramsTest, LengthWindow) {
  std::string at_cap(kMaxLen, 'x');
  EXPECT_EQ(extract(at_cap).size(), 1u);
  EXPECT_EQ(grams_of(at_cap).size(), 1u);
  at_cap.push_back('x');
  EXPECT_TRUE(extract(at_cap).empty());
  EXPECT_TRUE(grams_of(at_cap).empty());
}

TEST(GramsTest, RepeatedCallsDoNotLeakState) {
  // The per-thread table must be clean between calls, also after a large input.
  std::string big;
  // Bits left set by the first call would make the second call drop grams, so the two results must
  // match.
  for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919);
  auto first = extract(big);
  EXPECT_EQ(extract(big), first);
  std::vector<Gram> want;
  for (size_t i = 0; i + 3 <= big.size(); ++i) want.push_back(gram_at(big, i));
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  EXPECT_EQ(first, want);
  EXPECT_EQ(as_text(extract("xyz")), std::vector<std::string>{"xyz"});
}

}  // namespace
}  // namespace korvane::grams
