/*
 * Checks outlines against expected items: per-language fixture files from the test data directory,
 * short source snippets for edge cases of ordering, deduplication and end lines, and Markdown
 * texts for heading syntax, spans, containers, fences and line endings. Every comparison renders
 * both lists with show_all and compares the strings, so a failure shows the whole outline line by
 * line rather than one mismatched struct.
 */
#include "symbols/outline.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::symbols {
namespace {

using K = SymbolKind;

// Binary mode keeps carriage returns and every other byte as the file has them; a file that cannot
// be opened yields an empty string, which then fails the comparison.
std::string read_testdata(const std::string& name) {
  std::ifstream f(std::string(KORVANE_SOURCE_DIR) + "/symbols/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One line per item, as "name [container] line-end kind", so that EXPECT_EQ on the two strings
// prints a readable diff of the whole outline.
std::string show_all(const std::vector<OutlineItem>& items) {
  std::string out;
  for (const OutlineItem& o : items) {
    out += o.name + " [" + o.container + "] " + std::to_string(o.line) + "-" +
           std::to_string(o.end_line) + " " + std::string(symbol_kind_name(o.kind)) + "\n";
  }
  return out;
}

// One fixture file, the language it is parsed as, and the outline expected for it in order.
struct FixtureCase {
  std::string_view name;
  Lang lang;
  std::string file;
  std::vector<OutlineItem> items;
};

TEST(Outline, FixturePerLanguage) {
  // Expected items follow the outline's order: by start line, the wider first on a tie. Containers
  // come from extraction. In Rust a method's container ends with its own name, as run in
  // net::Server::run, while a Python method nested in a class has only the class. The Java
  // constructor Outer is a method inside Outer, and Go methods take their receiver type as
  // container.
  const FixtureCase cases[] = {
      {"Rust",
       Lang::kRust,
       "sample.rs",
       {
           {"MAX_CONN", "", 4, 4, K::kConst},
           {"GREETING", "", 5, 5, K::kConst},
           {"Handlers", "", 7, 7, K::kType},
           {"net", "", 9, 24, K::kMod},
           {"Server", "net", 10, 12, K::kStruct},
           {"Server", "net", 14, 23, K::kImpl},
           {"run", "net::Server::run", 15, 18, K::kMethod},
           {"listen", "net::Server::listen", 20, 22, K::kMethod},
           {"Stack", "", 26, 28, K::kStruct},
           {"Stack", "", 30, 34, K::kImpl},
           {"push", "Stack::push", 31, 33, K::kMethod},
           {"Handler", "", 36, 41, K::kTrait},
           {"describe", "Handler", 38, 40, K::kMethod},
           {"State", "", 43, 43, K::kEnum},
           {"Bits", "", 45, 45, K::kStruct},
           {"main", "", 47, 52, K::kFn},
       }},
      {"Python",
       Lang::kPython,
       "sample.py",
       {
           {"RETRY_LIMIT", "", 4, 4, K::kConst},
           {"X1", "", 6, 6, K::kConst},
           {"retry", "", 10, 14, K::kFn},
           {"wrapper", "retry", 12, 13, K::kFn},
           {"Client", "", 17, 33, K::kClass},
           {"__init__", "Client", 20, 22, K::kMethod},
           {"fetch", "Client", 25, 29, K::kMethod},
           {"inner", "Client::fetch", 27, 28, K::kMethod},
           {"Config", "Client", 31, 33, K::kClass},
           {"load", "Client::Config", 32, 33, K::kMethod},
       }},
      {"Go",
       Lang::kGo,
       "sample.go",
       {
           {"DefaultPort", "", 6, 6, K::kConst},
           {"MaxConn", "", 7, 7, K::kConst},
           {"Server", "", 10, 12, K::kStruct},
           {"Handler", "", 14, 16, K::kInterface},
           {"ID", "", 18, 18, K::kType},
           {"Count", "", 20, 20, K::kType},
           {"List", "", 22, 24, K::kStruct},
           {"Run", "Server", 26, 32, K::kMethod},
           {"Len", "List", 34, 34, K::kMethod},
           {"New", "", 36, 38, K::kFn},
       }},
      {"TsJs",
       Lang::kTsJs,
       "sample.tsx",
       {
           {"API_URL", "", 3, 3, K::kConst},
           {"retries", "", 5, 5, K::kConst},
           {"delay", "", 5, 5, K::kConst},
           {"Props", "", 7, 9, K::kInterface},
           {"Color", "", 11, 11, K::kEnum},
           {"Widget", "", 13, 28, K::kClass},
           {"constructor", "Widget", 16, 18, K::kMethod},
           {"render", "Widget", 20, 23, K::kMethod},
           {"handle", "Widget", 25, 27, K::kMethod},
           {"ids", "", 30, 32, K::kFn},
           {"main", "", 34, 37, K::kFn},
       }},
      {"Java",
       Lang::kJava,
       "Sample.java",
       {
           {"Outer", "", 5, 31, K::kClass},
           {"MAX", "Outer", 6, 6, K::kConst},
           {"Outer", "Outer", 10, 13, K::kMethod},
           {"wrap", "Outer", 15, 18, K::kMethod},
           {"Inner", "Outer", 20, 24, K::kClass},
           {"run", "Outer::Inner", 21, 23, K::kMethod},
           {"Listener", "Outer", 26, 28, K::kInterface},
           {"onEvent", "Outer::Listener", 27, 27, K::kMethod},
           {"Mode", "Outer", 30, 30, K::kEnum},
       }},
      {"Cpp",
       Lang::kCpp,
       "sample.cpp",
       {
           {"ui", "", 5, 25, K::kMod},
           {"Size", "ui", 9, 11, K::kStruct},
           {"Widget", "ui", 13, 19, K::kClass},
           {"draw", "ui::Widget", 15, 17, K::kFn},
           {"Color", "ui", 21, 21, K::kEnum},
           {"~Widget", "ui", 23, 23, K::kFn},
           {"resize", "", 27, 27, K::kFn},
           {"make", "", 29, 31, K::kFn},
           {"identity", "", 34, 37, K::kFn},
           {"counter", "", 39, 39, K::kFn},
       }},
  };
  // Calls outline without a path, so sample.tsx is parsed with the TSX grammar that TsJs content
  // gets by default.
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show_all(outline(c.lang, read_testdata(c.file))), show_all(c.items));
  }
}

// Inline content with its language and expected items, for cases too small to need a file.
struct SnippetCase {
  std::string_view name;
  Lang lang;
  std::string_view content;
  std::vector<OutlineItem> items;
};

TEST(Outline, Snippets) {
  // Languages without a grammar and empty or definition-free content all give no items. The
  // ordering rule is pinned: when two definitions start on one line, the one that ends later comes
  // first, even when extraction found it second, as make over P. Other cases fix the end line of a
  // one-token definition, a Go struct appearing once, and containers for Rust impls on scoped or
  // reference types.
  const SnippetCase cases[] = {
      {"text has no outline", Lang::kText, "fn main() {}\n", {}},
      {"unknown has no outline", Lang::kUnknown, "def f(): pass\n", {}},
      {"empty file", Lang::kGo, "", {}},
      {"no definitions", Lang::kPython, "print(1)\n", {}},
      {"same line, wider first",
       Lang::kCpp,
       "namespace a { struct B {\n int x; }; }\n",
       {{"a", "", 1, 2, K::kMod}, {"B", "a", 1, 2, K::kStruct}}},
      // Here extraction lists P first (query order); the outline puts the wider make first.
      {"same line, wider first although found second",
       Lang::kCpp,
       "struct P { int x; } make() {\n  return {};\n}\n",
       {{"make", "", 1, 3, K::kFn}, {"P", "make", 1, 1, K::kStruct}}},
      // The Go const pattern captures the identifier itself as the definition.
      {"end line of a one-token definition",
       Lang::kGo,
       "package p\nconst X = 1\n",
       {{"X", "", 2, 2, K::kConst}}},
      {"go struct deduplicated",
       Lang::kGo,
       "package p\ntype S struct {\n\tA int\n}\n",
       {{"S", "", 2, 4, K::kStruct}}},
      {"cpp qualified method ends with its body",
       Lang::kCpp,
       "void Widget::draw() {\n  paint();\n}\n",
       {{"draw", "", 1, 3, K::kFn}}},
      {"ts type aliases are items",
       Lang::kTsJs,
       "export type RegisteredTool = {\n  name: string;\n};\ntype Id = string;\n"
       "function run() {}\n",
       {{"RegisteredTool", "", 1, 3, K::kType},
        {"Id", "", 4, 4, K::kType},
        {"run", "", 5, 5, K::kFn}}},
      {"rust impls of scoped and reference types hold their methods",
       Lang::kRust,
       "impl From<u8> for io::Error {\n    fn from(b: u8) -> Self { todo!() }\n}\n"
       "impl<S: Sink> Sink for &mut S {\n    fn matched(&mut self) {}\n}\n",
       {{"Error", "", 1, 3, K::kImpl},
        {"from", "Error::from", 2, 2, K::kMethod},
        {"S", "", 4, 6, K::kImpl},
        {"matched", "S::matched", 5, 5, K::kMethod}}},
      {"ts abstract class holds its methods",
       Lang::kTsJs,
       "export abstract class Shape {\n  abstract area(): number;\n  describe() {\n"
       "    return 1;\n  }\n}\n",
       {{"Shape", "", 1, 6, K::kClass}, {"describe", "Shape", 3, 5, K::kMethod}}},
  };
  // Content is passed without a path, so the TsJs snippets are parsed as TSX.
  for (const SnippetCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show_all(outline(c.lang, c.content)), show_all(c.items));
  }
}

// A Markdown text and the sections expected from it.
struct MarkdownCase {
  std::string_view name;
  std::string_view text;
  std::vector<OutlineItem> items;
};

TEST(MarkdownOutline, Headings) {
  using S = SymbolKind;
  const MarkdownCase cases[] = {
      {"spans end before the next heading of the same or a higher level",
       "# Title\n\n## Sub\n\n\n# Next\n\n\n",
       {{"Title", "", 1, 5, S::kSection},
        {"Sub", "Title", 3, 5, S::kSection},
        {"Next", "", 6, 8, S::kSection}}},
      {"a deeper heading is passed over for the container",
       "# A\n### B\n## C\n\n\n",
       {{"A", "", 1, 5, S::kSection},
        {"B", "A", 2, 2, S::kSection},
        {"C", "A", 3, 5, S::kSection}}},
      {"nested containers",
       "# A\n## B\n### C\n",
       {{"A", "", 1, 3, S::kSection},
        {"B", "A", 2, 3, S::kSection},
        {"C", "A::B", 3, 3, S::kSection}}},
      {"not headings", "#Title\n#\n#\tTitle\n####### Seven\n  # Indented\n#   \n# ###\n", {}},
      {"trailing hashes removed",
       "## Title ##\n# Issue#\n",
       {{"Title", "", 1, 1, S::kSection}, {"Issue", "", 2, 2, S::kSection}}},
      {"fences of either kind close each other",
       "```\n# Hidden\n~~~\n# Shown\n  ```js\n# Hidden too\n```\n",
       {{"Shown", "", 4, 7, S::kSection}}},
      {"final line feed starts no line", "text\n# Last\n", {{"Last", "", 2, 2, S::kSection}}},
      {"no final line feed", "# Only", {{"Only", "", 1, 1, S::kSection}}},
      {"carriage returns",
       "# Title\r\n\r\n## Sub\r\n",
       {{"Title", "", 1, 3, S::kSection}, {"Sub", "Title", 3, 3, S::kSection}}},
      {"empty", "", {}},
      {"no heading", "just text\n", {}},
      {"invalid utf-8 in a title", "# caf\xe9\n", {{"caf\xEF\xBF\xBD", "", 1, 1, S::kSection}}},
  };
  for (const MarkdownCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show_all(markdown_outline(c.text)), show_all(c.items));
  }
}

TEST(MarkdownOutline, Fixture) {
  using S = SymbolKind;
  std::vector<OutlineItem> want = {
      {"Guide", "", 1, 21, S::kSection},
      {"Install", "Guide", 5, 15, S::kSection},
      {"From source", "Guide::Install", 12, 15, S::kSection},
      {"Usage", "Guide", 16, 21, S::kSection},
      {"Issue", "", 22, 22, S::kSection},
  };
  EXPECT_EQ(show_all(markdown_outline(read_testdata("guide.md"))), show_all(want));
}

}  // namespace
}  // namespace korvane::symbols
