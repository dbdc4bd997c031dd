/*
 * Pins the outline text layout, the short kind name of every kind code and the JSON shape,
 * including empty item lists and a path that holds a line feed.
 */
#include "app/outline_render.h"

#include <gtest/gtest.h>

namespace korvane::app {
namespace {

using symbols::OutlineItem;

TEST(OutlineRenderTest, TextLayout) {
  const std::vector<OutlineItem> items = {
      {"Shape", "", 7, 12, SymbolKind::kClass},
      {"area", "Shape", 8, 9, SymbolKind::kMethod},
      {"inner", "a::b", 100000, 123456, SymbolKind::kFn},  // wider numbers are not cut
      {"odd", "a::", 3, 3, SymbolKind::kSection},          // two pieces, one of them empty
  };
  // The "inner" row keeps numbers wider than five columns whole and unpadded, and its scope "a::b"
  // indents it by four blanks.
  EXPECT_EQ(format_outline("app", "src/shape.py", items),
            "app:src/shape.py  (4 definitions)\n"
            "    7-12    class Shape\n"
            "    8-9       method area\n"
            "100000-123456     fn inner\n"
            "    3-3         section odd\n");
  EXPECT_EQ(format_outline("app", "empty.txt", {}), "app:empty.txt  (0 definitions)\n");
  // The line feed in the path is escaped, so the header stays one line and no fake "1-9 fn forged"
  // item line appears.
  EXPECT_EQ(format_outline("app", "a\n1-9 fn forged", {}),
            "app:a\\n1-9 fn forged  (0 definitions)\n");
}

TEST(OutlineRenderTest, KindNames) {
  const char* want[] = {"fn",    "struct", "class",  "enum", "trait",     "impl",   "mod",
                        "const", "type",   "method", "var",  "interface", "section"};
  // The result of symbol_kind_from_code is dereferenced, so every code from 0 to 12 must be known;
  // each one maps to the name at the same position in want.
  for (uint8_t code = 0; code <= 12; ++code) {
    EXPECT_EQ(symbol_kind_text(*symbol_kind_from_code(code)), want[code]);
  }
}

TEST(OutlineRenderTest, JsonShape) {
  const std::vector<OutlineItem> items = {{"area", "Shape", 8, 9, SymbolKind::kMethod},
                                          {"top", "", 1, 2, SymbolKind::kFn}};
  // Here the kind is the long name, "Method" or "Fn", unlike the "method" and "fn" of the text
  // report.
  EXPECT_EQ(dump_json(outline_to_json("app", "a.py", items)),
            R"({"items":[{"end_line":9,"kind":"Method","name":"area","scope":"Shape",)"
            R"("start_line":8},{"end_line":2,"kind":"Fn","name":"top","scope":"","start_line":1}],)"
            R"("path":"a.py","repo":"app"})");
  EXPECT_EQ(dump_json(outline_to_json("r", "p", {})), R"({"items":[],"path":"p","repo":"r"})");
}

}  // namespace
}  // namespace korvane::app
