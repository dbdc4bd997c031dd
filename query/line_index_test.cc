#include "query/line_index.h"

#include "gtest/gtest.h"
#include "query/snippets.h"

namespace korvane::query {
namespace {

// The index answers exactly what counting line feeds from the start answers.
TEST(LineIndex, AgreesWithScanningFromTheStart) {
  const std::string_view texts[] = {
      "",
      "one line, no feed",
      "a\nb\n",
      "a\r\nb\r\n\r\n",
      "\n\n\n",
      "  padded  \n\xff\xfe bytes\nlast",
      "x\nyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
      "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
      "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\n",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    LineIndex lines(text);
    for (uint32_t n = 0; n < 8; ++n) {
      EXPECT_EQ(lines.line(n), content_line(text, n)) << n;
      EXPECT_EQ(lines.snippet(n), snippet_line(text, n)) << n;
    }
    // The largest line number lies past the end and yields an empty line.
    EXPECT_EQ(lines.line(UINT32_MAX), "");
  }
}

}  // namespace
}  // namespace korvane::query
