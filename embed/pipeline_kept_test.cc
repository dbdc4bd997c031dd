#include "embed/pipeline_kept.h"

#include "gtest/gtest.h"

namespace korvane::embed::pipeline {
namespace {

void expect_same(const Work& got, const Work& want) {
  EXPECT_EQ(got.meta, want.meta);
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.first_line, want.first_line);
  EXPECT_EQ(got.rest, want.rest);
  EXPECT_EQ(got.key, want.key);
}

// Works taken back equal the works added, batch for batch, whatever the text's lines, the path's
// length or bytes; reading a batch leaves it in place, taking it lets it go.
TEST(KeptBatches, GivesBackTheWorksAsAdded) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string path;
    uint32_t start, end;
  };
  const std::vector<Case> cases = {
      {"no line feed", "int x;", "a.c", 1, 1},
      {"header and body", "// f\nint f() {\n  return 1;\n}\n", "src/long/path/to/f.cc", 3, 7},
      {"empty text", "", "e.py", 0, 0},
      {"leading line feed", "\nbody", "", 2, 3},
      {"zero bytes and utf-8", std::string("a\0b\n\xc3\xa9\n", 7), "d\xc3\xa9j\xc3\xa0.rs", 9,
       UINT32_MAX},
  };
  std::vector<Work> first, second;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    (i % 2 == 0 ? first : second).push_back(make_work(c.text, "repo", c.path, c.start, c.end));
  }
  KeptBatches kept;
  kept.add(first);
  kept.add({});
  kept.add(second);
  ASSERT_EQ(kept.size(), 3u);
  const std::vector<std::vector<Work>> want = {first, {}, second};
  for (int round = 0; round < 2; ++round) {
    for (size_t b = 0; b < want.size(); ++b) {
      SCOPED_TRACE("batch " + std::to_string(b) + " round " + std::to_string(round));
      const std::vector<Work> got = round == 0 ? kept.works(b, "repo") : kept.take(b, "repo");
      ASSERT_EQ(got.size(), want[b].size());
      for (size_t i = 0; i < got.size(); ++i) expect_same(got[i], want[b][i]);
    }
  }
  EXPECT_TRUE(kept.works(0, "repo").empty());
  kept.clear();
  EXPECT_EQ(kept.size(), 0u);
}

}  // namespace
}  // namespace korvane::embed::pipeline
