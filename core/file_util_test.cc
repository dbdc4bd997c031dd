#include "core/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "core/temp_dir.h"
#include "core/ulid.h"

namespace korvane {
namespace {

TEST(FileUtilTest, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir / "state.json";
  ASSERT_TRUE(atomic_write(path, "old").ok());
  ASSERT_TRUE(atomic_write(path, "new contents").ok());
  EXPECT_EQ(*read_file(path), "new contents");
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
  // A folder that does not exist is an error naming the temporary file, not a crash.
  Status missing = atomic_write(dir / "no/such/file", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("creating " + dir.path() + "/no/such/file.tmp.", 0),
            0u);
}

TEST(FileUtilTest, PrivateDirsAreMode0700) {
  TempDir dir;
  std::string nested = dir / "data/shards";
  ASSERT_TRUE(create_private_dir(nested).ok());
  for (const std::string& p : {dir / "data", nested}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_TRUE(create_private_dir(nested).ok());  // existing folder: fine
  ASSERT_TRUE(atomic_write(dir / "file", "x").ok());
  EXPECT_FALSE(create_private_dir(dir / "file").ok());
  EXPECT_FALSE(read_file(dir / "absent").ok());
  EXPECT_EQ(read_file(dir / "absent").error().kind(), ErrorKind::kNotFound);
}

TEST(UlidTest, TextAndOrder) {
  EXPECT_EQ(ulid_text(0, 0, 0), std::string(26, '0'));
  // 48 bits of time, then 80 random bits, Crockford base 32.
  EXPECT_EQ(ulid_text(1, 0, 0), "00000000010000000000000000");
  EXPECT_EQ(ulid_text(0xFFFFFFFFFFFFull, 0xFFFF, ~0ull), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  std::set<std::string> seen;
  std::string last;
  for (int i = 0; i < 1000; ++i) {
    std::string u = new_ulid();
    EXPECT_GT(u, last);
    last = u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // The text right after a ULID: one more in base 32, carried; none after the last one, nor for
  // a text that is not a ULID.
  EXPECT_EQ(ulid_after("01ARZ3NDEKTSV4RRFFQ69G5FAV"), "01ARZ3NDEKTSV4RRFFQ69G5FAW");
  EXPECT_EQ(ulid_after("01ARZ3NDEKTSV4RRFFQ69G5FAZ"), "01ARZ3NDEKTSV4RRFFQ69G5FB0");
  EXPECT_EQ(ulid_after("0000000000ZZZZZZZZZZZZZZZZ"), "0000000001" + std::string(16, '0'));
  EXPECT_EQ(ulid_after(std::string(26, 'Z')), std::nullopt);
  EXPECT_EQ(ulid_after("01ARZ3NDEKTSV4RRFFQ69G5FAU"), std::nullopt);  // U is no digit
  EXPECT_EQ(ulid_after("01ARZ3"), std::nullopt);
  EXPECT_GT(*ulid_after(last), last);
}

}  // namespace
}  // namespace korvane
