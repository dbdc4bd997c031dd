#include "ingest/team_layers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/log.h"
#include "gtest/gtest.h"
#include "ingest/test_util.h"

namespace korvane::ingest {
namespace {

using testing::TempDir;
using testing::write_file;

OverlayState state(std::string repo, std::optional<std::string> shard,
                   std::vector<std::string> deleted = {}) {
  OverlayState s;
  s.repo = std::move(repo);
  s.user = "ann";
  s.base = std::string(40, 'a');
  s.shard = std::move(shard);
  s.deleted = std::move(deleted);
  s.patch_hash = std::string(64, 'f');
  s.updated_at = "2024-01-02T03:04:05Z";
  return s;
}

// Sets a file's modification time to `age` before now.
void age_file(const std::string& path, std::chrono::seconds age) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2] = {now, now};
  times[1].tv_sec -= age.count();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

class TeamLayersTest : public ::testing::Test {
 protected:
  std::string repos() const { return data_.path() + "/team/ann/repos"; }
  std::string shards() const { return data_.path() + "/team/ann/shards"; }
  void save(const OverlayState& s) { ASSERT_TRUE(save_overlay(data_.path(), s).ok()); }
  TempDir data_;
};

TEST_F(TeamLayersTest, MissingUserHasNothing) {
  EXPECT_TRUE(user_overlays(data_.path(), "nobody").empty());
  EXPECT_EQ(user_layer(data_.path(), "nobody"), OverlayLayer{});
  EXPECT_EQ(user_stamp(data_.path(), "nobody"), 0u);
  EXPECT_EQ(prune_overlays(data_.path(), std::chrono::hours(1)), 0u);
}

TEST_F(TeamLayersTest, ListLayerAndStamp) {
  save(state("b", "s1.vrsk", {"x/gone.rs"}));
  save(state("a", std::nullopt, {"old.rs", "y.rs"}));
  write_file(repos() + "/broken.json", "{not json");
  write_file(repos() + "/.b.json.tmp", "{}");
  write_file(repos() + "/b.lock", "1@h");

  auto list = user_overlays(data_.path(), "ann");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].repo, "a");
  EXPECT_EQ(list[1].repo, "b");

  OverlayLayer layer = user_layer(data_.path(), "ann");
  EXPECT_EQ(layer.shard_dir, shards());
  EXPECT_EQ(layer.shards, std::vector<std::string>{shards() + "/s1.vrsk"});
  EXPECT_EQ(layer.hidden, (std::set<std::pair<std::string, std::string>>{
                              {"a", "old.rs"}, {"a", "y.rs"}, {"b", "x/gone.rs"}}));

  // Only deletions: hidden pairs, no shard folder.
  TempDir other;
  ASSERT_TRUE(save_overlay(other.path(), state("a", std::nullopt, {"z"})).ok());
  EXPECT_FALSE(user_layer(other.path(), "ann").shard_dir);
  EXPECT_TRUE(user_layer(other.path(), "ann").shards.empty());

  // The shards are the ones the states name, in their order, whatever else the folder holds; a
  // name reaching out of the folder names none.
  TempDir several;
  ASSERT_TRUE(save_overlay(several.path(), state("b", "b2.vrsk", {})).ok());
  ASSERT_TRUE(save_overlay(several.path(), state("a", "a2.vrsk", {})).ok());
  ASSERT_TRUE(save_overlay(several.path(), state("c", "../c.vrsk", {})).ok());
  write_file(several.path() + "/team/ann/shards/stray.vrsk", "");
  const std::string dir = several.path() + "/team/ann/shards";
  EXPECT_EQ(user_layer(several.path(), "ann").shards,
            (std::vector<std::string>{dir + "/a2.vrsk", dir + "/b2.vrsk"}));

  // The stamp sees the unparsable file too; touching any state file changes it; files that are
  // not *.json do not count.
  const uint64_t s0 = user_stamp(data_.path(), "ann");
  EXPECT_NE(s0, 0u);
  age_file(repos() + "/broken.json", std::chrono::seconds(100));
  const uint64_t s1 = user_stamp(data_.path(), "ann");
  EXPECT_NE(s1, s0);
  age_file(repos() + "/a.json", std::chrono::seconds(50));
  const uint64_t s2 = user_stamp(data_.path(), "ann");
  EXPECT_NE(s2, s1);
  EXPECT_EQ(user_stamp(data_.path(), "ann"), s2);
  write_file(repos() + "/b.lock", "2@h");
  write_file(repos() + "/.a.json.tmp", "x");
  EXPECT_EQ(user_stamp(data_.path(), "ann"), s2);
  std::filesystem::remove(repos() + "/broken.json");
  EXPECT_NE(user_stamp(data_.path(), "ann"), s2);
}

TEST_F(TeamLayersTest, PruneBoundariesAndOrphanShards) {
  using std::chrono::seconds;
  const seconds day(86400);
  const auto ttl = 7 * day;
  save(state("old", "old.vrsk"));
  write_file(shards() + "/old.vrsk", "x");
  save(state("fresh", "fresh.vrsk"));
  write_file(shards() + "/fresh.vrsk", "x");
  write_file(repos() + "/junk.json", "{");
  age_file(repos() + "/old.json", ttl + seconds(1));
  age_file(repos() + "/fresh.json", 6 * day);
  age_file(shards() + "/fresh.vrsk", 8 * day);  // named by a live state: kept whatever its age
  age_file(repos() + "/junk.json", ttl + seconds(1));
  // Shards no state names: an old one left by a failed update, and a fresh one whose state is
  // about to be saved.
  write_file(shards() + "/orphan.vrsk", "x");
  age_file(shards() + "/orphan.vrsk", ttl + seconds(1));
  write_file(shards() + "/new.vrsk", "x");
  // Kept base indexes: of a live overlay (kept whatever their age), of an overlay that expires
  // now and of a repository without one (both removed once old), and a fresh one.
  const std::string bases = data_.path() + "/team/ann/bases";
  for (const char* name : {"fresh.index", "fresh.base", "old.index", "old.base", "gone.index",
                           "gone.index.lock", "new.index", "notes.txt"}) {
    write_file(bases + "/" + name, "x");
    if (std::string_view(name) != "new.index") age_file(bases + "/" + name, ttl + seconds(1));
  }
  // Not user folders.
  write_file(data_.path() + "/team/.fetch/core", "");
  age_file(data_.path() + "/team/.fetch/core", 30 * day);
  const std::string long_user(65, 'u');
  const std::string long_state = data_.path() + "/team/" + long_user + "/repos/r.json";
  write_file(long_state, "{");
  age_file(long_state, 30 * day);

  ::testing::internal::CaptureStderr();
  const size_t removed = prune_overlays(data_.path(), ttl);
  const std::string log_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(removed, 2u);
  EXPECT_FALSE(exists(repos() + "/old.json"));
  EXPECT_FALSE(exists(shards() + "/old.vrsk"));
  EXPECT_FALSE(exists(repos() + "/junk.json"));
  EXPECT_NE(log_text.find("unreadable overlay state; removing"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find(repos() + "/junk.json"), std::string::npos) << log_text;
  EXPECT_TRUE(exists(repos() + "/fresh.json"));
  EXPECT_TRUE(exists(shards() + "/fresh.vrsk"));
  EXPECT_FALSE(exists(shards() + "/orphan.vrsk"));
  EXPECT_TRUE(exists(shards() + "/new.vrsk"));
  EXPECT_TRUE(exists(data_.path() + "/team/.fetch/core"));
  EXPECT_TRUE(exists(long_state));
  for (const char* name : {"fresh.index", "fresh.base", "new.index", "notes.txt"})
    EXPECT_TRUE(exists(bases + "/" + name)) << name;
  for (const char* name : {"old.index", "old.base", "gone.index", "gone.index.lock"})
    EXPECT_FALSE(exists(bases + "/" + name)) << name;

  // Exactly the time-to-live is not enough: the file is left (the margin keeps the test steady).
  age_file(repos() + "/fresh.json", ttl - seconds(5));
  EXPECT_EQ(prune_overlays(data_.path(), ttl), 0u);
  EXPECT_TRUE(exists(repos() + "/fresh.json"));
}

}  // namespace
}  // namespace korvane::ingest
