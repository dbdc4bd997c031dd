#include "embed/segment_removal.h"

#include <sys/stat.h>

#include <filesystem>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "embed/tomb_side.h"
#include "gtest/gtest.h"

namespace korvane::embed::index {
namespace {

namespace fs = std::filesystem;

TEST(SegmentRemoval, RemovesSegmentThenSideFile) {
  TempDir dir;
  std::string seg = dir / "m.d000000000500000000101.vrvec";
  ASSERT_TRUE(atomic_write(seg, "rows").ok());
  ASSERT_TRUE(write_tomb_side(seg, {1}).ok());
  ASSERT_TRUE(remove_or_park(seg).ok());
  EXPECT_FALSE(fs::exists(seg));
  EXPECT_FALSE(fs::exists(seg + ".tomb"));

  // Without a side file it still succeeds.
  ASSERT_TRUE(atomic_write(seg, "rows").ok());
  EXPECT_TRUE(remove_or_park(seg).ok());

  // A file that does not exist can be neither deleted nor parked.
  Status gone = remove_or_park(dir / "m.vrbm25");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(),
            "cannot remove " + (dir / "m.vrbm25") + " (No such file or directory) nor park it");
}

TEST(SegmentRemoval, ParksWhatCannotBeDeletedAndKeepsSideFilesOfWhatStays) {
  if (::geteuid() == 0) GTEST_SKIP() << "root deletes from read-only folders";
  TempDir dir;
  std::string plane = dir.sub("vec");
  std::string seg = plane + "/hash-v1.vrvec";
  ASSERT_TRUE(atomic_write(seg, "rows").ok());
  ASSERT_TRUE(write_tomb_side(seg, {3}).ok());
  ::chmod(plane.c_str(), 0555);  // neither unlink nor rename works now
  Status st = remove_or_park(seg);
  ::chmod(plane.c_str(), 0755);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(fs::exists(seg));
  EXPECT_EQ(*read_tomb_side(seg), std::vector<uint32_t>{3});  // retired rows stay retired
}

TEST(SegmentRemoval, AFailedRemovalKeepsTheSideFile) {
  // A folder in the segment's place cannot be unlinked, and a non-empty folder under the parked
  // name cannot be replaced: both steps fail, whoever runs the test.
  TempDir dir;
  std::string seg = dir / "m.vrvec";
  fs::create_directory(seg);
  fs::create_directories(dir / "m.stale/full");
  ASSERT_TRUE(atomic_write(seg + ".tomb", std::string(8, '\0')).ok());
  Status st = remove_or_park(seg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "cannot remove " + seg + " (Is a directory) nor park it");
  EXPECT_TRUE(fs::exists(seg + ".tomb"));
}

TEST(SegmentRemoval, ParkedNameReplacesTheExtension) {
  // Parking is only reached when unlink fails; a directory in the segment's place makes unlink
  // fail while rename still works.
  TempDir dir;
  std::string seg = dir / "hash-v1.vrbm25";
  fs::create_directory(seg);
  ASSERT_TRUE(atomic_write(seg + ".tomb", std::string(8, '\0')).ok());
  ASSERT_TRUE(remove_or_park(seg).ok());
  EXPECT_FALSE(fs::exists(seg));
  EXPECT_TRUE(fs::exists(dir / "hash-v1.stale"));
  EXPECT_FALSE(fs::exists(seg + ".tomb"));
}

TEST(SegmentRemoval, ReapDeletesParkedFilesAndOrphanSideFiles) {
  TempDir dir;
  for (const char* f :
       {"m.d000000000500000000101.stale", "other.stale", "m.vrvec", "m.vrvec.tomb",
        "gone.d000000000500000000101.vrvec.tomb", "m.vrvec.tomb.tmp", "x.stale.bak"}) {
    ASSERT_TRUE(atomic_write(dir / f, "").ok());
  }
  reap_stale(dir.path());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename());
  EXPECT_EQ(left,
            (std::set<std::string>{"m.vrvec", "m.vrvec.tomb", "m.vrvec.tomb.tmp", "x.stale.bak"}));
  reap_stale(dir / "missing");  // nothing to do
}

}  // namespace
}  // namespace korvane::embed::index
