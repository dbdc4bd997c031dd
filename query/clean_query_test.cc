/*
 * Checks clean_query against a table of queries: punctuation, stop words in any ASCII case,
 * letters and numerals outside ASCII, empty input and kept case.
 */
#include "query/clean_query.h"

#include <gtest/gtest.h>

namespace korvane::query {
namespace {

TEST(CleanQuery, Table) {
  struct Case {
    std::string_view name, text, want;
  };
  // Runs of separators leave empty pieces that are dropped, so "Engine::open()" gives "Engine
  // open".
  const Case cases[] = {
      {"punctuation and stop words", "How does the Engine::open() handle errors?",
       "Engine open handle errors"},
      {"only stop words", "the and of", ""},
      {"stop words after ASCII lower-casing", "THE Where parse", "parse"},
      // "Été" holds a capital outside ASCII: compared without lowering it, and kept.
      {"letters outside ASCII", "Été été café_au-lait", "Été été café au lait"},
      {"digits and Unicode numerals", "utf8 decode ½ v2", "utf8 decode ½ v2"},
      {"empty", "", ""},
      {"only punctuation", "::()->", ""},
      {"case kept", "HttpServer listen", "HttpServer listen"},
  };
  for (const Case& c : cases) {
    // All the cases share one EXPECT_EQ, so the trace names the failing case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_query(c.text), c.want);
  }
}

}  // namespace
}  // namespace korvane::query
