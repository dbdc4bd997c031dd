#include "embed/pipeline_kept.h"

#include "core/temp_dir.h"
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
// length or bytes, and whether a batch is read back before or after others were added; reading
// a batch leaves it in place, taking it lets it go.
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
  TempDir dir;
  KeptBatches kept(dir.path());
  auto expect_batch = [&](const Result<std::vector<Work>>& got, const std::vector<Work>& want) {
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_EQ(got->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) expect_same((*got)[i], want[i]);
  };
  ASSERT_TRUE(kept.add(first).ok());
  expect_batch(kept.works(0, "repo"), first);  // read back while batches are still added
  ASSERT_TRUE(kept.add({}).ok());
  ASSERT_TRUE(kept.add(second).ok());
  ASSERT_EQ(kept.size(), 3u);
  const std::vector<std::vector<Work>> want = {first, {}, second};
  for (int round = 0; round < 2; ++round) {
    for (size_t b = 0; b < want.size(); ++b) {
      SCOPED_TRACE("batch " + std::to_string(b) + " round " + std::to_string(round));
      expect_batch(round == 0 ? kept.works(b, "repo") : kept.take(b, "repo"), want[b]);
    }
  }
  expect_batch(kept.works(0, "repo"), {});
  kept.clear();
  EXPECT_EQ(kept.size(), 0u);
  // A folder where no file can be made: the batch is refused, not lost silently.
  KeptBatches nowhere(dir / "missing");
  EXPECT_FALSE(nowhere.add(first).ok());
}

}  // namespace
}  // namespace korvane::embed::pipeline
