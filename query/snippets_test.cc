/*
 * Table-driven gtest cases pin down content_line and snippet_line. The first test covers picking
 * lines, stripping line ends, replacing invalid UTF-8 and line numbers past the end. The second
 * covers Unicode trimming and the 240/237 character cut. Each row runs under SCOPED_TRACE with its
 * name, so a failure names the case.
 */
#include "query/snippets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace korvane::query {
namespace {

TEST(ContentLine, PicksLinesAndDropsLineEnds) {
  struct Case {
    std::string_view name;
    std::string text;
    uint32_t n;
    std::string want;
  };
  // With "a\nb\nc" and UINT32_MAX, content_line runs out of line feeds on the third skip and
  // returns empty.
  const Case cases[] = {
      {"first line", "alpha\nbeta\ngamma", 1, "alpha"},
      {"line 0 reads as line 1", "alpha\nbeta", 0, "alpha"},
      {"middle line", "alpha\nbeta\ngamma", 2, "beta"},
      {"last line without line feed", "alpha\nbeta\ngamma", 3, "gamma"},
      {"beyond the end is empty", "alpha\nbeta\ngamma", 5, ""},
      {"after a final line feed is an empty line", "alpha\n", 2, ""},
      {"carriage return before line feed dropped", "a\r\nb\r\n", 1, "a"},
      {"only one carriage return dropped", "a\r\r\nb", 1, "a\r"},
      {"invalid UTF-8 replaced", "x\xff\xfey\n", 1, "x\xEF\xBF\xBD\xEF\xBF\xBDy"},
      {"empty text", "", 1, ""},
      // A line number near the top of the range must not wrap around to an early line.
      {"largest line number", "a\nb\nc", UINT32_MAX, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_line(c.text, c.n), c.want);
  }
}

TEST(SnippetLine, TrimsAndCutsByCharacters) {
  // s240 sits exactly at kSnippetMaxChars and stays whole; s241 is one over, so 237 characters
  // plus "..." remain.
  std::string s240(240, 'x');
  std::string s241(241, 'y');
  // 241 two-byte characters are 482 bytes; the expected cut keeps 237 characters, 474 bytes.
  std::string e241;  // 241 two-byte characters
  for (int i = 0; i < 241; ++i) e241 += "\xC3\xA9";
  struct Case {
    std::string_view name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"spaces and tabs trimmed", " \t  fn main() {}\t \n", "fn main() {}"},
      {"unicode white space trimmed", "\xE3\x80\x80x\xC2\xA0", "x"},
      {"exactly 240 kept", s240, s240},
      {"241 cut to 237 plus dots", s241, std::string(237, 'y') + "..."},
      {"trimmed before counting", "   " + s240 + "   ", s240},
      {"cut counts characters not bytes", e241,
       [] {
         std::string w;
         for (int i = 0; i < 237; ++i) w += "\xC3\xA9";
         return w + "...";
       }()},
      {"blank line", "   \n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(snippet_line(c.text, 1), c.want);
  }
}

}  // namespace
}  // namespace korvane::query
