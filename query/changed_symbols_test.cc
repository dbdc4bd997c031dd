/*
 * Tests ChangedSymbolSet directly with hand-built outlines and line ranges, and `changed_symbols`
 * end to end. The end-to-end tests use an engine opened on a shard written from fixed documents
 * and an in-memory map as the working tree. Results are compared in the one-line form that `brief`
 * gives, so kind, scope, sorted lines and signature are all checked at once.
 */
#include "query/changed_symbols.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "query/lookup_fixture.h"

namespace korvane::query {
namespace {

using fixture::ScratchDir;
using fixture::SourceDoc;
using symbols::OutlineItem;

// "{path} {kind} {scope}::{name} [{lines}] {signature}" per symbol.
std::vector<std::string> brief(const std::vector<ChangedSymbol>& syms) {
  std::vector<std::string> out;
  for (const ChangedSymbol& s : syms) {
    std::string lines;
    // The lines are joined with commas, with no comma before the first.
    for (uint32_t l : s.lines) lines += (lines.empty() ? "" : ",") + std::to_string(l);
    // An empty scope omits the "::" prefix, so a top-level function prints as just its name.
    out.push_back(s.path + " " + std::string(symbol_kind_name(s.kind)) + " " +
                  (s.scope.empty() ? "" : s.scope + "::") + s.name + " [" + lines + "] " +
                  s.signature);
  }
  return out;
}

std::string numbered_lines(uint32_t n) {
  std::string s;
  for (uint32_t i = 1; i <= n; ++i) s += "  line " + std::to_string(i) + "  \r\n";
  return s;
}

TEST(ChangedSymbolSet, MapsLinesToInnermostDefinitions) {
  // The Shape items nest: Shape 2..20 holds area 5..9, which holds inner 6..7. The twin and same
  // pairs test the two tie rules.
  const std::vector<OutlineItem> items = {
      {"Shape", "", 2, 20, SymbolKind::kClass},        {"area", "Shape", 5, 9, SymbolKind::kMethod},
      {"inner", "Shape::area", 6, 7, SymbolKind::kFn}, {"twin_a", "", 30, 32, SymbolKind::kFn},
      {"twin_b", "", 31, 33, SymbolKind::kFn},         {"same_a", "", 40, 41, SymbolKind::kFn},
      {"same_b", "", 40, 41, SymbolKind::kFn},         {"big", "", 100, 400, SymbolKind::kFn},
  };
  // Four hundred lines reach the end of `big`, so every item's first line exists.
  const std::string content = numbered_lines(400);
  struct Case {
    std::string_view name;
    std::vector<std::vector<LineSpan>> sides;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a method inside a class maps to the method, not the class",
       {{{8, 9}}},
       {"f.py Method Shape::area [8,9] line 5"}},
      {"the innermost of three", {{{6, 6}}}, {"f.py Fn Shape::area::inner [6] line 6"}},
      {"lines outside every item give nothing", {{{1, 1}, {21, 29}}}, {}},
      {"equal spans: the later start wins", {{{31, 32}}}, {"f.py Fn twin_b [31,32] line 31"}},
      {"full tie: the item earlier in the outline", {{{40, 40}}}, {"f.py Fn same_a [40] line 40"}},
      {"order of first meeting, lines merged across sides and sorted",
       {{{12, 13}, {6, 6}}, {{8, 8}, {12, 12}}},
       {"f.py Class Shape [12,13] line 2", "f.py Fn Shape::area::inner [6] line 6",
        "f.py Method Shape::area [8] line 5"}},
      {"at most the first 20 distinct lines",
       {{{150, 250}}, {{100, 110}}},
       {"f.py Fn big [150,151,152,153,154,155,156,157,158,159,160,161,162,163,164,165,166,167,"
        "168,169] line 100"}},
      {"a reversed range is skipped", {{{9, 8}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangedSymbolSet set;
    // All sides go into one set, as `changed_symbols` does for a file's new and old sides.
    for (const std::vector<LineSpan>& side : c.sides) set.add_side("f.py", items, content, side);
    EXPECT_EQ(brief(std::move(set).finish()), c.want);
  }
}

TEST(ChangedSymbolSet, RangesAreCappedAndEndAtTheTopOfTheRange) {
  std::vector<OutlineItem> items;
  // Definitions every 1000 lines from line 1 to 20,000.
  for (uint32_t i = 0; i < 20; ++i) {
    // Each definition covers two lines: f5 starts at 5001, the last line examined in 1..20000, and
    // f6 at 6001 lies past it.
    items.push_back({"f" + std::to_string(i), "", i * 1000 + 1, i * 1000 + 2, SymbolKind::kFn});
  }
  items.push_back({"top", "", 4294967290u, 4294967295u, SymbolKind::kFn});
  ChangedSymbolSet set;
  // The content is empty, so every signature is trimmed to the empty string.
  set.add_side("big.rs", items, "", {{1, 20000}, {4294967294u, 4294967295u}});
  std::vector<ChangedSymbol> got = std::move(set).finish();
  // Lines 1..5001 are examined: f0 .. f5 start there; the top range ends at the largest line.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[5].name, "f5");
  EXPECT_EQ(got[6].name, "top");
  EXPECT_EQ(got[6].lines, (std::vector<uint32_t>{4294967294u, 4294967295u}));
  EXPECT_EQ(got[6].signature, "");
}

// The indexed version of shapes.py, read as the old side because no base is passed.
const char* kShapesOld =
    "class Shape:\n"         // 1
    "    def area(self):\n"  // 2
    "        return 0\n"     // 3
    "\n"                     // 4
    "def total(xs):\n"       // 5
    "    return len(xs)\n";  // 6
// Two lines are inserted at the top, so area and total start two lines later than in the old text.
const char* kShapesNew =
    "import math\n"                     // 1
    "\n"                                // 2
    "class Shape:\n"                    // 3
    "    def area(self):\n"             // 4
    "        return math.pi\n"          // 5
    "\n"                                // 6
    "def total(xs):\n"                  // 7
    "    return sum(x for x in xs)\n";  // 8

class ChangedSymbolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // gone.rs serves the deleted-file case, old/name.go the rename, README.md the unoutlined
    // language, and only.py, held under another repository, the repository check.
    std::vector<SourceDoc> docs = {
        {"repo", "shapes.py", kShapesOld},
        {"repo", "gone.rs", "fn a() {\n}\nfn b() {\n}\n"},
        {"repo", "old/name.go", "package x\n\nfunc Moved() {\n}\n"},
        {"repo", "README.md", "# Title\n\ntext\n"},
        {"other", "only.py", "def elsewhere():\n    pass\n"},
    };
    auto written = fixture::write_shard(dir_.sub("shards"), docs);
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    auto engine = Engine::open(dir_.path());
    ASSERT_TRUE(engine.ok()) << engine.error().to_string();
    engine_ = std::move(*engine);
  }

  std::vector<std::string> run(const std::string& diff) {
    // Paths missing from disk_ give nothing, as a file absent from the working tree would.
    ContentProvider provider = [this](std::string_view path) -> std::optional<std::string> {
      auto it = disk_.find(std::string(path));
      if (it == disk_.end()) return std::nullopt;
      return it->second;
    };
    // No base is passed, so the old side always comes from the index's version under "repo".
    return brief(changed_symbols(*engine_, "repo", parse_unified_diff(diff), provider));
  }

  ScratchDir dir_;
  std::unique_ptr<Engine> engine_;
  std::map<std::string, std::string> disk_;
};

TEST_F(ChangedSymbolsTest, BothSidesOfAFile) {
  disk_["shapes.py"] = kShapesNew;
  // New lines 5 and 8 lie in area and total of the new text; old lines 3 and 6 in the same two
  // definitions of the indexed text.
  EXPECT_EQ(run("--- a/shapes.py\n+++ b/shapes.py\n@@ -0,0 +1,2 @@\n+import math\n+\n"
                "@@ -3 +5 @@\n-a\n+b\n@@ -6 +8 @@\n-a\n+b\n"),
            (std::vector<std::string>{"shapes.py Method Shape::area [3,5] def area(self):",
                                      "shapes.py Fn total [6,8] def total(xs):"}));
  // Without the working-tree file only the old side is mapped.
  disk_.clear();
  EXPECT_EQ(run("--- a/shapes.py\n+++ b/shapes.py\n@@ -3 +5 @@\n-a\n+b\n"),
            (std::vector<std::string>{"shapes.py Method Shape::area [3] def area(self):"}));
}

// The new-side versions of new.py, new/name.go and README.md are placed in disk_.
TEST_F(ChangedSymbolsTest, AddedDeletedRenamedAndUnoutlinedFiles) {
  disk_["new.py"] = "def fresh():\n    return 1\n";
  disk_["new/name.go"] = "package x\n\n// moved\nfunc Moved() {\n}\n";
  disk_["README.md"] = "# Title\n\nmore text\n";
  struct Case {
    std::string_view name;
    std::string diff;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a new file that is not indexed",
       "--- /dev/null\n+++ b/new.py\n@@ -0,0 +1,2 @@\n+a\n+b\n",
       {"new.py Fn fresh [1,2] def fresh():"}},
      {"a deleted file, from the index",
       "--- a/gone.rs\n+++ /dev/null\n@@ -1,4 +0,0 @@\n-a\n-b\n-c\n-d\n",
       {"gone.rs Fn a [1,2] fn a() {", "gone.rs Fn b [3,4] fn b() {"}},
      {"a moved file: the old side under the old name, reported under the new one",
       "--- a/old/name.go\n+++ b/new/name.go\n@@ -3 +4 @@\n-a\n+b\n",
       {"new/name.go Fn Moved [3,4] func Moved() {"}},
      {"Markdown gives nothing", "--- a/README.md\n+++ b/README.md\n@@ -3 +3 @@\n-a\n+b\n", {}},
      {"another repository's file is not the old side",
       "--- a/only.py\n+++ b/only.py\n@@ -1 +1 @@\n-a\n+b\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.diff), c.want);
  }
}

}  // namespace
}  // namespace korvane::query
