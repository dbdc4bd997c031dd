/*
 * Checks that dumped_json_size equals the length of dump_json's text for scalars, escapes,
 * non-ASCII and invalid UTF-8 strings, empty and nested containers, and one large array.
 */
#include "app/mcp/json_size.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::mcp {
namespace {

TEST(JsonSizeTest, IsTheSizeOfTheDumpedText) {
  Json big = Json::array();
  // Two thousand objects whose text lengths cycle from 0 to 96 make a reply-sized value, so a
  // small per-element miscount adds up.
  for (int i = 0; i < 2000; ++i) big.push_back({{"line", i}, {"text", std::string(i % 97, 'x')}});
  const Json cases[] = {
      nullptr,
      true,
      0,
      -12345678901234,
      18446744073709551615ull,
      0.1,
      1e300,
      json_f64(1.0 / 3.0),
      "",
      "plain",
      "quote \" backslash \\ controls \n\t\x01 and \x7f",
      "non-ASCII: \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
      std::string("invalid UTF-8: \xff\xfe and a cut sequence \xe2\x82"),
      Json::array(),
      Json::object(),
      {{"content", {{{"type", "text"}, {"text", "a\nb"}}}}, {"isError", false}},
      big,
  };
  for (const Json& value : cases) {
    const std::string text = dump_json(value);
    // Only the first 80 characters label a failure, which keeps the trace short for the large
    // array.
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_EQ(dumped_json_size(value), text.size());
  }
}

}  // namespace
}  // namespace korvane::mcp
