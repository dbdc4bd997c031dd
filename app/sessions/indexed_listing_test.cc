#include "app/sessions/indexed_listing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/sessions/import.h"
#include "core/temp_dir.h"
#include "ingest/content_delta.h"
#include "ingest/lock_testing.h"

namespace korvane::sessions {
namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Written elsewhere and renamed into place, as the import writes its files.
void put_renamed(const std::string& path, const std::string& text) {
  put(path + ".new", text);
  fs::rename(path + ".new", path);
}

class IndexedListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    put(dir() + "/-w-app/s1.md", "# first session\nabout the frobnicator\n");
    put(dir() + "/-w-app/s1.card.md", "asks: fix the frobnicator\n");
    put(dir() + "/-w-web/s2.md", "# second session\n");
  }
  std::string dir() const { return data_.path() + "/sessions"; }
  bool indexed() {
    Result<bool> r = sessions_index_current(data_.path());
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() && *r;
  }
  Status index() {
    auto cas = ingest::cas::Cas::open(data_.path() + "/cas");
    if (!cas.ok()) return std::move(cas).error();
    auto r = index_sessions(data_.path(), *cas, nullptr);
    if (!r.ok()) return std::move(r).error();
    return ok_status();
  }
  TempDir data_;
};

// Every change of what the index would read is seen; the import's own bookkeeping is not.
TEST_F(IndexedListingTest, ToldIndexedUntilAListedFileChanges) {
  EXPECT_FALSE(indexed()) << "never indexed";
  ASSERT_TRUE(index().ok());
  EXPECT_TRUE(indexed());

  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    bool still_indexed;
  };
  const Case cases[] = {
      {"import state and marker rewritten",
       [](const std::string& d) {
         put_renamed(d + "/-w-app/.import-state.json", R"({"files":{}})");
         put_renamed(d + "/-w-app/.cards-v1", "");
       },
       true},
      {"partial file in a hidden folder",
       [](const std::string& d) { put(d + "/-w-app/.partial/s3.md.1.tmp", "half"); }, true},
      {"file added", [](const std::string& d) { put_renamed(d + "/-w-web/s3.md", "# third\n"); },
       false},
      {"same bytes renamed into place",
       [](const std::string& d) {
         put_renamed(d + "/-w-app/s1.md", "# first session\nabout the frobnicator\n");
       },
       false},
      {"rewritten in place, same size",
       [](const std::string& d) {
         put(d + "/-w-app/s1.md", "# first session\nabout the frobnicatoR\n");
       },
       false},
      {"file removed", [](const std::string& d) { fs::remove(d + "/-w-app/s1.card.md"); }, false},
      {"file renamed",
       [](const std::string& d) { fs::rename(d + "/-w-web/s2.md", d + "/-w-web/s2.part01.md"); },
       false},
      {"project folder removed", [](const std::string& d) { fs::remove_all(d + "/-w-web"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(dir());
    EXPECT_EQ(indexed(), c.still_indexed);
    ASSERT_TRUE(index().ok());
    EXPECT_TRUE(indexed());
  }
}

// The print is recorded only by an index that went through: one skipped because another process
// holds the repository lock leaves the folder unindexed, so the next run indexes it.
TEST_F(IndexedListingTest, AnIndexThatDidNotRunRecordsNothing) {
  ASSERT_TRUE(index().ok());
  put_renamed(dir() + "/-w-app/s4.md", "# fourth\n");
  ingest::set_repo_lock_wait_for_testing(std::chrono::milliseconds(50));
  {
    auto held = ingest::testing::held_lock(ingest::lock_repo(data_.path(), "sessions"));
    ASSERT_TRUE(held.has_value());
    Status busy = index();
    ASSERT_FALSE(busy.ok());
    EXPECT_TRUE(ingest::is_repo_busy(busy.error())) << busy.error().to_string();
  }
  ingest::set_repo_lock_wait_for_testing(std::nullopt);
  EXPECT_FALSE(indexed());
  ASSERT_TRUE(index().ok());
  EXPECT_TRUE(indexed());
}

// Unregistered, the folder needs an index exactly when it holds something to index: a
// registration removed behind the print's back is not taken as indexed, and an empty folder is
// not registered for nothing.
TEST_F(IndexedListingTest, UnregisteredFolderNeedsAnIndexWhenItHoldsFiles) {
  ASSERT_TRUE(index().ok());
  ASSERT_TRUE(indexed());
  fs::remove(data_.path() + "/repos/sessions.json");
  EXPECT_FALSE(indexed());

  TempDir empty;
  fs::create_directories(empty.path() + "/sessions/-w-app/.partial");
  put(empty.path() + "/sessions/-w-app/.import-state.json", R"({"files":{}})");
  Result<bool> r = sessions_index_current(empty.path());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace korvane::sessions
