#include "embed/rindex_seen.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "embed/rindex_embedder.h"
#include "embed/rindex_model.h"

namespace korvane::embed {
namespace {

namespace fs = std::filesystem;

SeenKey key_n(uint8_t n) {
  SeenKey k{};
  k.fill(n);
  return k;
}

std::string keys_bytes(std::initializer_list<uint8_t> ns) {
  std::string out;
  for (uint8_t n : ns) out.append(16, char(n));
  return out;
}

void write_bytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A list is settled with the mark of the model on disk: keys past it are cut, a list shorter than
// it is an error naming both files and the fix, and without a mark the list stays as it is.
TEST(SeenList, SettlesWithTheModelsMark) {
  struct Case {
    std::string_view name;
    std::string list;  // "-": no list
    std::optional<uint64_t> mark;
    std::string want_list;  // "-": no list
    bool fails;
  };
  const std::string three = keys_bytes({1, 2, 3});
  const Case cases[] = {
      {"in step", three, 48, three, false},
      {"keys past the mark", three, 16, keys_bytes({1}), false},
      {"a torn record past the mark", three + "torn", 48, three, false},
      {"no model: nothing learned", three, 0, "", false},
      {"no mark: as it is", three + "torn", std::nullopt, three + "torn", false},
      {"no list, nothing learned", "-", 0, "-", false},
      {"a key lost", three.substr(0, 32), 48, three.substr(0, 32), true},
      {"half a key lost", three.substr(0, 40), 48, three.substr(0, 40), true},
      {"the list lost", "-", 48, "-", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = rindex_seen_list_path(dir.path());
    EXPECT_EQ(path, dir / "embcas/rindex-v2/seen.idx");
    if (c.list != "-") write_bytes(path, c.list);
    auto lock = SeenListLock::take(path, false);
    ASSERT_TRUE(lock.ok()) << lock.error().to_string();
    Status st = lock->settle(c.mark, "the-model");
    if (c.fails) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(),
                path + ": the seen-list holds " +
                    std::to_string(c.list == "-" ? 0 : c.list.size() / 16) +
                    " keys, fewer than the 3 the model the-model learned from; rebuild the model "
                    "with `korvane embed --rebuild-model`");
    } else {
      EXPECT_TRUE(st.ok()) << st.error().to_string();
    }
    if (c.want_list == "-") {
      EXPECT_FALSE(fs::exists(path));
    } else {
      EXPECT_EQ(*read_file(path), c.want_list);
    }
  }
}

// A save appends the keys the model learned since the last one and writes the list's length as
// the model's mark; a save that finds keys a dead save appended past the mark cuts them first.
TEST(SeenList, SavesPublishTheModelWithItsKeys) {
  TempDir dir;
  auto e = *RandomIndexingEmbedder::open(dir.path());
  const std::string list = e->seen_list_path();
  ASSERT_TRUE(e->observe(std::vector<std::string>{"alpha beta", "gamma delta"}).ok());
  const SeenKey a = key_n(1), b = key_n(2);
  e->hold_learned(std::vector<SeenKey>{a, b, a});
  EXPECT_TRUE(e->holds_learned(a));
  ASSERT_TRUE(e->save_now().ok());
  EXPECT_FALSE(e->holds_learned(a));
  EXPECT_EQ(*read_file(list), keys_bytes({1, 2}));
  EXPECT_EQ(model_seen_mark(e->path()), std::optional<uint64_t>(32));

  // A save killed after its append: keys past the mark.
  std::string left = *read_file(list) + keys_bytes({9}) + "torn";
  write_bytes(list, left);
  auto again = *RandomIndexingEmbedder::open(dir.path());
  ASSERT_TRUE(again->settle_seen_list().ok());
  EXPECT_EQ(*read_file(list), keys_bytes({1, 2}));
  write_bytes(list, left);
  again->hold_learned(std::vector<SeenKey>{key_n(3)});
  ASSERT_TRUE(again->save_now().ok());
  EXPECT_EQ(*read_file(list), keys_bytes({1, 2, 3}));
  EXPECT_EQ(model_seen_mark(again->path()), std::optional<uint64_t>(48));

  // No model: nothing learned, whatever the list holds.
  fs::remove(again->path());
  EXPECT_EQ(model_seen_mark(again->path()), std::optional<uint64_t>(0));
  auto fresh = *RandomIndexingEmbedder::open(dir.path());
  ASSERT_TRUE(fresh->settle_seen_list().ok());
  EXPECT_EQ(*read_file(list), "");
}

}  // namespace
}  // namespace korvane::embed
