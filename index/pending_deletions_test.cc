#include "index/pending_deletions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "index/merge_testing.h"
#include "index/shard_set.h"
#include "index/shard_testing.h"

namespace korvane::index {
namespace {

using testing::make_doc;
using testing::TempDir;
using testing::write_shard;

std::string name_of(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// repo:path -> content of every visible document.
std::map<std::string, std::string> visible(const ShardSet& set) {
  std::map<std::string, std::string> out;
  for (const auto& d : set.cache().docs) {
    const Shard& s = set.shard(d.shard);
    out[s.repos()[d.meta.repo_id] + ":" + std::string(d.meta.path)] = *s.content(d.docid);
  }
  return out;
}

std::map<std::string, std::string> visible(const std::string& dir) {
  auto set = ShardSet::open_dir(dir);
  EXPECT_TRUE(set.ok()) << set.error().to_string();
  return set.ok() ? visible(*set) : std::map<std::string, std::string>{};
}

std::vector<std::string> pending_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".pending") != std::string::npos)
      out.push_back(e.path().filename().string());
  return out;
}

TEST(PendingDeletions, RecordsReadBackAsWritten) {
  struct Case {
    std::string_view name;
    PendingDeletion d;
  } cases[] = {
      {"after a new shard",
       {"r", "shard-01AAAAAAAAAAAAAAAAAAAAAAAA.vrsk", false, false, {"a.go", "b/c.go"}}},
      {"from the newest shard", {"r", "shard-01B.vrsk", true, false, {"x"}}},
      {"every document", {"r", "shard-01C.vrsk", false, true, {}}},
      {"nothing", {"r", "shard-01D.vrsk", false, false, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto back = decode_pending(encode_pending(c.d));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, c.d);
  }
  EXPECT_EQ(encode_pending(cases[0].d),
            "{\"repo\":\"r\",\"after\":\"shard-01AAAAAAAAAAAAAAAAAAAAAAAA.vrsk\","
            "\"paths\":[\"a.go\",\"b/c.go\"],\"crc32c\":\"4c1b9674\"}\n");
  // A record of the previous release, without a checksum, reads as it did.
  auto old = decode_pending(
      "{\"repo\":\"r\",\"after\":\"shard-01AAAAAAAAAAAAAAAAAAAAAAAA.vrsk\","
      "\"paths\":[\"a.go\",\"b/c.go\"]}\n");
  ASSERT_TRUE(old.ok()) << old.error().to_string();
  EXPECT_EQ(*old, cases[0].d);
}

TEST(PendingDeletions, DamagedRecordsAreRefused) {
  const std::string sound = encode_pending({"r", "s.vrsk", false, false, {"a.go", "c.go"}});
  ASSERT_TRUE(decode_pending(sound).ok());
  auto swap = [](std::string text, std::string_view from, std::string_view to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  struct Case {
    std::string_view name;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"repo\":"},
      {"not an object", "[1]"},
      {"no repository", "{\"after\":\"s.vrsk\",\"paths\":[]}"},
      {"no anchor", "{\"repo\":\"r\",\"paths\":[]}"},
      {"two anchors", "{\"repo\":\"r\",\"after\":\"a\",\"from\":\"b\"}"},
      {"an anchor in another folder", "{\"repo\":\"r\",\"after\":\"../s.vrsk\"}"},
      {"paths not a list", "{\"repo\":\"r\",\"after\":\"s.vrsk\",\"paths\":\"a\"}"},
      {"a path not text", "{\"repo\":\"r\",\"after\":\"s.vrsk\",\"paths\":[1]}"},
      {"a key it does not have", "{\"repo\":\"r\",\"after\":\"s.vrsk\",\"crc32s\":\"0\"}"},
      {"a path changed", swap(sound, "a.go", "b.go")},
      {"the repository changed", swap(sound, "\"r\"", "\"q\"")},
      {"the anchor changed", swap(sound, "\"after\"", "\"from\"")},
      {"a path dropped", swap(sound, "\"a.go\",", "")},
      {"the checksum changed", swap(sound, "\"crc32c\":\"", "\"crc32c\":\"0")},
      {"the checksum not text", swap(sound, "\"crc32c\":\"", "\"crc32c\":1,\"x\":\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_FALSE(decode_pending(c.text).ok());
  }
}

// Three shards of repository "r" (and one document of "other"), oldest first, and what a record
// anchored to one of them hides.
class PendingOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = write_shard(dir_.path(),
                       {make_doc("a.go", "a one"), make_doc("b.go", "b one"),
                        make_doc("c.go", "c one"), make_doc("x.go", "x other", 1)},
                       {"r", "other"}, 1000);
    mid_ = write_shard(dir_.path(), {make_doc("b.go", "b two")}, {"r"}, 2000);
    new_ = write_shard(dir_.path(), {make_doc("a.go", "a three"), make_doc("d.go", "d three")},
                       {"r"}, 3000);
    ASSERT_FALSE(old_.empty() || mid_.empty() || new_.empty());
  }
  void record(PendingDeletion d) { ASSERT_TRUE(write_pending(dir_.path(), d).ok()); }

  TempDir dir_;
  std::string old_, mid_, new_;
};

TEST_F(PendingOpen, RecordsHideWhatTheyReach) {
  const std::map<std::string, std::string> all = {{"r:a.go", "a three"},
                                                  {"r:b.go", "b two"},
                                                  {"r:c.go", "c one"},
                                                  {"r:d.go", "d three"},
                                                  {"other:x.go", "x other"}};
  struct Case {
    std::string_view name;
    std::string anchor;  // "old", "mid", "new" or a missing file
    bool included, every;
    std::vector<std::string> paths;
    std::vector<std::string> hidden;  // of `all`
  } cases[] = {
      {"after the new shard", "new", false, false, {"a.go", "b.go"}, {"r:b.go"}},
      {"every document after the new shard", "new", false, true, {}, {"r:b.go", "r:c.go"}},
      {"from the middle shard on", "mid", true, false, {"b.go"}, {"r:b.go"}},
      {"after the middle shard, not in it", "mid", false, false, {"b.go", "c.go"}, {"r:c.go"}},
      {"an anchor not in the folder", "missing", false, true, {}, {}},
      {"a path of no document", "new", false, false, {"zz.go"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::string anchor = c.anchor == "old"   ? name_of(old_)
                         : c.anchor == "mid" ? name_of(mid_)
                         : c.anchor == "new" ? name_of(new_)
                                             : "shard-01ZZZZZZZZZZZZZZZZZZZZZZZZ.vrsk";
    record({"r", anchor, c.included, c.every, c.paths});
    std::map<std::string, std::string> want = all;
    for (const std::string& h : c.hidden) want.erase(h);
    auto set = ShardSet::open_dir(dir_.path());
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(visible(*set), want);
    ASSERT_EQ(set->pending().size(), 1u);
    EXPECT_EQ(set->pending()[0].anchored, c.anchor != "missing");
    // Hidden in memory only: the file still holds no tombstone.
    for (const Shard& s : set->shards()) EXPECT_TRUE(s.read_tombstones_now()->empty());
    for (const std::string& f : pending_files(dir_.path()))
      ASSERT_EQ(::unlink((dir_.path() + "/" + f).c_str()), 0);
  }
}

// A damaged record fails every open, naming the file and the re-index that mends it, or is kept
// aside for that re-index; the temporary file of a record is no record.
TEST_F(PendingOpen, ADamagedRecordFailsEveryOpenNamingIt) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string repair;
  } cases[] = {
      {"cut short with its repository", "{\"repo\":\"r\",\"after\":\"shard-01",
       "(to mend it, re-index its repository: korvane reindex --repo r)"},
      {"a repository that needs quoting", "{\"repo\":\"my r\",\"after\":1}",
       "(to mend it, re-index its repository: korvane reindex --repo 'my r')"},
      {"cut short before its repository",
       "{\"repo\":", "(to mend it, re-index every repository: korvane reindex --all)"},
  };
  std::ofstream(dir_.path() + "/deletions-01BBBBBBBBBBBBBBBBBBBBBBBB.pending.tmp.1")
      << encode_pending({"r", name_of(new_), false, true, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::string path = dir_.path() + "/deletions-01AAAAAAAAAAAAAAAAAAAAAAAA.pending";
    std::ofstream(path) << c.text;
    auto set = ShardSet::open_dir(dir_.path());
    ASSERT_FALSE(set.ok());
    const std::string error = set.error().to_string();
    EXPECT_EQ(error.rfind("damaged record of pending deletions " + path + ": ", 0), 0u) << error;
    EXPECT_TRUE(error.ends_with(c.repair)) << error;

    auto aside = ShardSet::open_dir(dir_.path(), nullptr, OnDamagedShard::kFail,
                                    OnDamagedRecord::kKeepAside);
    ASSERT_TRUE(aside.ok()) << aside.error().to_string();
    EXPECT_EQ(visible(*aside).size(), 5u);
    EXPECT_TRUE(aside->pending().empty());
    ASSERT_EQ(aside->damaged_pending().size(), 1u);
    EXPECT_EQ(aside->damaged_pending()[0].path, path);
    EXPECT_EQ(aside->damaged_pending()[0].error.to_string(), error);
  }
}

// The merge leaves out what records hide, whether their anchor is among its inputs or not, and
// the answers stay those of the records at each of its steps (a merge stopped there), after a
// whole merge of what it left, and once the records are gone.
TEST_F(PendingOpen, MergeLeavesOutWhatARecordHides) {
  const std::map<std::string, std::string> want = {{"r:a.go", "a three"}, {"r:d.go", "d three"}};
  for (size_t keep : {1u, 2u}) {
    SCOPED_TRACE("keep " + std::to_string(keep));
    TempDir copy;
    std::filesystem::copy(dir_.path(), copy.path(), std::filesystem::copy_options::recursive);
    ASSERT_TRUE(
        write_pending(copy.path(), {"r", name_of(new_), false, false, {"b.go", "c.go"}}).ok());
    ASSERT_TRUE(write_pending(copy.path(), {"other", name_of(mid_), true, false, {"x.go"}}).ok());
    std::vector<std::pair<std::string, std::unique_ptr<TempDir>>> steps;
    testing::set_merge_step_hook([&](std::string_view step) {
      auto stopped = std::make_unique<TempDir>();
      std::filesystem::copy(copy.path(), stopped->path(), std::filesystem::copy_options::recursive);
      steps.emplace_back(std::string(step), std::move(stopped));
    });
    auto set = ShardSet::open_dir(copy.path());
    ASSERT_TRUE(set.ok());
    Status merged = set->merge(copy.path(), keep);
    testing::set_merge_step_hook(nullptr);
    ASSERT_TRUE(merged.ok()) << merged.error().to_string();
    EXPECT_EQ(visible(*set), want);
    EXPECT_EQ(visible(copy.path()), want);
    for (const auto& [step, stopped] : steps) {
      SCOPED_TRACE("stopped after " + step);
      EXPECT_EQ(visible(stopped->path()), want);
      auto again = ShardSet::open_dir(stopped->path());
      ASSERT_TRUE(again.ok());
      ASSERT_TRUE(again->merge(stopped->path(), 1).ok());
      EXPECT_EQ(visible(stopped->path()), want);
    }
    for (const std::string& f : pending_files(copy.path()))
      ASSERT_EQ(::unlink((copy.path() + "/" + f).c_str()), 0);
    EXPECT_EQ(visible(copy.path()), want);
  }
}

// A record written while a merge runs, anchored to one of its inputs (a run that writes no shard
// anchors there), is carried into the compound shard as tombstones: the anchor goes with the
// merge, and the record with it would hide nothing any more.
TEST_F(PendingOpen, MergeCarriesARecordWrittenAfterItsInputsWereOpened) {
  auto set = ShardSet::open_dir(dir_.path());
  ASSERT_TRUE(set.ok());
  ASSERT_TRUE(write_pending(dir_.path(), {"r", name_of(mid_), true, false, {"b.go", "c.go"}}).ok());
  ASSERT_TRUE(set->merge(dir_.path(), 1).ok());
  for (const std::string& f : pending_files(dir_.path()))
    ASSERT_EQ(::unlink((dir_.path() + "/" + f).c_str()), 0);
  EXPECT_EQ(visible(dir_.path()),
            (std::map<std::string, std::string>{
                {"r:a.go", "a three"}, {"r:d.go", "d three"}, {"other:x.go", "x other"}}));
}

// A record written after the merge's inputs were opened, anchored to a run's shard that took its
// name after that (the merge waited for the run, which then died before its tombstones): what it
// reaches among the inputs, those that sort after its anchor as readers order them, is deleted
// in the compound shard, whatever place the compound shard takes, and stays deleted once the
// record is gone; what it does not reach stays.
TEST_F(PendingOpen, MergeDeletesWhatARecordAnchoredToALaterShardReaches) {
  struct Case {
    std::string_view name;
    uint64_t created;  // of the run's shard
    std::map<std::string, std::string> want;
  } cases[] = {
      {"the run's shard newer than every input",
       4000,
       {{"r:b.go", "b four"}, {"r:d.go", "d three"}, {"other:x.go", "x other"}}},
      {"the run's shard between two inputs",
       2500,
       {{"r:a.go", "a three"},
        {"r:b.go", "b four"},
        {"r:d.go", "d three"},
        {"other:x.go", "x other"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir copy;
    std::filesystem::copy(dir_.path(), copy.path(), std::filesystem::copy_options::recursive);
    auto set = ShardSet::open_dir(copy.path());
    ASSERT_TRUE(set.ok());
    const std::string run =
        write_shard(copy.path(), {make_doc("b.go", "b four")}, {"r"}, c.created);
    ASSERT_FALSE(run.empty());
    ASSERT_TRUE(
        write_pending(copy.path(), {"r", name_of(run), false, false, {"a.go", "b.go", "c.go"}})
            .ok());
    ASSERT_EQ(visible(copy.path()), c.want);
    Status merged = set->merge(copy.path(), 1);
    ASSERT_TRUE(merged.ok()) << merged.error().to_string();
    EXPECT_EQ(visible(copy.path()), c.want);
    for (const std::string& f : pending_files(copy.path()))
      ASSERT_EQ(::unlink((copy.path() + "/" + f).c_str()), 0);
    EXPECT_EQ(visible(copy.path()), c.want);
  }
}

TEST(PendingDeletions, LeftoverTemporaryFilesOfGoneWritersAreSwept) {
  TempDir dir;
  // A process id no process has (above the kernel's limit), and this process's own.
  const std::string gone = dir.path() + "/deletions-01A.pending.tmp.4194305";
  const std::string live = dir.path() + "/deletions-01B.pending.tmp." + std::to_string(::getpid());
  std::ofstream(gone) << "x";
  std::ofstream(live) << "x";
  EXPECT_EQ(sweep_pending_leftovers(dir.path()), 1u);
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_TRUE(std::filesystem::exists(live));
}

}  // namespace
}  // namespace korvane::index
