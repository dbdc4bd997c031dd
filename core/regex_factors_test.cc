/*
 * Tests regex_factors in three ways. A table checks exact readable forms. Texts known to hold a
 * match check soundness. Patterns built to blow up check the literal budget. Since results are
 * compared through factors_text, the table also fixes literal order, parenthesising and the "*"
 * printed for kAll.
 */
#include "core/regex_factors.h"

#include <gtest/gtest.h>

#include <string>

#include "core/required_literals.h"
#include "core/verify.h"

namespace korvane::verify {
namespace {

std::string text_of(std::string_view pattern) {
  auto f = regex_factors(pattern);
  // A pattern that fails to parse shows as "(no parse)", so the table can state that outcome like
  // any other.
  return f ? factors_text(*f) : "(no parse)";
}

TEST(RegexFactors, Table) {
  struct Case {
    std::string_view name;
    std::string_view pattern;
    std::string_view want;
  };
  const Case cases[] = {
      {"literal after a repeated class", "\\w+_test\\.go", "\"_test.go\""},
      {"literal between classes", "[A-Z][a-z]+Error\\b", "\"Error\""},
      {"literal before a parenthesis", "[a-z_]+_handler\\(", "\"_handler(\""},
      {"repetition joins its neighbours", "xx+y", "\"xxy\""},
      {"fixed count", "x{2}y", "\"xxy\""},
      {"two pieces", "foo.*bar", "\"foo\" & \"bar\""},
      {"optional middle", "foo(bar)?baz", "\"foobarbaz\" | \"foobaz\""},
      {"nothing long enough", "ab.*cd", "*"},
      {"leading optional", "x{0,3}abc", "\"abc\""},
      {"alternation of words", "\\d+(?:alpha|beta)\\s", "\"alpha\" | \"beta\""},
      {"branch without a literal", "\\d+(?:alpha|\\w)\\s", "*"},
      {"star requires nothing", "(?:abc)*", "*"},
      {"plus keeps its body", "(?:abc)+", "\"abc\""},
      {"small class spelled out", "[ab]cd", "\"acd\" | \"bcd\""},
      {"case-insensitive", "(?i)ab1", "\"AB1\" | \"Ab1\" | \"aB1\" | \"ab1\""},
      {"Kelvin sign folds to k", "\\s(?i:ok)_x",
       "\"OK_x\" | \"Ok_x\" | \"O\xE2\x84\xAA_x\" | \"oK_x\" | \"ok_x\" | \"o\xE2\x84\xAA_x\""},
      {"large class", "[a-z]{5}", "*"},
      {"empty pattern", "", "*"},
      {"anchors are zero-width", "^abc$", "\"abc\""},
      {"does not parse", "(abc", "(no parse)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(c.pattern), c.want) << c.pattern;
  }
}

// Hand-picked texts: each holds a match, so the condition must hold for it.
TEST(RegexFactors, HoldsForMatchingTexts) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
  };
  const Case cases[] = {
      {"xx+y", "axxxxyb"},
      {"(?i)todo:", "// ToDo: later"},
      {"(?i)stra\\w+e", "STRASSE"},
      {"k(?i)k", "k\xE2\x84\xAA"},  // the Kelvin sign folds to k
      {"(ab|cd){2,}e", "xxcdabcde"},
      {"(?:a|b)(?:c|d)(?:e|f)(?:g|h)(?:i|j)(?:k|l)(?:m|n)", "bdfhjln"},
      {"[0-9]{3}-[0-9]{4}", "call 555-1234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Each text is first confirmed to hold a match with the compiled regex. A failing factors_hold
    // then points at unsound factors, not at a bad test case.
    auto re = compile_regex(c.pattern);
    ASSERT_TRUE(re.ok());
    ASSERT_FALSE(re->find_all(c.text, 1).empty());
    auto f = regex_factors(c.pattern);
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(factors_hold(*f, c.text)) << factors_text(*f);
  }
}

TEST(RegexFactors, BoundedOnLargePatterns) {
  // Thousands of branches, a long concatenation and deep cross products stay within the literal
  // budget and finish quickly.
  std::string alternation;
  // 5000 case-insensitive alternatives, far more than kMaxFactorLiterals.
  for (int i = 0; i < 5000; ++i) alternation += (i ? "|(?i)w" : "(?i)w") + std::to_string(i) + "x";
  std::string chain;
  // A 2000-step chain of literals joined by \d classes, giving many junctions.
  for (int i = 0; i < 2000; ++i) chain += "ab" + std::to_string(i % 10) + "\\d";
  std::string cross;
  // Forty three-way choices in a row, whose product of spellings is far too large to spell out.
  for (int i = 0; i < 40; ++i) cross += "(?:aa|bb|cc)";
  for (const std::string& p : {alternation, chain, cross}) {
    auto f = regex_factors(p);
    ASSERT_TRUE(f.has_value());
    size_t literals = 0;
    std::string text = factors_text(*f);
    // Each literal prints between two double quotes, so half the quote count is the number of
    // literals. This holds because none of these patterns' literals contain a quote.
    for (size_t pos = 0; (pos = text.find('"', pos)) != std::string::npos; pos += 1) ++literals;
    EXPECT_LE(literals / 2, kMaxFactorLiterals);
  }
}

}  // namespace
}  // namespace korvane::verify
