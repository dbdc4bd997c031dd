/*
 * Table-driven checks of the pattern routines, each case naming its input in the failure message;
 * every routine is pure, so no fixture is needed.
 */
#include "app/hooks/patterns.h"

#include <gtest/gtest.h>

namespace korvane::hooks {
namespace {

using Range = std::optional<std::pair<uint32_t, uint32_t>>;

TEST(Patterns, DecimalNumbers) {
  EXPECT_EQ(parse_u32("20"), 20u);
  EXPECT_EQ(parse_u32("+3"), 3u);
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  // Empty, a bare sign, a minus, one past the 32-bit maximum, a trailing letter and a twenty-digit
  // value all give nothing.
  for (std::string_view bad : {"", "+", "-1", "4294967296", "1x", "99999999999999999999"}) {
    EXPECT_EQ(parse_u32(bad), std::nullopt) << bad;
  }
}

TEST(Patterns, BreToEreAndLiterals) {
  struct Case {
    std::string_view in, want;
  };
  // Each pair is basic syntax in, extended out: escaped operators lose their backslash, bare ones
  // gain it, and "\." and a trailing backslash are kept.
  const Case bre[] = {{"a\\|b", "a|b"},
                      {"\\(ab\\)\\+", "(ab)+"},
                      {"a+b", "a\\+b"},
                      {"a{2}", "a\\{2\\}"},
                      {"a\\.b", "a\\.b"},
                      {"ab\\", "ab\\"},
                      {"^fn \\|^struct ", "^fn |^struct "}};
  for (const Case& c : bre) EXPECT_EQ(bre_to_ere(c.in), c.want) << c.in;
  EXPECT_EQ(grep_literal("fn main()"), "fn main\\(\\)");
  EXPECT_EQ(grep_literal("src.*rs"), "src\\.\\*rs");
  // Non-ASCII bytes are never metacharacters and come back unchanged.
  EXPECT_EQ(grep_literal("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
}

TEST(Patterns, LiteralAfter) {
  EXPECT_EQ(literal_after("open( rb'lib.rs' )", "open("), "lib.rs");
  EXPECT_EQ(literal_after("open(path)", "open("), std::nullopt);
  EXPECT_EQ(literal_after("open('lib.rs", "open("), std::nullopt);
  // An empty literal is still a literal, distinct from no literal at all.
  EXPECT_EQ(literal_after("open('')", "open("), "");
  EXPECT_EQ(literal_after("x", "open("), std::nullopt);
}

TEST(Patterns, DefinitionNames) {
  struct Case {
    std::string_view pattern;
    std::optional<std::string> want;
  };
  // Rejections cover trailing words ("extends Base", "(query: u32)"), a one-letter name, regex
  // escapes in place of spaces, a keyword with no name and a name with no keyword.
  const Case cases[] = {
      {"^^fn search", "search"},
      {"export default function render", "render"},
      {"class Engine extends Base", std::nullopt},
      {"fn search", "search"},
      {"pub fn search(", "search"},
      {"def __init__(self", "__init__"},
      {"struct Engine", "Engine"},
      {"fn x", std::nullopt},
      {"fn search(query: u32)", std::nullopt},
      {"fn\\s+search", std::nullopt},
      {"fn", std::nullopt},
      {"parse", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(definition_name(c.pattern), c.want) << c.pattern;
}

TEST(Patterns, OutlinePatterns) {
  // Alternatives may have spaces around the bar and whitespace escapes after the caret; a
  // decorator counts as a keyword.
  for (std::string_view yes : {"^fn|^struct", "^\\s*pub\\s+fn", "^def", "^@app", "^fn | ^impl"}) {
    EXPECT_TRUE(is_outline_pattern(yes)) << yes;
  }
  // Rejected: unanchored alternatives, a word that is no keyword, patterns with no alternatives,
  // an optional group before the keyword, and one unanchored alternative among anchored ones.
  for (std::string_view no : {"fn|struct", "^Engine", "|", "", "^\\s*(pub )?fn", "^fn|main"}) {
    EXPECT_FALSE(is_outline_pattern(no)) << no;
  }
}

TEST(Patterns, SedRanges) {
  EXPECT_EQ(sed_range({"-n", "'10,20p'"}), Range({10, 20}));
  EXPECT_EQ(sed_range({"5p"}), Range({5, 5}));
  EXPECT_EQ(sed_range({"+3,+4p"}), Range({3, 4}));
  EXPECT_EQ(sed_range({"1,p"}), std::nullopt);
  EXPECT_EQ(sed_range({",5p"}), std::nullopt);
  // A "$" address fails to parse, so the next argument supplies the range; a reversed range comes
  // back as written.
  EXPECT_EQ(sed_range({"-n", "1,$p", "7p"}), Range({7, 7}));
  EXPECT_EQ(sed_range({"20,10p"}), Range({20, 10}));
}

TEST(Patterns, OneLiners) {
  using W = std::vector<std::string>;
  EXPECT_EQ(one_liner_code(W{"/usr/bin/python3.12", "-c", "x"}), "x");
  EXPECT_EQ(one_liner_code(W{"python.exe", "-c", "x"}), "x");
  EXPECT_EQ(one_liner_code(W{"node", "-e", "x"}), "x");
  // Flags and the utf8 word before -c are allowed; a script name before -e is not.
  EXPECT_EQ(one_liner_code(W{"python", "-X", "utf8", "-c", "x"}), "x");
  EXPECT_EQ(one_liner_code(W{"perl", "-n", "-e", "x"}), "x");
  // A Windows path and a doubled .exe suffix still reduce to python.
  EXPECT_EQ(one_liner_code(W{"C:\\py\\python.exe.exe", "-c", "x"}), "x");
  EXPECT_EQ(one_liner_code(W{"node", "script.js", "-e", "x"}), std::nullopt);
  EXPECT_EQ(one_liner_code(W{"python", "-c"}), std::nullopt);
  EXPECT_EQ(one_liner_code(W{"java", "-e", "x"}), std::nullopt);
  EXPECT_EQ(one_liner_code(W{"pyth", "-c", "x"}), std::nullopt);
}

// The file comes from the first opener with a literal and the search text from find; a read with
// no search marker leaves the literal empty.
TEST(Patterns, ScriptReads) {
  auto r = script_read("python3 -c \"print(open('src/lib.rs').read().find('parse'))\"");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->file, "src/lib.rs");
  EXPECT_EQ(r->literal, "parse");
  auto n = script_read("node -e \"console.log(require('fs').readFileSync('settings.json'))\"");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->file, "settings.json");
  EXPECT_EQ(n->literal, std::nullopt);
  EXPECT_FALSE(script_read("python3 -c \"open('src/*.py').read()\""));
  EXPECT_FALSE(script_read("ls src/lib.rs"));
  // Code that writes, deletes or runs anything is no read.
  for (std::string_view code :
       {"open('src/lib.rs', 'w').write('x')", "open('src/lib.rs', \"w\")",
        "open('src/lib.rs', 'wt')", "open('src/lib.rs', 'ab')", "open('src/lib.rs', 'x')",
        "open('src/lib.rs', 'rb+')", "Path('src/lib.rs').write_text('')",
        "Path('src/lib.rs').unlink()", "exec(open('src/lib.rs').read())",
        "__import__('os').remove(open('src/lib.rs').name)", "import os; os.system('rm x')"}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(code_writes(code));
    std::string quoted;
    // Double quotes inside the code are backslash-escaped so the code stays inside the one
    // double-quoted shell word.
    for (char c : code) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    EXPECT_FALSE(script_read("python3 -c \"" + quoted + "\""));
  }
  EXPECT_TRUE(code_writes("require('fs').rmSync('x')"));
  EXPECT_FALSE(code_writes("print(open('src/lib.rs').read())"));
}

}  // namespace
}  // namespace korvane::hooks
