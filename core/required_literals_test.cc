/*
 * Tests the required-literal analysis: a table of patterns with their expected sets, the 64-member
 * limit on concatenations, which nodes count as exact, linear work on deeply nested groups, and
 * that a large alternation keeps every branch. Some tests also compile the pattern and check that
 * a text it matches holds one of the literals.
 */
#include "core/required_literals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/verify.h"

namespace korvane::verify {
namespace {

using Lits = std::optional<std::vector<std::string>>;
using V = std::vector<std::string>;

// `count` doubled letters as an alternation group, starting at letter `from`: (aa|bb|...).
std::string group_of_words(char from, int count) {
  // With from 'a' and count 3 this builds (aa|bb|cc).
  std::string g = "(";
  for (int i = 0; i < count; ++i) {
    if (i) g += "|";
    g.push_back(char(from + i));
    g.push_back(char(from + i));
  }
  return g + ")";
}

TEST(RequiredLiterals, Table) {
  struct Case {
    std::string_view name;
    std::string pattern;
    Lits want;
  };
  // Expected sets are longest first, equal lengths in byte order. In (ab|cd){2}e the exact
  // two-member group is crossed with itself into four members and e is appended to each; in
  // foo(bar)?baz the optional group gives no set, so the walk stops at foo; in a[xy]{2}b the class
  // stops it after a; the pattern \(?i is rejected only for holding the text (?i.
  const Case cases[] = {
      {"stops at class repetition", "hello\\s+world", V{"hello"}},
      {"alternation in byte order", "foo|bar|qux", V{"bar", "foo", "qux"}},
      {"exact group continues", "abc(def|ghi)jkl", V{"abcdefjkl", "abcghijkl"}},
      {"anchors skipped", "^foo\\b", V{"foo"}},
      {"case-insensitive text", "(?i)foo", std::nullopt},
      {"escaped paren still counts", "\\(?i", std::nullopt},
      {"leading class", "[ab]cd", std::nullopt},
      {"leading optional", "x{0,3}abc", std::nullopt},
      {"plus not exact", "(ab)+c", V{"ab"}},
      {"empty branch", "foo|", std::nullopt},
      {"unparsable", "(foo", std::nullopt},
      {"lone caret", "^", std::nullopt},
      {"longest first", "ab|abcd|b", V{"abcd", "ab", "b"}},
      {"optional part stops", "foo(bar)?baz", V{"foo"}},
      {"single characters become a class", "a|b|c", std::nullopt},
      {"common prefix lifted", "foo\\d|foo\\w", V{"foo"}},
      {"unicode literal", "é+x", V{"é"}},
      {"bytes mode literal", "(?-u:\\xFF)abc",
       V{"\xFF"
         "abc"}},
      {"folded letters are classes", "(?mi)foo", std::nullopt},
      {"folded digits stay literals", "(?m-i)123", V{"123"}},
      {"look inside group", "a(^)b", V{"ab"}},
      // Sound where the original walk was not:
      {"all alternatives kept", "alpha|beta|gamma|delta|epsilon",
       V{"epsilon", "alpha", "delta", "gamma", "beta"}},
      {"fixed repetition written out", "ab{2}c", V{"abbc"}},
      {"fixed repetition of a group", "(ab|cd){2}e", V{"ababe", "abcde", "cdabe", "cdcde"}},
      {"fixed repetition of a class", "a[xy]{2}b", V{"a"}},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags any failure below with the case name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(required_literals(c.pattern), c.want);
  }
}

TEST(RequiredLiterals, ProductLimit) {
  // Two groups of 8 words give 64 combinations; a third group of 2 would make 128, so the walk
  // stops with the 64.
  std::string pattern = group_of_words('a', 8) + group_of_words('i', 8) + group_of_words('q', 2);
  auto parsed = parse_regex(pattern);
  ASSERT_TRUE(parsed.ok());
  // required_prefixes skips the final sort, so members stay in cross order with the first group in
  // the outer loop.
  auto set = required_prefixes(parsed->root);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->size(), 64u);
  // The first group's aa..hh run outer and the second's ii..pp inner, so the first member is aaii
  // and the last hhpp.
  EXPECT_EQ((*set)[0], "aaii");
  EXPECT_EQ(set->back(), "hhpp");
  // The stopped concatenation is not exact: inside a group followed by more text, that text is
  // not appended to the shortened prefixes.
  EXPECT_FALSE(is_exact(parsed->root));
  auto lits = required_literals("(" + pattern + ")zz");
  ASSERT_TRUE(lits.has_value());
  EXPECT_EQ(lits->size(), 64u);
  for (const auto& l : *lits) EXPECT_EQ(l.size(), 4u) << l;
  // The text matches once, and one of the shortened 4-byte literals must occur in it.
  auto re = compile_regex("(" + pattern + ")zz");
  ASSERT_TRUE(re.ok());
  const std::string text = "aaiiqqzz";
  EXPECT_EQ(re->find_all(text, 10).size(), 1u);
  bool covered = false;
  for (const auto& l : *lits) covered = covered || text.find(l) != std::string::npos;
  EXPECT_TRUE(covered);
}

TEST(RequiredLiterals, Exactness) {
  struct Case {
    std::string_view pattern;
    bool exact;
  };
  // a{2,3} is not exact because its count is not fixed, (ab){2} is because it is written out as
  // abab, and the empty pattern is exact.
  const Case cases[] = {
      {"abc", true},     {"^abc$", true}, {"a(bc|de)f", true},   {"a(b|c)d", false},
      {"[ab]", false},   {"a+", false},   {"a{3}", true},        {"(ab){2}", true},
      {"a{2,3}", false}, {"a\\d", false}, {"foo|ba[rz]", false}, {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto parsed = parse_regex(c.pattern);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(is_exact(parsed->root), c.exact);
  }
}

TEST(RequiredLiterals, NestedGroupsAreWalkedOnce) {
  // 120 nested groups, each a concatenation: a walk that recomputed exactness per level would
  // take exponential time.
  std::string p;
  for (int i = 0; i < 120; ++i) p += "(a";
  p += "b";
  for (int i = 0; i < 120; ++i) p += "c)";
  auto lits = required_literals(p);
  ASSERT_TRUE(lits.has_value());
  ASSERT_EQ(lits->size(), 1u);
  // 120 a's, one b and 120 c's: 120 + 1 + 120 = 241 bytes.
  EXPECT_EQ((*lits)[0].size(), 241u);
}

TEST(RequiredLiterals, LargeAlternationKeepsEveryWord) {
  std::string pattern;
  // Builds w0x|w1x|...|w4999x, whose words have 3 to 6 bytes.
  for (int i = 0; i < 5000; ++i) pattern += (i ? "|w" : "w") + std::to_string(i) + "x";
  auto lits = required_literals(pattern);
  ASSERT_TRUE(lits.has_value());
  EXPECT_EQ(lits->size(), 5000u);
  // The shortest members are the ten 3-byte words w0x to w9x in ascending byte order, so w9x comes
  // last.
  EXPECT_EQ(lits->back(), "w9x");
  auto re = compile_regex(pattern);
  ASSERT_TRUE(re.ok());
  // The match falls on the very last branch, w4999x, which the literal set also holds.
  EXPECT_EQ(re->find_all("a w4999x b", 10).size(), 1u);
}

}  // namespace
}  // namespace korvane::verify
