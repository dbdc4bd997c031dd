/*
 * Tests the importer lookup in two layers. Table tests run import_pattern, parent_dir_name,
 * crate_dir and crate_name on paths alone. WhoImportsTest writes one shard of small documents in
 * two repositories and several languages, then compares who_imports results as sorted
 * "repo:path:line" strings. The documents include near misses (parsers, clip, futil.h, a bare
 * 'store' or 'Button' import, a Markdown file with import-like lines) that must never be reported.
 */
#include "query/importers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "query/lookup_fixture.h"

namespace korvane::query {
namespace {

using fixture::ScratchDir;
using fixture::SourceDoc;

// A case with no word expects no pattern at all; an empty pattern means only the word is checked.
TEST(ImportPattern, WordsAndPatternsPerLanguage) {
  struct Case {
    Lang lang;
    std::string_view path;
    std::optional<std::string> word;
    std::string pattern = "";
    std::optional<std::string_view> crate = std::nullopt;
  };
  const Case cases[] = {
      {Lang::kRust, "src/parser.rs", "parser", R"(\b(?:mod|use)\b[^;]*\bparser\b)"},
      {Lang::kRust, "src/util/mod.rs", "util"},
      // A crate root is imported by its crate's name, never by its folder's.
      {Lang::kRust, "src/util/lib.rs", std::nullopt},
      {Lang::kRust, "lib.rs", std::nullopt},
      {Lang::kRust, "src/main.rs", std::nullopt},
      {Lang::kRust, "tokio/src/lib.rs", "tokio", R"(\b(?:mod|use)\b[^;]*\btokio\b)", "tokio"},
      {Lang::kRust, "src/main.rs", "ripgrep", "", "ripgrep"},
      {Lang::kRust, "build.rs", std::nullopt},
      {Lang::kRust, "src/my-mod.part.rs", "my-mod.part",
       R"(\b(?:mod|use)\b[^;]*\bmy\-mod\.part\b)"},
      {Lang::kPython, "app/__init__.py", "app"},
      {Lang::kPython, "app/__main__.py", "app"},
      {Lang::kPython, "__init__.py", std::nullopt},
      {Lang::kPython, "tools/cli.py", "cli", R"((?:from|import)\s+[\w.]*\bcli\b)"},
      {Lang::kGo, "pkg/store/db.go", "store", R"("[^"\n]*/store")"},
      {Lang::kGo, "main.go", std::nullopt},
      {Lang::kTsJs, "web/src/index.ts", "src"},
      {Lang::kTsJs, "ui/Button.tsx", "Button",
       R"((?:from|import|require\()\s*['"][^'"\n]*/Button(?:\.[cm]?[jt]sx?)?['"])"},
      {Lang::kJava, "Widget.java", "Widget", R"(import\s+(?:static\s+)?[\w.]*\bWidget\b)"},
      {Lang::kCpp, "lib/util.cpp", "util", R"(#include\s*["<][^">\n]*\butil\.h)"},
      {Lang::kCpp, "lib/util.h", "util"},
      {Lang::kCpp, ".bashrc", ".bashrc", R"(#include\s*["<][^">\n]*\b\.bashrc\.h)"},
      {Lang::kRust, "src/my mod.rs", std::nullopt},
      {Lang::kPython, "src/caf\xc3\xa9.py", std::nullopt},
      {Lang::kText, "notes/a.md", std::nullopt},
      {Lang::kUnknown, "x/y.bin", std::nullopt},
      {Lang::kGo, "/db.go", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<ImportPattern> got = import_pattern(c.lang, c.path, c.crate);
    ASSERT_EQ(got.has_value(), c.word.has_value());
    if (!got) continue;
    EXPECT_EQ(got->word, *c.word);
    if (!c.pattern.empty()) {
      EXPECT_EQ(got->pattern, c.pattern);
    }
  }
}

TEST(ParentDirName, Table) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"src/util/mod.rs", "util"}, {"mod.rs", std::nullopt},  {"a/b.go", "a"},
      {"/b.go", std::nullopt},     {"a//b.go", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent_dir_name(c.path), c.want);
  }
}

TEST(CrateName, FromTheManifestElseTheCrateFolder) {
  struct Case {
    std::string_view name;
    std::string_view path;
    std::optional<std::string_view> manifest;
    std::string_view dir;
    std::optional<std::string> want;
  };
  // In "names of other tables" the [dependencies] name is ignored and src/lib.rs has no crate
  // folder name, so the result is nothing; in "lib name not for main.rs" the [package] name wins
  // even though [lib] comes first.
  const Case cases[] = {
      {"folder holding src", "tokio/src/lib.rs", std::nullopt, "tokio", "tokio"},
      {"package name", "tokio/src/lib.rs", "[package]\nname = \"tokio-core\"\nversion = \"1\"\n",
       "tokio", "tokio_core"},
      {"lib name wins for lib.rs", "src/lib.rs",
       "[package]\nname = 'regex-syntax'\n\n[lib]\nname = \"rsyn\"\n", "", "rsyn"},
      {"lib name not for main.rs", "src/main.rs", "[lib]\nname = \"x\"\n[package]\nname = \"rg\"\n",
       "", "rg"},
      {"names of other tables", "src/lib.rs", "[dependencies]\nname = \"dep\"\n", "", std::nullopt},
      {"top without manifest", "src/lib.rs", std::nullopt, "", std::nullopt},
      {"not under src", "crates/core/lib.rs", std::nullopt, "crates/core", "core"},
      {"crate of a workspace", "crates/cli-app/src/main.rs", std::nullopt, "crates/cli-app",
       "cli_app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crate_dir(c.path), c.dir);
    EXPECT_EQ(crate_name(c.path, c.manifest), c.want);
  }
}

// Importer searches over one shard holding importing and non-importing files of every language.
class WhoImportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The top-level Cargo.toml names the app crate "my-app", so src/lib.rs and src/main.rs are
    // imported as my_app; the "lib" repository's files must stay out of searches in "app".
    std::vector<SourceDoc> docs = {
        {"app", "src/parser.rs", "pub fn parse() {}\nuse crate::parser;\n"},
        {"app", "src/main.rs", "mod parser;\nfn main() {}\n"},
        {"app", "src/run.rs", "use crate::parser::parse;\n"},
        {"app", "src/other.rs", "use crate::parsers;\nfn parser() {}\n"},
        {"lib", "src/b.rs", "use app::parser;\n"},
        {"app", "Cargo.toml", "[package]\nname = \"my-app\"\n"},
        {"app", "src/lib.rs", "pub mod parser;\n"},
        {"app", "src/bin/tool.rs", "// reads src for settings\nuse my_app::parser;\n"},
        {"lib", "src/c.rs", "use my_app::parser;\n"},
        {"app", "tools/cli.py", "def run():\n    pass\n"},
        {"app", "a.py", "from tools import cli\n"},
        {"app", "b.py", "import tools.cli\n"},
        {"app", "c.py", "import clip\n"},
        {"app", "pkg/store/db.go", "package store\n"},
        {"app", "cmd/main.go", "import (\n\t\"example.com/app/pkg/store\"\n)\n"},
        {"app", "cmd/other.go", "import \"store\"\n"},
        {"app", "ui/Button.tsx", "export const Button = 1;\n"},
        {"app", "ui/App.tsx", "import { Button } from './Button'\n"},
        {"app", "ui/Old.js", "const B = require('../ui/Button.js')\n"},
        {"app", "ui/Bare.ts", "import Button from 'Button'\n"},
        {"app", "lib/util.cpp", "int util() { return 1; }\n"},
        {"app", "lib/a.cc", "#include \"util.h\"\n"},
        {"app", "lib/b.cc", "#include <lib/util.h>\n"},
        {"app", "lib/c.cc", "#include \"futil.h\"\n"},
        {"app", "doc/notes.md", "use crate::parser;\nfrom tools import cli\n"},
    };
    auto written = fixture::write_shard(dir_.sub("shards"), docs);
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    auto engine = Engine::open(dir_.path());
    ASSERT_TRUE(engine.ok()) << engine.error().to_string();
    engine_ = std::move(*engine);
  }

  // Sorted because who_imports returns hits in search order, and the expected lists are written in
  // sorted order.
  std::vector<std::string> importers(std::string_view repo, std::string_view path,
                                     size_t limit = 50) {
    std::vector<std::string> out;
    for (const SearchHit& h : who_imports(*engine_, repo, path, limit)) {
      out.push_back(h.repo + ":" + h.path + ":" + std::to_string(h.line));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  ScratchDir dir_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(WhoImportsTest, FindsImportStatementsOfTheSameLanguage) {
  struct Case {
    std::string_view path;
    std::vector<std::string> want;
  };
  // Near misses drop out here: "use crate::parsers" fails the word boundary, "import clip" fails
  // for cli, and futil.h fails for util. An import path without a slash before the word, as in
  // cmd/other.go and ui/Bare.ts, does not match either.
  const Case cases[] = {
      // The file itself matches its own pattern but is never listed; nor are other
      // repositories.
      {"src/parser.rs",
       {"app:src/bin/tool.rs:2", "app:src/lib.rs:1", "app:src/main.rs:1", "app:src/run.rs:1"}},
      // A crate root is imported by the crate's name in Cargo.toml, not by the word src.
      {"src/lib.rs", {"app:src/bin/tool.rs:2"}},
      {"tools/cli.py", {"app:a.py:1", "app:b.py:1"}},
      {"pkg/store/db.go", {"app:cmd/main.go:2"}},
      {"ui/Button.tsx", {"app:ui/App.tsx:1", "app:ui/Old.js:1"}},
      {"lib/util.cpp", {"app:lib/a.cc:1", "app:lib/b.cc:1"}},
      {"src/main.rs", {"app:src/bin/tool.rs:2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(importers("app", c.path), c.want);
  }
}

TEST_F(WhoImportsTest, LimitAndUnindexedFiles) {
  // src/parser.rs has four importers, so the limit cuts the list to two.
  EXPECT_EQ(importers("app", "src/parser.rs", 2).size(), 2u);
  EXPECT_EQ(importers("app", "src/parser.rs", 0).size(), 0u);
  // The path need not be indexed: only its name and repository matter.
  EXPECT_EQ(
      importers("app", "x/parser.rs"),
      (std::vector<std::string>{"app:src/bin/tool.rs:2", "app:src/lib.rs:1", "app:src/main.rs:1",
                                "app:src/parser.rs:2", "app:src/run.rs:1"}));
  // The "lib" repository's two files are found by the same word, while the Markdown file is left
  // out by language and the other repository by name.
  EXPECT_EQ(importers("lib", "x/parser.rs"),
            (std::vector<std::string>{"lib:src/b.rs:1", "lib:src/c.rs:1"}));
  EXPECT_EQ(importers("elsewhere", "x/parser.rs"), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace korvane::query
