#include "app/sessions/clause_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::sessions {
namespace {

// The words of the clause that begins at the start of `text`, each written as its pieces joined
// by "|" (a quoted piece with its quotes), then where the clause ended.
struct Reading {
  std::vector<std::string> words;
  size_t end = 0;
  bool unfinished = false;
};

Reading read(std::string_view text) {
  Reading out;
  ClauseReader r(text, 0);
  ShellWord w;
  while (r.next(w)) {
    std::string word;
    for (size_t i = 0; i < w.part_count; ++i) {
      const WordPart& p = w.parts[i];
      if (i > 0) word += "|";
      word += std::string(text.substr(p.begin, p.end - p.begin));
      EXPECT_EQ(i == 0 ? w.begin : w.parts[i - 1].end, p.begin) << "pieces are not glued";
    }
    EXPECT_EQ(w.parts[w.part_count - 1].end, w.end);
    out.words.push_back(word);
  }
  out.end = r.end();
  out.unfinished = r.unfinished();
  return out;
}

TEST(ClauseReader, WordsEndAtSeparatorsOutsideQuotesOnly) {
  struct Case {
    std::string_view name;
    std::string text;
    std::vector<std::string> words;
    std::string rest;  // the text from the clause's end on
  };
  const Case cases[] = {
      {"blanks", "curl  -s\t-u a:b", {"curl", "-s", "-u", "a:b"}, ""},
      {"separators end it", "a b; c", {"a", "b"}, "; c"},
      {"and", "a&&b", {"a"}, "&&b"},
      {"pipe", "a|b", {"a"}, "|b"},
      {"background", "a & b", {"a"}, "& b"},
      {"ampersand in a word", "x?a=1&b=2 2>&1 n", {"x?a=1&b=2", "2>&1", "n"}, ""},
      {"line break", "a b\nc", {"a", "b"}, "\nc"},
      {"separators inside quotes",
       R"(-H "X: a; b|c && d" -d 'e;f' g)",
       {"-H", R"("X: a; b|c && d")", "-d", "'e;f'", "g"},
       ""},
      {"escaped separator",
       R"(find . -exec rm {} \; -print)",
       {"find", ".", "-exec", "rm", "{}", R"(\;)", "-print"},
       ""},
      {"quotes glued to bare text", R"(-p"a b"c 'x'y)", {R"(-p|"a b"|c)", "'x'|y"}, ""},
      {"quotes escaped as JSON writes them",
       R"(-H \"a; b\" -u \\\"c d\\\"; e)",
       {"-H", R"(\"a; b\")", "-u", R"(\\\"c d\\\")"},
       "; e"},
      {"a JSON string's closing quote opens nothing",
       R"(curl -u a:b"})",
       {"curl", "-u", R"(a:b|"|})"},
       ""},
      {"a single quote written '\\''", R"('-pab'\''cd' x)", {R"('-pab'|\'|'cd')", "x"}, ""},
      {"a word quoted whole", R"(mysql '-pS3cr#t!9' db)", {"mysql", "'-pS3cr#t!9'", "db"}, ""},
      {"a quoted body over lines",
       "-d '{\n  \"a\": 1\n}' -u x\ny",
       {"-d", "'{\n  \"a\": 1\n}'", "-u", "x"},
       "\ny"},
      {"a value's quote after = over lines",
       "--data=\"{\n}\" z\n",
       {"--data=|\"{\n}\"", "z"},
       "\n"},
      {"a quote inside a word stays on its line", "a:'x\ny'", {"a:|'|x"}, "\ny'"},
      {"apostrophes",
       "curl it's -u a:b; the users' keys",
       {"curl", "it|'|s", "-u", "a:b"},
       "; the users' keys"},
      {"an option's quoted value", "-p'a b' users'c d'", {"-p|'a b'", "users|'|c", "d|'"}, ""},
      {"an escaped quote stays on its line", "\\\"a\nb\\\"", {"\\\"|a"}, "\nb\\\""},
      {"a line continuation",
       "curl -X POST \\\n  -u a:b \\\r\n  h\nnext",
       {"curl", "-X", "POST", "-u", "a:b", "h"},
       "\nnext"},
      {"two backslashes before a line break", "a \\\\\nb", {"a", "\\\\"}, "\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reading r = read(c.text);
    EXPECT_EQ(r.words, c.words);
    EXPECT_EQ(c.text.substr(r.end), c.rest);
    EXPECT_FALSE(r.unfinished);
  }
}

// A quote that begins a word and does not close on its line may close on a later line within
// the bound; when the text ends first, the clause may go on (unfinished). A quote that closes
// only past the bound is an ordinary character.
TEST(ClauseReader, QuotedBodiesOverLinesAreBounded) {
  const std::string body(kQuotedBodyBytes - 10, 'x');
  Reading within = read("-d '" + body + "\n' -u a:b\nz");
  EXPECT_EQ(within.words.size(), 4u);
  EXPECT_EQ(within.words[3], "a:b");

  const std::string past(kQuotedBodyBytes + 10, 'x');
  Reading beyond = read("-d '" + past + "\n' -u a:b\nz");
  EXPECT_EQ(beyond.words, (std::vector<std::string>{"-d", "'|" + past}));
  EXPECT_FALSE(beyond.unfinished);

  Reading cut = read("-d '{\n  \"a\": 1\n");
  EXPECT_EQ(cut.words, (std::vector<std::string>{"-d", "'|{"}));
  EXPECT_TRUE(cut.unfinished);
  EXPECT_TRUE(read("curl -X POST \\\n").unfinished);
  EXPECT_FALSE(read("curl -d 'a' \\\n  -u x\n").unfinished);
}

}  // namespace
}  // namespace korvane::sessions
