#include "ingest/team_state.h"

#include <sys/stat.h>

#include <filesystem>

#include "gtest/gtest.h"
#include "ingest/test_util.h"

namespace korvane::ingest {
namespace {

using testing::read_whole;
using testing::TempDir;
using testing::write_file;

OverlayState sample() {
  OverlayState s;
  s.repo = "core";
  s.user = "ann@x.io";
  s.base = std::string(40, 'a');
  s.shard = "01J0ABC.vrsk";
  s.changed = {"src/a b.rs", "src/\"q\".rs"};
  s.deleted = {};
  s.patch_hash = std::string(64, 'f');
  s.updated_at = "2024-01-02T03:04:05Z";
  return s;
}

TEST(OverlayStateFile, ExactBytesAndRoundTrip) {
  OverlayState s = sample();
  auto text = overlay_state_to_json(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(
      *text,
      "{\n"
      "  \"repo\": \"core\",\n"
      "  \"user\": \"ann@x.io\",\n"
      "  \"base\": \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n"
      "  \"shard\": \"01J0ABC.vrsk\",\n"
      "  \"changed\": [\n"
      "    \"src/a b.rs\",\n"
      "    \"src/\\\"q\\\".rs\"\n"
      "  ],\n"
      "  \"deleted\": [],\n"
      "  \"patch_hash\": \"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\",\n"
      "  \"updated_at\": \"2024-01-02T03:04:05Z\"\n"
      "}");
  auto back = overlay_state_from_json(*text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, s);

  s.shard.reset();
  s.deleted = {"gone.txt"};
  text = overlay_state_to_json(s);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("  \"shard\": null,\n"), std::string::npos);
  EXPECT_NE(text->find("  \"deleted\": [\n    \"gone.txt\"\n  ],\n"), std::string::npos);
  back = overlay_state_from_json(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);

  s.changed = {std::string("bad\xff")};
  EXPECT_FALSE(overlay_state_to_json(s).ok());
}

TEST(OverlayStateFile, ReadingRules) {
  const std::string full =
      R"({"repo":"r","user":"u","base":"b","changed":[],"deleted":["d"],"patch_hash":"h",)"
      R"("updated_at":"t")";
  struct Case {
    std::string_view name;
    std::string text;
    bool ok;
    std::string_view error_part;
  };
  const Case cases[] = {
      {"no shard key", full + "}", true, ""},
      {"extra key", full + R"(,"newer":{"x":1}})", true, ""},
      {"shard null", full + R"(,"shard":null})", true, ""},
      {"missing updated_at",
       R"({"repo":"r","user":"u","base":"b","changed":[],"deleted":[],"patch_hash":"h"})", false,
       "missing field `updated_at`"},
      {"repeated key", full + R"(,"repo":"x"})", false, "duplicate field `repo`"},
      {"wrong type", full + R"(,"shard":3})", false, "invalid type"},
      {"list of numbers",
       R"({"repo":"r","user":"u","base":"b","changed":[1],"deleted":[],"patch_hash":"h",)"
       R"("updated_at":"t"})",
       false, "invalid type"},
      {"trailing text", full + "} x", false, ""},
      {"not an object", "[]", false, "invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = overlay_state_from_json(c.text);
    ASSERT_EQ(s.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(s->repo, "r");
      EXPECT_EQ(s->deleted, std::vector<std::string>{"d"});
      EXPECT_FALSE(s->shard.has_value());
    } else {
      EXPECT_NE(s.error().to_string().find(c.error_part), std::string::npos)
          << s.error().to_string();
    }
  }
}

TEST(OverlayStateFile, SaveCreatesFoldersAndReplacesWhole) {
  TempDir dir;
  OverlayState s = sample();
  ASSERT_TRUE(save_overlay(dir.path(), s).ok());
  const std::string path = overlay_state_path(dir.path(), "ann@x.io", "core");
  EXPECT_EQ(path, dir.path() + "/team/ann@x.io/repos/core.json");
  const std::string first = read_whole(path);
  EXPECT_EQ(first, *overlay_state_to_json(s));
  ASSERT_TRUE(save_overlay(dir.path(), s).ok());
  EXPECT_EQ(read_whole(path), first);
  // Only the state file remains: no temporary name is left after a save.
  size_t entries = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  auto read = read_overlay_state(path);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, s);

  // A folder in the state file's place: the save fails and the folder stays.
  OverlayState other = s;
  other.repo = "blocked";
  std::filesystem::create_directories(overlay_state_path(dir.path(), s.user, "blocked"));
  EXPECT_FALSE(save_overlay(dir.path(), other).ok());
  EXPECT_TRUE(std::filesystem::is_directory(overlay_state_path(dir.path(), s.user, "blocked")));
}

TEST(OverlayStateFile, RetireShard) {
  TempDir dir;
  const std::string shards = dir.sub("shards");
  write_file(shards + "/a.vrsk", "x");
  retire_shard(shards + "/a.vrsk");
  EXPECT_FALSE(std::filesystem::exists(shards + "/a.vrsk"));
  EXPECT_FALSE(std::filesystem::exists(shards + "/a.stale"));
  retire_shard(shards + "/a.vrsk");  // already gone: nothing happens

  // A folder in a shard's place cannot be unlinked: it is renamed aside.
  struct Case {
    std::string_view name, from, to;
  };
  const Case cases[] = {
      {"extension replaced", "b.vrsk", "b.stale"},
      {"no extension", "c", "c.stale"},
      {"hidden name", ".d", ".d.stale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(shards + "/" + std::string(c.from) + "/inner");
    retire_shard(shards + "/" + std::string(c.from));
    EXPECT_FALSE(std::filesystem::exists(shards + "/" + std::string(c.from)));
    EXPECT_TRUE(std::filesystem::is_directory(shards + "/" + std::string(c.to)));
  }
}

}  // namespace
}  // namespace korvane::ingest
