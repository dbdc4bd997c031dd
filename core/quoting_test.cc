/*
 * Tests the quoting functions against expected strings. The shell forms are also run through a
 * real shell, and each quoted word must come back byte for byte.
 */
#include "core/quoting.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace korvane {
namespace {

TEST(Quoting, DebugQuoteEscapesWhatADebugRenderingEscapes) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "\"\""},
      {"src/a b.rs", "\"src/a b.rs\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string_view("x\0y", 3), "\"x\\0y\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"caf\xC3\xA9 '", "\"caf\xC3\xA9 '\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

// The shell reads each quoted word back as exactly the bytes that went in.
TEST(Quoting, SingleQuoteSurvivesTheShell) {
  for (std::string_view word : {"", "plain", "it's", "''", "$(echo no) `x` \\ \"q\" *", "a\nb"}) {
    // Both forms are run, so shell_word's unquoted path for "plain" is checked by the shell as
    // well as its quoted path.
    for (const std::string& quoted : {single_quote(word), shell_word(word)}) {
      // printf %s prints its argument without adding a newline or reading backslashes in it. The
      // output therefore equals the word only when the shell unquoted it exactly.
      std::string cmd = "printf %s " + quoted;
      FILE* p = ::popen(cmd.c_str(), "r");
      ASSERT_NE(p, nullptr);
      std::string got;
      char buf[256];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) got.append(buf, n);
      // A non-zero status from pclose means the shell failed on the command, for example over an
      // unbalanced quote.
      EXPECT_EQ(::pclose(p), 0);
      EXPECT_EQ(got, word);
    }
  }
}

// Words no shell treats specially stay as they are; any other is quoted.
TEST(Quoting, ShellWordQuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"core", "core"},
      {"/home/u/.korvane", "/home/u/.korvane"},
      {"a-b_c.d:e@f%g+h=i,j", "a-b_c.d:e@f%g+h=i,j"},
      {"", "''"},
      {"my repo", "'my repo'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_word(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvane
