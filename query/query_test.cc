/*
 * Table tests of the query language: each case parses a text with `parse` or `parse_detailed` and
 * compares the literals, patterns, filters or refusal message with the expected values. The tests
 * cover how words, phrases, patterns and filter words are read, which texts are refused and with
 * what message, the filter test of documents including the exact repository scope, the split of
 * filter words from the rest of a text, and the exact spelling of mode and fusion names. The
 * helpers `lit` and `make` build expected values, and each loop wraps its case in SCOPED_TRACE so
 * a failure names the case.
 */
#include "query/query.h"

#include <gtest/gtest.h>

namespace korvane::query {
namespace {

// The arguments put ignore_case before phrase, the reverse of Literal's field order, so most cases
// pass only text and case; the brace list restores the field order.
Literal lit(std::string text, bool ignore_case, bool phrase = false) {
  return Literal{std::move(text), phrase, ignore_case};
}

// Sets only the fields Parse.Table compares; repo_exact stays empty, as `parse` never sets it.
Query make(std::vector<Literal> literals, std::vector<std::string> regexes = {},
           std::optional<std::string> repo = {}, std::optional<std::string> path = {},
           std::optional<Lang> lang = {}) {
  Query q;
  q.literals = std::move(literals);
  q.regexes = std::move(regexes);
  q.repo = std::move(repo);
  q.path = std::move(path);
  q.lang = lang;
  return q;
}

// The automatic case rule is per literal: in "Foo bar", "Foo" holds a capital and so is exact
// (ignore_case false), while "bar" ignores case; a case:yes or case:no anywhere in the text
// overrides this for every literal.
TEST(Parse, Table) {
  struct Case {
    std::string_view name;
    std::string_view text;
    Query want;
  };
  const Case cases[] = {
      {"automatic case per literal", "Foo bar", make({lit("Foo", false), lit("bar", true)})},
      {"case:no makes every literal insensitive", "case:no Foo", make({lit("Foo", true)})},
      {"case:yes anywhere makes every literal sensitive", "Foo case:yes bar",
       make({lit("Foo", false), lit("bar", false)})},
      {"last valid case word wins", "case:yes x case:no", make({lit("x", true)})},
      {"case:maybe leaves automatic", "case:maybe foo", make({lit("foo", true)})},
      {"case: alone is consumed", "case: foo", make({lit("foo", true)})},
      {"non-ASCII capitals do not count", "\xC3\x89t\xC3\xA9",
       make({lit("\xC3\x89t\xC3\xA9", true)})},
      {"phrase keeps inner spaces", "\"a  b\"", make({lit("a  b", true, true)})},
      {"empty phrase dropped", "\"\" x", make({lit("x", true)})},
      {"unterminated quote runs to the end", "x \"Open end",
       make({lit("x", true), lit("Open end", false, true)})},
      {"quotes and slashes inside a word", "foo\"bar a/b",
       make({lit("foo\"bar", true), lit("a/b", true)})},
      {"escaped slash in a regex", "/a\\/b/", make({}, {"a/b"})},
      {"other escapes stay", "/\\d+\\.x/", make({}, {"\\d+\\.x"})},
      {"doubled backslash then slash does not close", "/a\\\\/b/", make({}, {"a\\/b"})},
      {"lone slash is an empty pattern", "/", make({}, {""})},
      {"unterminated regex runs to the end", "/ab c", make({}, {"ab c"})},
      {"regex then word", "/x+/y", make({lit("y", true)}, {"x+"})},
      {"repo filter, last wins", "repo:a repo:b x", make({lit("x", true)}, {}, "b")},
      {"empty repo filter", "repo: x", make({lit("x", true)}, {}, "")},
      {"prefixes are lower case only", "Repo:x REPO:x",
       make({lit("Repo:x", false), lit("REPO:x", false)})},
      {"lang names case-insensitively", "lang:RS x",
       make({lit("x", true)}, {}, {}, {}, Lang::kRust)},
      {"unknown lang", "lang:cobol x", make({lit("x", true)}, {}, {}, {}, Lang::kUnknown)},
      {"path filter", "path:src/|tests x", make({lit("x", true)}, {}, {}, "src/|tests")},
      {"unicode white space separates",
       "a\xE3\x80\x80"
       "b\xC2\xA0"
       "c\tD",
       make({lit("a", true), lit("b", true), lit("c", true), lit("D", false)})},
      {"invalid UTF-8 stays in a word", "a\xff b", make({lit("a\xff", true), lit("b", true)})},
  };
  // Fields are compared one at a time rather than as a whole Query, so a failure points at the
  // part that differs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Query> got = parse(c.text);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->literals, c.want.literals);
    EXPECT_EQ(got->regexes, c.want.regexes);
    EXPECT_EQ(got->repo, c.want.repo);
    EXPECT_EQ(got->path, c.want.path);
    EXPECT_EQ(got->lang, c.want.lang);
  }
}

TEST(Parse, Errors) {
  // over_limit is 8193 bytes: a slash, 8191 'a' and a slash. Without its first byte it is 8192
  // bytes, exactly the limit, and parses as one word that ends in a slash.
  const std::string over_limit = "/" + std::string(kMaxQueryBytes - 1, 'a') + "/";
  // Ten MiB of '(' between slashes, 10485762 bytes. It must be refused by its length alone, before
  // any pattern compile is tried.
  const std::string huge_regex = "/" + std::string(10 << 20, '(') + "/";
  ASSERT_TRUE(parse(over_limit.substr(1)).ok());  // 8192 bytes: accepted
  EXPECT_TRUE(check_query_length(over_limit.substr(1)).ok());
  EXPECT_EQ(check_query_length(over_limit, "'pattern'").error().message(),
            "'pattern' too long: 8193 bytes (at most 8192)");
  struct Case {
    std::string_view name;
    std::string_view text;
    QueryError::Kind kind;
    std::string_view message;
  };
  // Filter words and case: switches are consumed without leaving a literal, so a text made only of
  // them is refused as empty, just like blank text.
  const Case cases[] = {
      {"empty", "", QueryError::Kind::kEmpty, "empty query"},
      {"white space only", " \t\n\xE3\x80\x80", QueryError::Kind::kEmpty, "empty query"},
      {"filters only", "repo:foo lang:rust", QueryError::Kind::kEmpty, "empty query"},
      {"empty phrase only", "\"\"", QueryError::Kind::kEmpty, "empty query"},
      {"switch only", "case:no", QueryError::Kind::kEmpty, "empty query"},
      {"bad regex", "foo /(/ bar", QueryError::Kind::kInvalidRegex,
       "invalid regex /(/ at byte 0: unclosed group"},
      {"first bad regex reported", "/[/ /(/", QueryError::Kind::kInvalidRegex,
       "invalid regex /[/ at byte 0: unclosed character class"},
      {"unescaped pattern reported", "/a\\/(/", QueryError::Kind::kInvalidRegex,
       "invalid regex /a/(/ at byte 2: unclosed group"},
      {"over the size limit", over_limit, QueryError::Kind::kTooLong,
       "query too long: 8193 bytes (at most 8192)"},
      {"a huge pattern refused before it is read", huge_regex, QueryError::Kind::kTooLong,
       "query too long: 10485762 bytes (at most 8192)"},
  };
  // Both entry points are checked: parse_detailed for the kind and message, and parse for the same
  // message as an Error of kind kInvalidInput.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseOutcome o = parse_detailed(c.text);
    ASSERT_FALSE(o.query.has_value());
    EXPECT_EQ(o.error.kind, c.kind);
    EXPECT_EQ(o.error.message(), c.message);
    Result<Query> r = parse(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidInput);
  }
}

// Invalid patterns are refused with the place and the reason; long ones are quoted in part,
// around the offending place, never more than 200 bytes of them.
TEST(Parse, InvalidRegexMessages) {
  // Each long pattern is 301 bytes: 300 letters and one '('. The quote keeps 200 bytes around the
  // fault, with "..." on the cut side; for the fault at byte 300 that is "..." followed by 199 'a'
  // and the '('.
  const std::string long_tail = "/" + std::string(300, 'a') + "(/";
  const std::string long_head = "/(" + std::string(300, 'b') + "/";
  // 150 two-byte characters and a '[' make 301 bytes. A 200-byte window ending at the '[' would
  // begin inside a character, so the quote holds 99 characters (198 bytes) and the '[', 199 bytes
  // in all.
  std::string multibyte = "/";
  for (int i = 0; i < 150; ++i) multibyte += "\xC3\xA9";  // 300 bytes of é
  multibyte += "[/";
  struct Case {
    std::string_view name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"unclosed group", "/(abc/", "invalid regex /(abc/ at byte 0: unclosed group"},
      {"repetition of nothing", "x /a|*/",
       "invalid regex /a|*/ at byte 2: repetition operator missing expression"},
      {"bad escape", "/ab\\q/", "invalid regex /ab\\q/ at byte 2: unrecognized escape sequence"},
      {"unknown property", "/\\p{Klingon}x/",
       "invalid regex /\\p{Klingon}x/ at byte 0: Unicode property not found"},
      {"look-around", "/a(?=b)/",
       "invalid regex /a(?=b)/ at byte 1: look-around, including look-ahead and look-behind, "
       "is not supported"},
      {"control characters escaped", "/(\n/", "invalid regex /(\\n/ at byte 0: unclosed group"},
      {"long pattern, fault at the end", long_tail,
       "invalid regex /..." + std::string(199, 'a') + "(/ (301 bytes) at byte 300: unclosed group"},
      {"long pattern, fault at the start", long_head,
       "invalid regex /(" + std::string(199, 'b') + ".../ (301 bytes) at byte 0: unclosed group"},
      {"cut on a character boundary", multibyte,
       "invalid regex /..." +
           [] {
             std::string s;
             for (int i = 0; i < 99; ++i) s += "\xC3\xA9";
             return s;
           }() +
           "[/ (301 bytes) at byte 300: unclosed character class"},
      {"too large", "/(?:a{1000}){1000}/",
       "invalid regex /(?:a{1000}){1000}/: Compiled regex exceeds size limit of 1048576 bytes."},
  };
  // Only the message is checked here; the kind and the Error form are covered by Parse.Errors.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseOutcome o = parse_detailed(c.text);
    ASSERT_FALSE(o.query.has_value());
    EXPECT_EQ(o.error.message(), c.message);
  }
}

// The repo column is the name the shard records for the document. The path filter splits on '|'
// and its alternatives ignore case; empty alternatives match nothing, so "path:" and "path:||"
// pass no document, while "repo:" is an empty substring and passes even an empty name.
TEST(FiltersPass, Table) {
  auto doc = [](std::string path, Lang lang) {
    DocMeta d;
    d.path = std::move(path);
    d.lang = lang;
    return d;
  };
  struct Case {
    std::string_view name;
    std::string_view query;
    std::string_view repo;
    DocMeta doc;
    bool want;
  };
  const Case cases[] = {
      {"no filters", "x", "any", doc("a.rs", Lang::kRust), true},
      {"repo substring any case", "repo:WEB x", "myWebApp", doc("a", Lang::kText), true},
      {"repo mismatch", "repo:api x", "web", doc("a", Lang::kText), false},
      {"empty repo passes", "repo: x", "", doc("a", Lang::kText), true},
      {"lang equal", "lang:rs x", "r", doc("a.rs", Lang::kRust), true},
      {"lang differs", "lang:go x", "r", doc("a.rs", Lang::kRust), false},
      {"unknown lang keeps unknown only", "lang:cobol x", "r", doc("a.cob", Lang::kUnknown), true},
      {"unknown lang drops known", "lang:cobol x", "r", doc("a.rs", Lang::kRust), false},
      {"path alternative", "path:src/|tests x", "r", doc("lib/TESTS/a.rs", Lang::kRust), true},
      {"path alternative any case", "path:SRC/ x", "r", doc("src/a.rs", Lang::kRust), true},
      {"path none", "path:src/|tests x", "r", doc("lib/a.rs", Lang::kRust), false},
      {"trailing bar ignored", "path:src| x", "r", doc("src/a.rs", Lang::kRust), true},
      {"empty path passes nothing", "path: x", "r", doc("src/a.rs", Lang::kRust), false},
      {"only bars passes nothing", "path:|| x", "r", doc("src/a.rs", Lang::kRust), false},
      {"all filters", "repo:w lang:rs path:src x", "web", doc("src/a.rs", Lang::kRust), true},
  };
  // Each query is parsed first, so the filters are read exactly as `parse` reads them from text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Query> q = parse(c.query);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(filters_pass_named(*q, c.repo, c.doc), c.want);
  }
}

// repo_exact is tested on top of the substring filter: "webapp" passes repo:web but fails the
// exact scope, and "Web" fails because the scope compares byte for byte, case included.
TEST(FiltersPass, ExactRepositoryScope) {
  Result<Query> q = parse("x repo:web");
  ASSERT_TRUE(q.ok());
  q->repo_exact = "web";
  DocMeta d;
  d.path = "a.rs";
  EXPECT_TRUE(filters_pass_named(*q, "web", d));
  EXPECT_FALSE(filters_pass_named(*q, "webapp", d));  // the substring filter alone would pass
  EXPECT_FALSE(filters_pass_named(*q, "Web", d));
}

// split_filter_words removes repo:, lang:, path: and case: words and keeps every other word in
// order, joined by one blank; a phrase loses its quotes and a pattern keeps its unescaped text, so
// /a\/b/ becomes a/b.
TEST(SplitFilterWords, Table) {
  struct Case {
    std::string_view name, text, rest;
    std::optional<std::string> repo;
    std::optional<Lang> lang;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"no filters", "where are uploads retried", "where are uploads retried", {}, {}, {}},
      {"filters anywhere, the last one wins", "repo:a upload lang:py repo:b path:src|lib retry",
       "upload retry", "b", Lang::kPython, "src|lib"},
      {"case: words go too", "case:no Foo", "Foo", {}, {}, {}},
      {"capitalised prefixes are words", "Repo:x REPO:y", "Repo:x REPO:y", {}, {}, {}},
      {"phrases and patterns keep their text",
       "\"retry upload\" /a\\/b/ repo:w",
       "retry upload a/b",
       "w",
       {},
       {}},
      {"only filters", "repo:web lang:rust", "", "web", Lang::kRust, {}},
  };
  // has_filters must agree with whichever of repo, lang and path the case expects to be set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextAndFilters t = split_filter_words(c.text);
    EXPECT_EQ(t.text, c.rest);
    EXPECT_EQ(t.filters.repo, c.repo);
    EXPECT_EQ(t.filters.lang, c.lang);
    EXPECT_EQ(t.filters.path, c.path);
    EXPECT_EQ(t.has_filters(), c.repo || c.lang || c.path);
  }
}

// Names are compared exactly, so a capital, a leading blank or the empty string is refused. "bm25"
// is refused too, because front ends compare against it before calling parse_search_mode, yet the
// message still lists it.
TEST(SearchModes, ParseExactly) {
  EXPECT_EQ(*parse_search_mode("lexical"), SearchMode::kLexical);
  EXPECT_EQ(*parse_search_mode("semantic"), SearchMode::kSemantic);
  EXPECT_EQ(*parse_search_mode("hybrid"), SearchMode::kHybrid);
  EXPECT_EQ(*parse_fusion_algo("rrf"), FusionAlgo::kRrf);
  EXPECT_EQ(*parse_fusion_algo("combmnz"), FusionAlgo::kCombMnz);
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  const Case modes[] = {
      {"Lexical", "invalid mode 'Lexical' (expected lexical|semantic|hybrid|bm25)"},
      {" lexical", "invalid mode ' lexical' (expected lexical|semantic|hybrid|bm25)"},
      {"bm25", "invalid mode 'bm25' (expected lexical|semantic|hybrid|bm25)"},
      {"", "invalid mode '' (expected lexical|semantic|hybrid|bm25)"},
  };
  for (const Case& c : modes) {
    SCOPED_TRACE(c.input);
    auto r = parse_search_mode(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto f = parse_fusion_algo("RRF");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "invalid fusion 'RRF' (expected rrf|combmnz)");
  // Each name function must round-trip through its parser, so a renamed mode or fusion cannot
  // drift from what the parser accepts.
  for (auto m : {SearchMode::kLexical, SearchMode::kSemantic, SearchMode::kHybrid}) {
    EXPECT_EQ(*parse_search_mode(search_mode_name(m)), m);
  }
  for (auto a : {FusionAlgo::kRrf, FusionAlgo::kCombMnz}) {
    EXPECT_EQ(*parse_fusion_algo(fusion_algo_name(a)), a);
  }
}

}  // namespace
}  // namespace korvane::query
