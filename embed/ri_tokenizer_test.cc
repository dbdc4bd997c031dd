/*
 * Checks tokenize against rendered expectations for separators, camel-case, acronyms, digits,
 * Unicode case mapping and invalid UTF-8. It also checks that pairs cross word boundaries, and
 * that STOPWORDS has its size, is sorted and matches case-sensitively.
 */
#include "embed/ri_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::embed {
namespace {

// "term/weight/pos" for each token, joined by spaces; a pair's space shown as '+'.
std::string render(const std::vector<RiToken>& toks) {
  std::string out;
  for (const RiToken& t : toks) {
    if (!out.empty()) out += ' ';
    std::string term = t.term;
    for (char& c : term)
      if (c == ' ') c = '+';
    char w[16];
    // %g prints 1.0 as "1" and 0.5 as "0.5", the forms the expected strings use.
    snprintf(w, sizeof w, "%g", double(t.weight));
    out += term + "/" + w + "/" + std::to_string(t.pos);
  }
  return out;
}

TEST(RiTokenizer, Examples) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // In "IOError x2", "x2" keeps its 0.5 whole form even though both parts, "x" and "2", fail the
  // filter.
  const Case cases[] = {
      {"snake_case_name", "snake/1/0 case/1/1 name/1/2 snake+case/1/0 case+name/1/1"},
      {"parseXMLRequest2",
       "parsexmlrequest2/0.5/0 parse/1/1 xml/1/2 request/1/3 parsexmlrequest2+parse/1/0 "
       "parse+xml/1/1 xml+request/1/2"},
      {"IOError x2",
       "ioerror/0.5/0 io/1/1 error/1/2 x2/0.5/3 ioerror+io/1/0 io+error/1/1 error+x2/1/2"},
      {"", ""},
      {" .,;_-- ", ""},
      {"a", ""},
      {"2024", ""},
      {"a 2024 b", ""},
      {"ABC", "abc/1/0"},
      {"getX", "getx/0.5/0 get/1/1 getx+get/1/0"},
      {"b2", "b2/0.5/0"},
      {"hello", "hello/1/0"},
      {"a.b", ""},
      {"foo.bar", "foo/1/0 bar/1/1 foo+bar/1/0"},
      {"HTTPServer", "httpserver/0.5/0 http/1/1 server/1/2 httpserver+http/1/0 http+server/1/1"},
      {"v2Beta", "v2beta/0.5/0 beta/1/1 v2beta+beta/1/0"},
      {"Größe", "größe/1/0"},
      {"日本語", "日本語/1/0"},
      {"²³", "²³/1/0"},      // other numeric characters are not digits
      {"x²", "x²/1/0"},      // no digit rule between x and a superscript
      {"İ", "i̇/1/0"},        // lower-cases to two characters
      {"ΟΔΟΣ", "οδος/1/0"},  // final sigma
      {"fooΣbar", "fooσbar/0.5/0 foo/1/1 σbar/1/2 fooσbar+foo/1/0 foo+σbar/1/1"},
      {"Ⅻx", "ⅻx/1/0"},  // Nl counts as alphanumeric
      {"ab\xff"
       "cd",
       "ab/1/0 cd/1/1 ab+cd/1/0"},  // invalid UTF-8 separates
  };
  for (const Case& c : cases) {
    // Labels a failing comparison with its input text.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render(tokenize(c.text)), c.want);
  }
}

TEST(RiTokenizer, PairsFollowTheListAcrossWords) {
  // Four single terms (readfile/0, read/1, file/2, close/3) and three pairs, so t[6] pairs "file"
  // with "close" at file's position 2.
  auto t = tokenize("readFile close");
  ASSERT_EQ(t.size(), 7u);
  EXPECT_EQ(t[4].term, "readfile read");
  EXPECT_EQ(t[6].term, "file close");
  EXPECT_EQ(t[6].pos, 2u);
}

TEST(RiTokenizer, Stopwords) {
  EXPECT_EQ(STOPWORDS.size(), 49u);
  EXPECT_TRUE(std::is_sorted(STOPWORDS.begin(), STOPWORDS.end()));
  EXPECT_TRUE(is_stopword("the"));
  EXPECT_TRUE(is_stopword("you"));
  // No case folding happens in the lookup, so "The" is not found.
  EXPECT_FALSE(is_stopword("The"));
  EXPECT_FALSE(is_stopword("socket"));
}

}  // namespace
}  // namespace korvane::embed
