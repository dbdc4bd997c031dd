#include "app/hooks/shell_tokens.h"

#include <gtest/gtest.h>

#include "app/test_process.h"

namespace korvane::hooks {
namespace {

using Segs = std::vector<Stages>;
using Words = std::vector<std::string>;

TEST(ShellSplit, Cases) {
  struct Case {
    std::string_view name;
    std::string_view command;
    Segs want;
  };
  const Case cases[] = {
      {"segments and a pipeline",
       "cd src && grep -n parse main.rs | head -5; echo done",
       {{"cd src"}, {"grep -n parse main.rs", "head -5"}, {"echo done"}}},
      {"or and pipe", "a || b", {{"a"}, {"b"}}},
      {"one pipe", "a | b", {{"a", "b"}}},
      {"lone ampersand stays", "a & b", {{"a & b"}}},
      {"pipe with stderr", "a |& b", {{"a", "& b"}}},
      {"quoted separators", "grep 'a;b|c' \"d;e|f\" x", {{"grep 'a;b|c' \"d;e|f\" x"}}},
      {"escaped separators", "echo a\\;b\\|c", {{"echo a\\;b\\|c"}}},
      {"escaped quote in double quotes", "echo \"a\\\";b\" c", {{"echo \"a\\\";b\" c"}}},
      {"empty", "", {}},
      {"blank", " \t ", {}},
      {"only separators", " ; \n ;; ", {}},
      {"stray separators", ";a;;b;", {{"a"}, {"b"}}},
      {"newline splits, heredoc body",
       "cat <<EOF\nhello\nEOF",
       {{"cat <<EOF"}, {"hello"}, {"EOF"}}},
      {"subshell parentheses are text", "(cd a && ls)", {{"(cd a"}, {"ls)"}}},
      {"comment is text", "ls # x; y", {{"ls # x"}, {"y"}}},
      {"env assignment", "FOO=1 make", {{"FOO=1 make"}}},
      {"unclosed quote runs to the end", "echo 'a; b", {{"echo 'a; b"}}},
      {"trailing backslash kept", "echo a\\", {{"echo a\\"}}},
      {"unicode blanks trimmed", "\xE2\x80\x83ls\xC2\xA0", {{"ls"}}},
      {"redirect signs are text", "a > b < c >> d", {{"a > b < c >> d"}}},
      {"ansi-c quoted separators", "grep $'a;b|c' f; ls", {{"grep $'a;b|c' f"}, {"ls"}}},
      {"ansi-c escaped quote", "echo $'it\\'s; x' y", {{"echo $'it\\'s; x' y"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(c.command), c.want);
  }
}

TEST(ShellWords, Cases) {
  struct Case {
    std::string_view name;
    std::string_view stage;
    Words want;
  };
  const Case cases[] = {
      {"quoted words", "grep -e 'parse error' main.rs", {"grep", "-e", "parse error", "main.rs"}},
      {"empty quotes", "a \"\" '' b", {"a", "", "", "b"}},
      {"backslash n in double quotes", "\"\\n\"", {"\\n"}},
      {"backslash n outside", "\\n", {"n"}},
      {"backslash n in single quotes", "'\\n'", {"\\n"}},
      {"lone trailing backslash", "a\\", {"a"}},
      {"escapes in double quotes", "\"\\\"\\$\\\\\\`\"", {"\"$\\`"}},
      {"backslash before a closing quote in double quotes", "\"a\\\"", {"a\""}},
      {"nothing expanded", "$HOME ~ *.rs `x`", {"$HOME", "~", "*.rs", "`x`"}},
      {"adjacent quoted parts", "a'b c'\"d\"", {"ab cd"}},
      {"runs of blanks", "  a \t  b  ", {"a", "b"}},
      {"unclosed quote", "'a b", {"a b"}},
      {"ansi-c tab", "$'\\t'", {"\t"}},
      {"ansi-c unicode", "$'\\u00e9\\U0001F600'", {"\xC3\xA9\xF0\x9F\x98\x80"}},
      {"ansi-c empty", "$''", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(words(c.stage), c.want);
  }
}

// For stages of quotes, escapes and blanks, the words are the ones bash passes to a program.
TEST(ShellWords, SameAsBash) {
  const std::string_view stages[] = {
      "grep -n 'fn main' src/lib.rs",
      "a\\ b 'c d' \"e f\"",
      "\"a\\\"b\" 'c\\d' e\\\\f",
      "\"\\$x \\`y\\` \\\\ \\q\"",
      "x'' \"\" ''",
      "a'b'\"c\"d",
      "'it'\\''s'",
      "\\'a\\\"",
      "tab\tsep  arated",
      "\"a\\nb\" a\\nb",
      "grep -rn $'\\t' src",
      "$'a\\'b' $'\\x41\\101\\x7e' $'\\e[1m\\cA'",
      "$'\\x' $'\\q' $'a\\\\b' $'\\\"'",
      "\"$'x'\" '$'y $'tab\\tsep'arated",
  };
  for (std::string_view stage : stages) {
    SCOPED_TRACE(stage);
    std::string script = "printf '%s\\0' " + std::string(stage);
    app::testing::ProcessResult r = app::testing::run_process("/bin/bash", {"-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    Words want;
    size_t start = 0;
    for (size_t i = 0; i < r.out.size(); ++i) {
      if (r.out[i] == '\0') {
        want.push_back(r.out.substr(start, i - start));
        start = i + 1;
      }
    }
    EXPECT_EQ(words(stage), want);
  }
}

TEST(ShellWords, Positional) {
  EXPECT_EQ(positional({"-n", "20", "main.rs", "", "--json"}), (Words{"20", "main.rs", ""}));
}

TEST(ShellRedirect, Cases) {
  struct Case {
    std::string_view stage;
    bool want;
  };
  const Case cases[] = {
      {"grep x f > out", true},  {"cat <<EOF", true},
      {"cat <<<word", true},     {"sort < in", false},
      {"echo '>' \">\"", false}, {"echo a\\>b", true},
      {"make 2>&1", true},       {"ls", false},
      {"grep $'\\'>' f", false}, {"grep $'a\\'' > out", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    EXPECT_EQ(has_redirect(c.stage), c.want);
  }
}

TEST(ShellHidden, BackgroundAndSubstitution) {
  struct Case {
    std::string_view text;
    bool background;
    bool substitution;
  };
  const Case cases[] = {
      {"a && b", false, false},         {"a & b", true, false},
      {"a |& b", true, false},          {"make 2>&1", false, false},
      {"make &>log", false, false},     {"echo '&'", false, false},
      {"echo \\&", false, false},       {"cat $(ls)", false, true},
      {"cat \"$(ls)\"", false, true},   {"cat '$(ls)'", false, false},
      {"cat `ls`", false, true},        {"cat \"\\$(ls)\"", false, false},
      {"diff <(a) b", false, true},     {"echo \"<(\"", false, false},
      {"grep $'\\'&' f", false, false}, {"grep $'\\'$(' f", false, false},
      {"grep $'\\'' & f", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(has_background(c.text), c.background);
    EXPECT_EQ(has_substitution(c.text), c.substitution);
  }
}

}  // namespace
}  // namespace korvane::hooks
