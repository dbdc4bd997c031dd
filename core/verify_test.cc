/*
 * Example tests of the verification API. Literal search is checked on fixed cases and against a
 * naive scan of random texts over a small alphabet. Then come offset conversion, the regex
 * dialect's matching and error messages, and the rule that puts a match spanning line ends on the
 * line of its text. Costly patterns must be refused, or compiled and searched within a time
 * allowance, over a 4 MiB text built once and shared. The rest covers the work budget, the nesting
 * limit, the parsed case-insensitive flag, and one compiled pattern shared across copies and
 * threads.
 */
#include "core/verify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/finishes_within.h"

namespace korvane::verify {
namespace {

using P = std::vector<Position>;

// Positions are (line, column) with columns in bytes; each case's name states the rule it checks.
TEST(FindLiteral, Cases) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string needle;
    bool ignore_case;
    size_t limit;
    P want;
  };
  // long_text holds a copy of the needle from offset 10 with one byte in another case, so only the
  // case-insensitive search finds it, at (1, 10).
  std::string long_text(40, 'x');
  std::string needle20 = "abcdefghijklmnopqrst";
  long_text.replace(10, 20, "abcdefghijklmnopqRst");  // differs in case at needle offset 17
  // In 'high bytes never fold', 0x84 and 0xA4 differ only in the 0x20 bit that separates ASCII
  // cases, yet bytes of 0x80 and above never fold, so nothing is found.
  const Case cases[] = {
      {"overlapping", "aaaa", "aa", false, 10, {{1, 0}, {1, 1}, {1, 2}}},
      {"limit keeps lowest", "aaaa", "aa", false, 2, {{1, 0}, {1, 1}}},
      {"ignore case", "xfOO", "Foo", true, 10, {{1, 1}}},
      {"exact case misses", "xfOO", "Foo", false, 10, {}},
      {"high bytes never fold", "\xC3\xA4", "\xC3\x84", true, 10, {}},
      {"high bytes exact", "a\xC3\x84", "\xC3\x84", true, 10, {{1, 1}}},
      {"long needle tail block", long_text, needle20, true, 10, {{1, 10}}},
      {"long needle exact", long_text, needle20, false, 10, {}},
      {"empty needle", "abc", "", false, 10, {}},
      {"needle longer than text", "ab", "abc", false, 10, {}},
      {"limit zero", "abc", "a", false, 0, {}},
      {"second line", "a\nb", "b", false, 10, {{2, 0}}},
      {"carriage return belongs to line", "a\r\nb", "b", false, 10, {{2, 0}}},
      {"column counts bytes", "\xC3\xA9x", "x", false, 10, {{1, 2}}},
      {"whole text", "abc", "abc", false, 10, {{1, 0}}},
      {"at end", "xxabc", "abc", true, 10, {{1, 2}}},
      {"rare byte in middle", "a_b a_b", "a_b", false, 10, {{1, 0}, {1, 4}}},
      {"ci overlapping", "AaAa", "aa", true, 10, {{1, 0}, {1, 1}, {1, 2}}},
      {"ci punctuation", "x::Y ::y", "::Y", true, 10, {{1, 1}, {1, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_literal(c.text, c.needle, c.ignore_case, c.limit), c.want);
  }
}

// Random texts and needles are compared with a byte-by-byte reference in both case modes, through
// the limit and the offset conversion.
TEST(FindLiteral, AgreesWithNaiveSearch) {
  // Texts and needles over a small alphabet so that occurrences are frequent.
  uint32_t seed = 12345;
  // A linear congruential step, each draw taken from bits 16 and up.
  auto rnd = [&](uint32_t n) {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) % n;
  };
  // '@' and '`' differ from each other only in the bit that tells the cases of a letter apart.
  const char alphabet[] = "aAbB\n\xC3@`";
  // The alphabet's eight characters include a line feed and a lone lead byte 0xC3, so texts hold
  // line breaks and invalid UTF-8.
  for (int iter = 0; iter < 3000; ++iter) {
    std::string text, needle;
    // Lengths past 64 + 32 + 16 starts cover the widest blocks, the narrower ones and the byte
    // loop; a limit no text reaches now and then compares every occurrence.
    size_t tl = rnd(iter % 2 == 0 ? 60 : 300), nl = 1 + rnd(iter % 3 == 0 ? 24 : 4);
    // A limit of 5 cuts most lists of a frequent needle; the reference is truncated the same way.
    const size_t limit = iter % 4 == 1 ? 1000 : 5;
    for (size_t i = 0; i < tl; ++i) text.push_back(alphabet[rnd(8)]);
    for (size_t i = 0; i < nl; ++i) needle.push_back(alphabet[rnd(8)]);
    for (bool ci : {false, true}) {
      std::vector<size_t> want;
      // Starts run only while the needle fits, so an empty text, or a needle longer than the text,
      // yields no offsets.
      for (size_t s = 0; s + nl <= tl; ++s) {
        bool eq = true;
        for (size_t k = 0; k < nl && eq; ++k) {
          char a = text[s + k], b = needle[k];
          // The reference folds only A to Z, so '@' must never match '`'.
          if (ci) {
            a = (a >= 'A' && a <= 'Z') ? char(a + 32) : a;
            b = (b >= 'A' && b <= 'Z') ? char(b + 32) : b;
          }
          eq = a == b;
        }
        if (eq) want.push_back(s);
      }
      if (want.size() > limit) want.resize(limit);
      // Comparing through offsets_to_line_cols also checks the line and column conversion on texts
      // with line feeds.
      ASSERT_EQ(find_literal(text, needle, ci, limit), offsets_to_line_cols(text, want))
          << "text=" << text << " needle=" << needle << " ci=" << ci;
    }
  }
}

// 99 already counts toward the limit of 3, so of the matches at 0, 2 and 5 only 0 and 2 are
// appended.
TEST(FindOffsetsCi, AppendsUpToLimit) {
  std::vector<size_t> offsets = {99};
  find_offsets_ci("abAB ab", "ab", 3, offsets);
  EXPECT_EQ(offsets, (std::vector<size_t>{99, 0, 2}));
  find_offsets_ci("ab", "abc", 10, offsets);  // needle longer than text: nothing
  EXPECT_EQ(offsets.size(), 3u);
}

TEST(OffsetsToLineCols, SortsAndKeepsDuplicates) {
  EXPECT_EQ(offsets_to_line_cols("ab\ncd\nef", {5, 1, 5}), (P{{1, 1}, {2, 2}, {2, 2}}));
  EXPECT_EQ(offsets_to_line_cols("ab\ncd", {}), P{});
  EXPECT_EQ(offsets_to_line_cols("ab\n", {3, 100}), (P{{2, 0}, {2, 0}}));  // clamped
  EXPECT_EQ(offsets_to_line_cols("\n\n\n", {0, 1, 2, 3}), (P{{1, 0}, {2, 0}, {3, 0}, {4, 0}}));
}

// Each row searches with a freshly compiled pattern, fixing the dialect's flags, Unicode classes,
// class set operations, boundaries and line-end rules.
TEST(FindRegex, Cases) {
  struct Case {
    std::string_view name;
    std::string pattern;
    std::string text;
    size_t limit;
    P want;
  };
  // Columns count bytes: in 'unicode case folding' the third word starts at 16 because the second
  // word holds the two-byte ß. The first word is not found, so ß does not fold to SS.
  const Case cases[] = {
      {"caret is multi-line", "^", "a\nb", 10, {{1, 0}, {2, 0}}},
      {"dollar is multi-line", "$", "a\nb", 10, {{1, 1}, {2, 1}}},
      {"empty matches", "a*", "bbb", 10, {{1, 0}, {1, 1}, {1, 2}, {1, 3}}},
      {"empty match after match skipped", "a*", "aab", 10, {{1, 0}, {1, 3}}},
      {"limit", "a", "aaaa", 2, {{1, 0}, {1, 1}}},
      {"non-overlapping", "aa", "aaaaa", 10, {{1, 0}, {1, 2}}},
      {"leftmost-first", "a|ab", "ab", 10, {{1, 0}}},
      {"lazy", "a+?", "aaa", 10, {{1, 0}, {1, 1}, {1, 2}}},
      {"case-insensitive flag", "(?i)hello", "HeLLo hello", 10, {{1, 0}, {1, 6}}},
      {"flag group scope", "a(?i:b)c", "aBc abC", 10, {{1, 0}}},
      {"flags mid-pattern", "a(?i)bc", "aBC", 10, {{1, 0}}},
      {"unicode case folding", "(?i)straße", "STRASSE Straße STRAẞE", 10, {{1, 8}, {1, 16}}},
      {"kelvin sign folds to k", "(?i)k", "\xE2\x84\xAA", 10, {{1, 0}}},
      {"unicode word class", "\\w+", "héllo wörld", 10, {{1, 0}, {1, 7}}},
      {"ascii word class", "(?-u:\\w)+", "héllo", 10, {{1, 0}, {1, 3}}},
      {"unicode digit", "\\d", "٣", 10, {{1, 0}}},
      {"unicode space",
       "\\s",
       "a\xE2\x80\x83"
       "b",
       10,
       {{1, 1}}},
      {"dot is one character", "^.$", "é", 10, {{1, 0}}},
      {"dot skips invalid bytes", ".", "\xFF", 10, {}},
      {"bytes mode dot", "(?-u:.)", "\xFF", 10, {{1, 0}}},
      {"bytes mode escape", "(?-u:\\xFF)", "a\xFF", 10, {{1, 1}}},
      {"unicode hex escape", "\\xFF", "\xC3\xBF", 10, {{1, 0}}},
      {"braced escapes", "\\x{263A}\\u263A\\U0000263A", "☺☺☺", 10, {{1, 0}}},
      {"script property", "\\p{Greek}+", "abc αβγ", 10, {{1, 4}}},
      {"long category name", "\\p{Uppercase_Letter}", "aÄ", 10, {{1, 1}}},
      {"negated property", "\\P{L}", "aÄ1", 10, {{1, 3}}},
      {"category value syntax", "\\p{gc=Nd}", "x٣", 10, {{1, 1}}},
      {"class intersection", "[\\p{L}&&\\p{Greek}]", "aβ", 10, {{1, 1}}},
      {"class difference", "[a-z--aeiou]+", "abc", 10, {{1, 1}}},
      {"class symmetric difference", "[a-c~~b-d]", "abcd", 10, {{1, 0}, {1, 3}}},
      {"nested class", "[a[0-9]]", "-5a", 10, {{1, 1}, {1, 2}}},
      {"posix class", "[[:digit:]]", "a1", 10, {{1, 1}}},
      {"negated class no newline skip", "[^a]", "a\n", 10, {{1, 1}}},
      {"named groups", "(?<y>\\d{4})-(?P<m>\\d{2})", "on 2024-05", 10, {{1, 3}}},
      {"verbose mode", "(?x) a b # comment\n c", "abc", 10, {{1, 0}}},
      {"dot-all", "(?s)a.b", "a\nb", 10, {{1, 0}}},
      {"dot without s", "a.b", "a\nb", 10, {}},
      {"multi-line off", "(?-m)^b", "a\nb", 10, {}},
      {"text anchors", "\\Ab|b\\z", "b\nb", 10, {{1, 0}, {2, 0}}},
      {"swap greed", "(?U)a+", "aa", 10, {{1, 0}, {1, 1}}},
      {"word boundary ascii text", "\\bfoo\\b", "foo foobar xfoo (foo)", 10, {{1, 0}, {1, 17}}},
      {"word boundary unicode text", "\\bfoo\\b", "éfoo foo", 10, {{1, 6}}},
      {"word boundary after accent", "\\bcafé\\b", "café bar", 10, {{1, 0}}},
      {"not word boundary", "\\Boo", "foo oo", 10, {{1, 1}}},
      {"not word boundary never inside a character", "\\B", "\xC3\xA9", 10, {}},
      {"not word boundary next to invalid bytes", "\\B", "\xFF", 10, {}},
      {"not word boundary between spaces", "\\B", " \xC3\xA9  ", 10, {{1, 0}, {1, 4}, {1, 5}}},
      {"half boundaries",
       "\\b{start-half}x|y\\b{end-half}",
       "\xC3\xA9x x\xFFx yz y",
       10,
       {{1, 4}, {1, 11}}},
      {"ascii word boundary", "(?-u:\\b)foo", "éfoo", 10, {{1, 2}}},
      {"word start and end", "\\<a\\>|\\b{start}b\\b{end}", "ba a b ab", 10, {{1, 3}, {1, 5}}},
      {"crlf anchors", "(?R)^b$", "a\r\nb\r\nc", 10, {{2, 0}}},
      {"crlf dot excludes cr", "(?R:a.)", "a\ra\nab", 10, {{2, 0}}},
      {"dot-all with crlf", "(?Rs:a.)", "a\r", 10, {{1, 0}}},
      {"lf anchor before crlf", "b$", "b\r\n", 10, {}},
      {"repetition counts", "a{2,3}", "aaaaaaa", 10, {{1, 0}, {1, 3}}},
      {"large repetition", "(?:a{20}){60}", std::string(1200, 'a'), 10, {{1, 0}}},
      {"empty alternation branch", "a|", "ba", 10, {{1, 0}, {1, 1}}},
      {"invalid utf8 text",
       "b",
       "\xFF\xFE"
       "b",
       10,
       {{1, 2}}},
      // Patterns starting with a literal are tried where the literal occurs; assertions at the
      // end of the tried window still see the bytes after it.
      {"leading literal, line end", "ab$", "ab\nabc ab", 10, {{1, 0}, {2, 4}}},
      {"leading literal, word boundary", "ab\\b", "abc ab", 10, {{1, 4}}},
      {"leading literal, text end", "(?-m)ab$", "ab ab", 10, {{1, 3}}},
      {"leading literal, unbounded", "ab.*z", "xab ab z", 10, {{1, 1}}},
      {"leading literal after assertion", "^\\bab", "ab\nxab\nab", 10, {{1, 0}, {3, 0}}},
      {"escaped punctuation", "\\.\\*\\-\\#\\&\\~", ".*-#&~", 10, {{1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = find_regex(c.text, c.pattern, c.limit);
    // A pattern that fails to compile fails the row with its error text.
    ASSERT_TRUE(got.has_value()) << compile_regex(c.pattern).error().to_string();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FindRegex, ExactAutomatonOnLongNonAsciiText) {
  // Unicode word boundaries on a text with non-ASCII bytes use the exact automaton, whose search
  // skips ahead to where the pattern without its word boundaries matches.
  std::string words = "\xC3\xA9 ";
  for (int i = 0; i < 1000; ++i) words += "abc ";
  words += "x\xC3\xA9";
  // The first match is the lone two-byte word at 0. The second, at 4003, follows the 3-byte prefix
  // and 1000 four-byte words: 'x' plus the two-byte character.
  EXPECT_EQ(find_regex(words, "\\b\\w*\xC3\xA9\\b", 10), (P{{1, 0}, {1, 4003}}));

  // Without word boundaries every 'a' here starts a match running to the line's end; the
  // skipping stops paying off and the automaton finishes alone, with the same answer.
  std::string line = "\xC3\xA9";
  for (int i = 0; i < 3000; ++i) line += "xa";
  line += "z az";
  // Every 'a' of the run follows 'x', a word byte, so \ba first holds at the 'a' of ' az': 2 +
  // 6000 + 2 = 6004.
  EXPECT_EQ(find_regex(line, "\\ba.*z", 10), (P{{1, 6004}}));
  // Without ' az' no 'a' has a boundary before it, so nothing matches.
  EXPECT_EQ(find_regex(line.substr(0, line.size() - 3), "\\ba.*z", 10), P{});
}

TEST(FindRegex, FrequentLeadingLiteral) {
  // Thousands of failed tries at the literal 'e' switch to one unanchored search; the matches
  // are the same either way.
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "ex";
  text += "e1 e2";
  // After 3000 copies of 'ex', 6000 is the first 'e' followed by a digit; 6003 is the 'e' after
  // 'e1 '.
  EXPECT_EQ(find_regex(text, "e\\d", 10), (P{{1, 6000}, {1, 6003}}));
  EXPECT_EQ(find_regex(text, "e\\d\\b", 10), (P{{1, 6000}, {1, 6003}}));
  // The first 6000 bytes hold only 'e' followed by 'x', so every try at the literal fails.
  EXPECT_EQ(find_regex(text.substr(0, 6000), "e\\d", 10), P{});
}

TEST(FindRegex, OnePatternManyThreads) {
  // One compiled pattern searched from several threads at once, on texts that take the RE2 path
  // and texts that take the exact automaton.
  auto re = compile_regex("\\bab\\w*");
  ASSERT_TRUE(re.ok());
  std::string ascii, accented = "\xC3\xA9 ";
  // Each copy of 'abc xab ' yields one match, 'abc': the 'ab' of 'xab' follows a word byte, so
  // each search finds 500.
  for (int i = 0; i < 500; ++i) {
    ascii += "abc xab ";
    accented += "abc xab ";
  }
  std::vector<std::thread> threads;
  // One counter per thread, so no element is written by two threads.
  std::vector<size_t> counts(8);
  for (size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) {
        // Odd threads search the text with non-ASCII bytes, even threads the ASCII one.
        counts[t] += re->find_all(t % 2 ? accented : ascii, 1000).size();
      }
    });
  }
  for (auto& th : threads) th.join();
  // 20 searches of 500 matches each.
  for (size_t c : counts) EXPECT_EQ(c, 20u * 500u);
}

// Messages keep the parser's layout: the pattern indented four spaces, a caret line under the
// offending span, then the error.
TEST(CompileRegex, Errors) {
  struct Case {
    std::string_view name;
    std::string pattern;
    std::string message;
  };
  const Case cases[] = {
      {"unclosed group", "(", "regex parse error:\n    (\n    ^\nerror: unclosed group"},
      {"unopened group", "a)", "regex parse error:\n    a)\n     ^\nerror: unopened group"},
      {"unclosed class", "[a",
       "regex parse error:\n    [a\n    ^\nerror: unclosed character class"},
      {"missing repetition", "*a",
       "regex parse error:\n    *a\n    ^\nerror: repetition operator missing expression"},
      {"bad escape", "a\\y",
       "regex parse error:\n    a\\y\n     ^^\nerror: unrecognized escape sequence"},
      {"backreference", "(a)\\1",
       "regex parse error:\n    (a)\\1\n       ^^\nerror: backreferences are not supported"},
      {"look-around", "(?=a)",
       "regex parse error:\n    (?=a)\n    ^^^\nerror: look-around, including look-ahead and "
       "look-behind, is not supported"},
      {"unknown property", "\\p{Nope}",
       "regex parse error:\n    \\p{Nope}\n    ^^^^^^^^\nerror: Unicode property not found"},
      {"bad range", "[z-a]",
       "regex parse error:\n    [z-a]\n     ^^^\nerror: invalid character class range, the start "
       "must be <= the end"},
      {"bad count", "a{3,2}",
       "regex parse error:\n    a{3,2}\n     ^^^^^\nerror: invalid repetition count range, the "
       "start must be <= the end"},
      {"unicode in bytes mode", "(?-u:é)",
       "regex parse error:\n    (?-u:é)\n         ^\nerror: Unicode not allowed here"},
      {"unknown flag", "(?z)", "regex parse error:\n    (?z)\n      ^\nerror: unrecognized flag"},
      {"duplicate name", "(?<a>x)(?<a>y)",
       "regex parse error:\n    (?<a>x)(?<a>y)\n              ^\nerror: duplicate capture group "
       "name"},
      {"size limit", "\\w{1000}{1000}", "Compiled regex exceeds size limit of 1048576 bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto re = compile_regex(c.pattern);
    ASSERT_FALSE(re.ok());
    EXPECT_EQ(re.error().message(), c.message);
  }
  // A pattern that does not compile gives an absent result; one that compiles but finds nothing
  // gives an empty list.
  EXPECT_FALSE(find_regex("", "(", 1).has_value());
  EXPECT_EQ(find_regex("", "a", 1), std::optional<P>(P{}));  // compiles, no match
}

// A match that runs over line ends is reported where its text is: on the line of its first byte
// that is not part of a line end, at that byte's column. Matches that are empty or made only of
// line ends stay where they start; an empty match after a final line feed is no hit.
TEST(FindRegex, ReportsTheLineOfTheMatchText) {
  struct Case {
    std::string_view name;
    std::string pattern;
    std::string text;
    P want;
  };
  const Case cases[] = {
      {"blank line before the match", "^\\s+@", "x = 1\n\n    @decorator\n", {{3, 0}}},
      {"several blank lines", "^\\s*cancel", "a\n\n\n\tcancel()\n", {{4, 0}}},
      {"crlf line ends", "^\\s*cancel", "a\r\n\r\n  cancel()\r\n", {{3, 0}}},
      {"blank with spaces stays on its line", "^\\s+@", "x\n  \n@d\n", {{2, 0}}},
      {"negated class over a line feed", "a[^x]b", "a\nb a-b", {{1, 0}, {2, 2}}},
      {"match starting with a line feed", "\\n\\s*end", "do\n  end\n", {{2, 0}}},
      {"column of the first text byte", "[\\s;]+go", "x;\n\t go", {{1, 1}}},
      {"only line ends keeps its start", "\\n+", "a\n\n\nb", {{1, 1}}},
      {"lone carriage return is text", "\\r\\s*x", "a\r\rx", {{1, 1}}},
      {"crlf only keeps its start", "(?:\\r\\n)+", "a\r\n\r\nb", {{1, 1}}},
      {"empty matches stay", "^", "a\n\nb", {{1, 0}, {2, 0}, {3, 0}}},
      {"empty line between lines", "^$", "a\n\nb\n", {{2, 0}}},
      {"no line after the final line feed", "^$", "a\nb\n", {}},
      {"one line and its line feed", "^$", "a\n", {}},
      {"empty second line and its line feed", "^$", "a\n\n", {{2, 0}}},
      {"text end without line feed", "$", "a\nb", {{1, 1}, {2, 1}}},
      {"text end after line feed", "$", "a\nb\n", {{1, 1}, {2, 1}}},
      {"empty text", "^", "", {{1, 0}}},
      {"only a line feed", "^", "\n", {{1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A limit above every case's count keeps all matches.
    auto got = find_regex(c.text, c.pattern, 256);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

// Some 4 MiB of code in short lines, and the same bytes as one line.
const std::string& code_text(bool one_line) {
  // Built on first use and kept for the whole run, so every costly-repetition case searches the
  // same bytes.
  static const std::string lines = [] {
    std::string t;
    // Repeats one code line holding a quoted two-byte character and a trailing comment until 4 MiB
    // is reached, so the last copy may pass it.
    while (t.size() < (4u << 20)) {
      t += "int foo_bar(int x) { return x * 2 + baz(\"h\xC3\xA9llo\"); }  // note\n";
    }
    return t;
  }();
  static const std::string line = [] {
    std::string t = lines;
    // Line feeds become spaces, so both texts have the same length.
    for (char& c : t) c = c == '\n' ? ' ' : c;
    return t;
  }();
  return one_line ? line : lines;
}

// Each pattern is either refused with the size-limit message or compiled and searched over both
// code texts; matches records whether any search found something.
TEST(CompileRegex, CostlyRepetitionsAreRefusedOrSearchedInBoundedTime) {
  struct Case {
    std::string_view pattern;
    bool refused;
    bool matches = false;  // somewhere in the two texts
  };
  const Case cases[] = {
      // Refused as estimated, before they are built.
      {"a{1000}{1000}", true},
      {"(\\w*){500}", true},
      // Refused as built.
      {"\\w{50}", true},
      {"(\\w*){60}", true},
      // Large programs within the bound: the lazy DFAs have room for their states. Only the
      // one-line text is long enough for (.+){1000} and (.*x){300}; no word is that long for
      // [a-z]\w{40}.
      {"(.*){1000}", false, true},
      {"(.+){1000}", false, true},
      {"((.*){10}){100}", false, true},
      {"(((.*)*)*){1000}", false, true},
      {"(?s:.*){1000}", false, true},
      {"(?-u:.*){1000}", false, true},
      {"(.*x){300}", false, true},
      {"(\\w*){45}", false, true},
      {"[a-z]\\w{40}", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Starts as an error because a Regex can only come from compile_regex; the lambda assigns the
    // real result.
    Result<Regex> re = Error::invalid_input("not compiled");
    finishes_within(std::chrono::seconds(60), "compiling", [&] { re = compile_regex(c.pattern); });
    if (c.refused) {
      ASSERT_FALSE(re.ok());
      EXPECT_EQ(re.error().message(), "Compiled regex exceeds size limit of 1048576 bytes.");
      continue;
    }
    ASSERT_TRUE(re.ok()) << re.error().message();
    size_t found = 0;
    finishes_within(std::chrono::seconds(120), "the search", [&] {
      // At most 256 matches per text are collected; only whether any was found is checked.
      for (bool one_line : {false, true}) found += re->find_all(code_text(one_line), 256).size();
    });
    EXPECT_EQ(found > 0, c.matches);
  }
}

TEST(FindRegex, StopsOnceTheWorkBudgetIsSpent) {
  auto re = compile_regex("a\\w*");
  ASSERT_TRUE(re.ok());
  // A zero allowance marks the budget spent at construction, before any clock is read.
  const WorkBudget spent(std::chrono::seconds(0));
  EXPECT_TRUE(spent.spent());
  // With a spent budget the search stops before its first match.
  EXPECT_TRUE(re->find_all("ab ac ad", 10, &spent).empty());
  EXPECT_EQ(find_regex_with("ab ac ad", *re, 10, &spent), P{});
  const WorkBudget ample(std::chrono::hours(1));
  EXPECT_FALSE(ample.spent());
  // An hour's budget does not run out, so all three words are found, at 0, 3 and 6.
  EXPECT_EQ(find_regex_with("ab ac ad", *re, 10, &ample), (P{{1, 0}, {1, 3}, {1, 6}}));
}

TEST(CompileRegex, NestingLimit) {
  // 250 nested groups is the deepest accepted; one more is refused with the nesting message.
  std::string ok_pattern = std::string(250, '(') + "a" + std::string(250, ')');
  EXPECT_TRUE(compile_regex(ok_pattern).ok());
  std::string deep = std::string(251, '(') + "a" + std::string(251, ')');
  auto re = compile_regex(deep);
  ASSERT_FALSE(re.ok());
  EXPECT_NE(
      re.error().message().find("exceed the maximum number of nested parentheses/brackets (250)"),
      std::string::npos);
  // Far deeper nesting fails the same way, without exhausting the stack.
  EXPECT_FALSE(compile_regex(std::string(100000, '(')).ok());
  EXPECT_FALSE(compile_regex(std::string(100000, '[')).ok());
}

// The flag comes from parsed flag groups. An escaped (?i) is literal text and one inside brackets
// is class members, so both are false, as is the turned-off (?-i).
TEST(CompileRegex, CaseInsensitiveFromParsedFlags) {
  struct Case {
    std::string_view pattern;
    bool want;
  };
  const Case cases[] = {
      {"(?i)abc", true},   {"(?mi)abc", true}, {"a(?i:b)c", true}, {"(?-i)abc", false},
      {"\\(?i\\)", false}, {"abc", false},     {"(?smix)a", true}, {"[(?i)]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(pattern_is_case_insensitive(c.pattern), c.want);
    auto re = compile_regex(c.pattern);
    ASSERT_TRUE(re.ok());
    EXPECT_EQ(re->case_insensitive(), c.want);
  }
  // A pattern that does not parse reports false.
  EXPECT_FALSE(pattern_is_case_insensitive("(?i"));
}

TEST(CompileRegex, SharedAcrossCopies) {
  auto re = compile_regex("b+");
  ASSERT_TRUE(re.ok());
  Regex copy = *re;
  EXPECT_EQ(copy.pattern(), "b+");
  // The copy keeps the pattern text and finds bb in abbc as the half-open range from 1 to 3.
  auto m = copy.find_all("abbc", 10);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].start, 1u);
  EXPECT_EQ(m[0].end, 3u);
}

}  // namespace
}  // namespace korvane::verify
