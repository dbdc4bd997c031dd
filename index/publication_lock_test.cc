#include "index/publication_lock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "index/shard.h"
#include "index/shard_set.h"
#include "index/shard_testing.h"
#include "index/shard_writer.h"

namespace korvane::index {
namespace {

using testing::make_doc;
using testing::TempDir;
using testing::write_shard;

std::string file_name(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Two holders take turns, whether in two threads of one process or not: the second waits (the
// wait hook tells it, on the waiting thread) until the first lets go. A thread asking again for a
// lock it holds is refused rather than left waiting for itself.
TEST(PublicationLock, HoldersTakeTurns) {
  TempDir dir;
  PublicationLock first;
  ASSERT_TRUE(first.acquire(dir.path()).ok());
  ASSERT_TRUE(first.held());
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/" + std::string(kPublicationLockName)));
  EXPECT_TRUE(first.acquire(dir.path()).ok());  // the same value: nothing to do

  PublicationLock again;
  Status refused = again.acquire(dir.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().to_string().find("held by this thread already"), std::string::npos);
  EXPECT_FALSE(again.held());

  std::mutex m;
  std::condition_variable cv;
  bool waiting = false, second_held = false;
  testing::set_publication_wait_hook([&](const std::string&) {
    std::lock_guard<std::mutex> lock(m);
    waiting = true;
    cv.notify_all();
  });
  std::thread other([&] {
    PublicationLock second;
    ASSERT_TRUE(second.acquire(dir.path()).ok());
    std::lock_guard<std::mutex> lock(m);
    second_held = second.held();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return waiting; });
    EXPECT_FALSE(second_held);
  }
  first.release();
  other.join();
  testing::set_publication_wait_hook(nullptr);
  EXPECT_TRUE(second_held);
  // Released with its holder: the file stays, free.
  EXPECT_TRUE(again.acquire(dir.path()).ok());
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/" + std::string(kPublicationLockName)));
}

// Readers never create the lock file: a folder opened and read is left as it was.
TEST(PublicationLock, ReadersLeaveNoLockFile) {
  TempDir dir;
  ASSERT_FALSE(write_shard(dir.path(), {make_doc("a.go", "a")}).empty());
  auto set = ShardSet::open_dir(dir.path());
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->visible_docs().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + std::string(kPublicationLockName)));
}

// The place of a shard published now sorts before every shard in place, as readers sort them.
TEST(PublicationLock, TheNewestPlace) {
  struct Shard {
    uint64_t created;
    std::string name;  // the file name; empty: the writer's own
  };
  struct Case {
    std::string_view name;
    std::vector<Shard> in_place;
    uint64_t created;
    uint64_t want_created;
    std::string want_ulid;  // empty: any new ULID
  } cases[] = {
      {"an empty folder", {}, 1000, 1000, ""},
      {"only older shards", {{900, ""}, {999, ""}}, 1000, 1000, ""},
      {"a later shard", {{900, ""}, {1200, ""}}, 1000, 1200, ""},
      {"a name of the same time sorting after any new one",
       {{1000, "shard-7ZZZZZZZZZZZZZZZZZZZZZZZZX.vrsk"}},
       1000,
       1000,
       "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      {"a name no ULID sorts after", {{1000, "shard-zz.vrsk"}}, 1000, 1001, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir dir;
    for (const Shard& s : c.in_place) {
      const std::string path = write_shard(dir.path(), {make_doc("a.go", "a")}, {"r"}, s.created);
      ASSERT_FALSE(path.empty());
      if (!s.name.empty()) std::filesystem::rename(path, dir.path() + "/" + s.name);
    }
    PublicationLock lock;
    ASSERT_TRUE(lock.acquire(dir.path()).ok());
    auto place = newest_place(dir.path(), c.created);
    ASSERT_TRUE(place.ok()) << place.error().to_string();
    EXPECT_EQ(place->created, c.want_created);
    EXPECT_EQ(place->ulid.size(), 26u);
    if (!c.want_ulid.empty()) {
      EXPECT_EQ(place->ulid, c.want_ulid);
    }
  }
}

// A writer that takes its place under the lock comes first in the folder's order, its `created`
// raised past a shard in place that is later (the header and META written again agree: the shard
// opens), its name past one of that time whose name sorts after any new ULID. The caller holds
// the lock once the shard is in place.
TEST(PublicationLock, AWriterUnderTheLockComesFirst) {
  const uint64_t later = uint64_t(std::time(nullptr)) + 100000;
  struct Case {
    std::string_view name;
    std::string in_place;  // the later shard's file name; empty: as written
  } cases[] = {{"a later shard", ""},
               {"a later shard named after any ULID", "shard-7ZZZZZZZZZZZZZZZZZZZZZZZZX.vrsk"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir dir;
    const std::string path = write_shard(dir.path(), {make_doc("a.go", "a")}, {"r"}, later);
    ASSERT_FALSE(path.empty());
    if (!c.in_place.empty()) std::filesystem::rename(path, dir.path() + "/" + c.in_place);
    auto w = ShardWriter::create(dir.path());
    ASSERT_TRUE(w.ok());
    PublicationLock held;
    w->set_publication_lock(&held);
    auto d = make_doc("b.go", "b");
    ASSERT_TRUE(w->add_doc(d.meta, d.content, d.artifact).ok());
    auto written = std::move(*w).finish({"r"});
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    EXPECT_TRUE(held.held());
    held.release();
    auto set = ShardSet::open_dir(dir.path());
    ASSERT_TRUE(set.ok()) << set.error().to_string();
    ASSERT_EQ(set->size(), 2u);
    EXPECT_EQ(file_name(set->shard(0).path()), file_name(*written));
    EXPECT_EQ(set->shard(0).created(), later);
    EXPECT_EQ(set->visible_docs().size(), 2u);
  }
}

}  // namespace
}  // namespace korvane::index
