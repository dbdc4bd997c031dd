/*
 * Checks the regex parser from outside. Tests print the parsed tree in a compact text form and
 * compare it with expected prefixes, read flags and capture counts from the result, match error
 * messages by their fixed header and last line, and check the byte spans reported for syntax
 * errors. The expected strings are written in show's notation, so show has to stay in step with
 * the node kinds it prints.
 */
#include "core/regex_syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::verify {
namespace {

// A compact rendering of the tree: "abc" literals, [a-b] classes (byte classes as [b:...]),
// looks by name, rep{min,max}(...), cap(...), cat(...), alt(...).
std::string show(const Node& n) {
  // Printable ASCII other than space is shown as itself; everything else becomes \x with uppercase
  // hex and no padding. A tab is \x9 and a space is \x20, which is why the expected class for
  // \d|\s reads [\x9-\xD\x200-9...].
  auto hex = [](uint32_t c) {
    if (c >= 0x21 && c < 0x7F) return std::string(1, char(c));
    char buf[16];
    snprintf(buf, sizeof buf, "\\x%X", c);
    return std::string(buf);
  };
  std::string s;
  switch (n.kind) {
    case Node::Kind::kEmpty:
      return "empty";
    case Node::Kind::kLiteral:
      // Literal bytes below 0x80 are appended raw, spaces and control bytes included. Bytes from
      // 0x80 up are escaped one by one, so a two-byte UTF-8 character shows as two escapes.
      for (unsigned char c : n.literal) s += c >= 0x80 ? hex(c) : std::string(1, char(c));
      return "\"" + s + "\"";
    case Node::Kind::kClass:
      s = n.bytes_class ? "[b:" : "[";
      for (const auto& r : n.ranges) s += r.lo == r.hi ? hex(r.lo) : hex(r.lo) + "-" + hex(r.hi);
      return s + "]";
    case Node::Kind::kLook: {
      static const char* names[] = {"\\A",         "\\z",       "^",         "$",   "^crlf",
                                    "$crlf",       "\\b-ascii", "\\B-ascii", "\\b", "\\B",
                                    "<-ascii",     ">-ascii",   "<",         ">",   "<half-ascii",
                                    ">half-ascii", "<half",     ">half"};
      // The table is indexed by the numeric value of the look kind, so its order has to follow the
      // declaration order of that enumeration. A look added or moved there without updating this
      // list would print the wrong name or read past the end.
      return names[int(n.look)];
    }
    case Node::Kind::kRepetition:
      // An absent maximum prints as nothing after the comma, and a lazy repetition gets a trailing
      // question mark, so x{2,}? shows as rep{2,}?("x").
      return "rep{" + std::to_string(n.min) + "," + (n.max ? std::to_string(*n.max) : "") + "}" +
             (n.greedy ? "" : "?") + "(" + show(n.subs[0]) + ")";
    case Node::Kind::kCapture:
      return "cap" + (n.capture_name.empty() ? "" : "<" + n.capture_name + ">") + "(" +
             show(n.subs[0]) + ")";
    case Node::Kind::kConcat:
    case Node::Kind::kAlternation:
      s = n.kind == Node::Kind::kConcat ? "cat(" : "alt(";
      for (size_t i = 0; i < n.subs.size(); ++i) s += (i ? ", " : "") + show(n.subs[i]);
      return s + ")";
  }
  return "?";
}

TEST(RegexSyntax, SimplifiedTree) {
  struct Case {
    std::string_view pattern;
    std::string_view tree;
  };
  // Each expected tree is compared only as a prefix of the printed one. Long Unicode classes can
  // therefore be cut short, and the property case checks only that the result is a concatenation.
  const Case cases[] = {
      {"abc", "\"abc\""},
      {"a(?:b)c", "\"abc\""},          // groups removed, literals merged
      {"(?i)a1", "cat([Aa], \"1\")"},  // letters folded into classes
      {"(?i)k", "[Kk\\x212A]"},        // Kelvin sign
      {"(?i-u)k", "[b:Kk]"},           // ASCII folding in bytes mode
      {"[a]", "\"a\""},                // one-character class
      {"a|b|[cd]", "[a-d]"},           // single characters: a class
      {"foo|bar", "alt(\"foo\", \"bar\")"},
      {"ab\\d|ab\\s", "cat(\"ab\", [\\x9-\\xD\\x200-9\\x85"},  // prefix lifted, classes merged
      {"x{0}y", "\"y\""},
      {"x{1}y", "\"xy\""},
      {"x{2,}?", "rep{2,}?(\"x\")"},
      {"(?U)x*", "rep{0,}?(\"x\")"},
      {"(?U)x*?", "rep{0,}(\"x\")"},
      {"^$", "cat(^, $)"},
      {"(?-m)^$", "cat(\\A, \\z)"},
      {"(?R)^", "^crlf"},
      {"\\A\\z", "cat(\\A, \\z)"},
      {"\\b\\B(?-u:\\b)", "cat(\\b, \\B, \\b-ascii)"},
      {"\\<\\>\\b{start-half}", "cat(<, >, <half)"},
      {"(?<n>a)(?P<m>b)(c)", "cat(cap<n>(\"a\"), cap<m>(\"b\"), cap(\"c\"))"},
      {"(?-u:\\xFF)", "\"\\xFF\""},
      {"\\xFF", "\"\\xC3\\xBF\""},
      {"(?-u:[\\x80-\\xFF])", "[b:\\x80-\\xFF]"},
      {"(?s-u).", "[b:\\x0-\\xFF]"},
      {"(?-u).", "[b:\\x0-\\x9\\xB-\\xFF]"},
      {"(?R-u).", "[b:\\x0-\\x9\\xB-\\xC\\xE-\\xFF]"},
      {"[^\\x00-\\x{10FFFF}]", "[]"},
      {"[a-z&&[^aeiou]&&[a-f]]", "[b-df]"},
      {"[\\w--\\d]", "[A-Z_a-z\\xAA"},
      {"[[:alpha:][:digit:]]", "[0-9A-Za-z]"},
      {"[[:^digit:]]", "[\\x0-/:-\\xD7FF\\xE000-\\x10FFFF]"},
      {"(?x) a b # c\n [ d ]", "\"abd\""},
      {"a\\ b", "\"a b\""},
      {"\\p{Greek}\\pN\\p{^L}\\P{sc=Latin}", "cat("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto parsed = parse_regex(c.pattern);
    // On a parse failure the error text is printed and this case stops the test, since the tree
    // below would not exist.
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    std::string got = show(parsed->root);
    EXPECT_TRUE(got.starts_with(c.tree)) << got;
  }
}

TEST(RegexSyntax, CommonPrefixLiftedAndAlternationOfClassesMerged) {
  // foo\d|foo\w shares the leading literal; the remaining \d|\w becomes one class.
  auto parsed = parse_regex("foo\\d|foo\\w");
  ASSERT_TRUE(parsed.ok());
  const Node& root = parsed->root;
  ASSERT_EQ(root.kind, Node::Kind::kConcat);
  ASSERT_EQ(root.subs.size(), 2u);
  EXPECT_EQ(root.subs[0].literal, "foo");
  EXPECT_EQ(root.subs[1].kind, Node::Kind::kClass);
}

TEST(RegexSyntax, FlagsScope) {
  // (?i) holds to the end of its group, across alternatives; (?i:...) only inside.
  EXPECT_EQ(show(parse_regex("a(?i)b|c")->root), "alt(cat(\"a\", [Bb]), [Cc])");
  // Inside a capture group the flag ends with the group, which leaves the trailing c as a plain
  // literal.
  EXPECT_EQ(show(parse_regex("(a(?i)b)c")->root), "cat(cap(cat(\"a\", [Bb])), \"c\")");
  EXPECT_EQ(show(parse_regex("(?i:a)a")->root), "cat([Aa], \"a\")");
  EXPECT_TRUE(parse_regex("(?mi)x")->case_insensitive);
  EXPECT_FALSE(parse_regex("(?m)x")->case_insensitive);
  // Only capturing groups are counted, named or not; the non-capturing (?:b) adds nothing, giving
  // 2.
  EXPECT_EQ(parse_regex("(a)(?:b)(?<c>d)")->captures, 2u);
}

TEST(RegexSyntax, Errors) {
  struct Case {
    std::string_view pattern;
    std::string_view error;  // the last line of the message
  };
  const Case cases[] = {
      {"(", "error: unclosed group"},
      {")", "error: unopened group"},
      {"[", "error: unclosed character class"},
      {"[]", "error: unclosed character class"},
      {"a{", "error: unclosed counted repetition"},
      {"a{1", "error: unclosed counted repetition"},
      {"a{x}", "error: repetition quantifier expects a valid decimal"},
      {"a{99999999999}", "error: decimal literal invalid"},
      {"a{2,1}", "error: invalid repetition count range, the start must be <= the end"},
      {"|*", "error: repetition operator missing expression"},
      {"(?i)*", "error: repetition operator missing expression"},
      {"\\", "error: incomplete escape sequence, reached end of pattern prematurely"},
      {"\\q", "error: unrecognized escape sequence"},
      {"\\1", "error: backreferences are not supported"},
      {"\\x{}", "error: hexadecimal literal empty"},
      {"\\xZZ", "error: invalid hexadecimal digit"},
      {"\\x{D800}", "error: hexadecimal literal is not a Unicode scalar value"},
      {"\\x{110000}", "error: hexadecimal literal is not a Unicode scalar value"},
      {"(?<=a)", "error: look-around, including look-ahead and look-behind, is not supported"},
      {"(?!a)", "error: look-around, including look-ahead and look-behind, is not supported"},
      {"(?<>a)", "error: empty capture group name"},
      {"(?<1a>a)", "error: invalid capture group character"},
      {"(?<a", "error: unclosed capture group name"},
      {"(?ii)", "error: duplicate flag"},
      {"(?i-)", "error: dangling flag negation operator"},
      {"(?i--m)", "error: flag negation operator repeated"},
      {"(?q)", "error: unrecognized flag"},
      {"(?i", "error: expected flag but got end of regex"},
      {"[b-a]", "error: invalid character class range, the start must be <= the end"},
      {"[\\d-z]", "error: invalid range boundary, must be a literal"},
      {"[\\b]", "error: invalid escape sequence found in character class"},
      {"\\p{Klingon}", "error: Unicode property not found"},
      {"\\p{sc=Klingon}", "error: Unicode property value not found"},
      {"(?-u)\\p{L}", "error: Unicode not allowed here"},
      {"(?-u)\\x{100}", "error: Unicode not allowed here"},
      {"\\b{middle}",
       "error: unrecognized special word boundary assertion, valid choices are: "
       "start, end, start-half or end-half"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto parsed = parse_regex(c.pattern);
    ASSERT_FALSE(parsed.ok());
    const std::string& msg = parsed.error().message();
    // Every message starts with this fixed header line and ends with the reason; whatever context
    // lies in between is left unchecked here.
    EXPECT_TRUE(msg.starts_with("regex parse error:\n")) << msg;
    EXPECT_TRUE(msg.ends_with(c.error)) << msg;
  }
}

TEST(RegexSyntax, ErrorPlaces) {
  struct Case {
    std::string_view pattern;
    std::string_view reason;
    size_t start;
  };
  // Offsets count bytes, not characters. In the last case the two bytes before the parenthesis put
  // the unclosed group at 2. For x[b-a] the span starts at the range's first endpoint, index 2,
  // not at the bracket.
  const Case cases[] = {
      {"(abc", "unclosed group", 0},
      {"ab)", "unopened group", 2},
      {"ab\\q", "unrecognized escape sequence", 2},
      {"x[b-a]", "invalid character class range, the start must be <= the end", 2},
      {"\xC3\xA9(", "unclosed group", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Returns the syntax problem as a reason plus a byte span into the pattern, or an empty
    // optional for a valid pattern.
    auto e = regex_syntax_error(c.pattern);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->reason, c.reason);
    EXPECT_EQ(e->start, c.start);
    // The start is never after the end, and the end stays within the pattern's bytes, so the span
    // can slice the pattern directly.
    EXPECT_LE(e->start, e->end);
    EXPECT_LE(e->end, c.pattern.size());
  }
  EXPECT_FALSE(regex_syntax_error("a(b)c").has_value());
}

TEST(RegexSyntax, MultiLinePatternErrorNumbersLines) {
  // With (?x) the pattern can span lines, and the message then numbers each line as "1: ", "2: ".
  // It puts the caret under the failing column of its line: the 3-character prefix plus column 0
  // of "(b" gives three spaces before ^. Rule lines of 79 tildes bracket the quoted pattern.
  auto parsed = parse_regex("(?x)a\n(b");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(), "regex parse error:\n" + std::string(79, '~') +
                                          "\n1: (?x)a\n2: (b\n   ^\n" + std::string(79, '~') +
                                          "\nerror: unclosed group");
}

}  // namespace
}  // namespace korvane::verify
