/*
 * Tests delta naming, BM25 path alignment and plane stamps. Fixed string paths serve the pure
 * naming functions, and a temp folder serves the stamps read from disk.
 */
#include "embed/segment_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "gtest/gtest.h"

namespace korvane::embed {
namespace {

// The 21 digits of a delta name "/d/vec/m.d<digits>.vrvec", or "" when it has another shape.
std::string delta_digits(const std::string& path) {
  const std::string head = "/d/vec/m.d", tail = ".vrvec";
  // A well-formed delta name is 10 + 21 + 6 = 37 characters.
  if (path.size() != head.size() + 21 + tail.size() || !path.starts_with(head) ||
      !path.ends_with(tail)) {
    return "";
  }
  std::string digits = path.substr(head.size(), 21);
  for (char c : digits) {
    if (c < '0' || c > '9') return "";
  }
  return digits;
}

TEST(SegmentNames, DeltaNamesCarryTimePidAndSequence) {
  std::string a = delta_digits(index::next_delta_path("/d/vec", "m"));
  std::string b = delta_digits(index::next_delta_path("/d/vec", "m"));
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // Digits 13 to 18 hold the pid modulo 1000000.
  EXPECT_EQ(std::stoul(a.substr(13, 6)), unsigned(::getpid()) % 1000000);
  // Two calls in a row advance the two-digit counter by one, wrapping at 100.
  EXPECT_EQ((std::stoul(a.substr(19)) + 1) % 100, std::stoul(b.substr(19)));
  EXPECT_NE(a, b);
  // The millisecond field is above a fixed floor, so it comes from the clock rather than being 0.
  EXPECT_GT(std::stoull(a.substr(0, 13)), 1700000000000ull);
  // Model ids go through the same mapping as the listings.
  std::string odd = index::next_delta_path("/d/vec", "http:org/model");
  // Slashes exist only within "/d/vec/" (indices 0, 2, 6), so the mapped model id carries none.
  EXPECT_EQ(odd.find('/', 7), std::string::npos) << odd;
}

TEST(SegmentNames, AlignedBm25Paths) {
  struct Case {
    std::string_view name, vec, want;
  } cases[] = {
      {"delta", "/d/vec/m.d000000000500000000101.vrvec", "/d/bm25/m.d000000000500000000101.vrbm25"},
      {"base", "/d/vec/hash-v1.vrvec", "/d/bm25/hash-v1.vrbm25"},
      {"other extension", "/d/vec/x.bin", "/d/bm25/x.bin.vrbm25"},
      {"not UTF-8", "/d/vec/\xff\xfe.vrvec", "/d/bm25/segment.vrbm25"},
      {"no name", "/d/vec/..", "/d/bm25/segment.vrbm25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bm25::aligned_path("/d/bm25", std::string(c.vec)), c.want);
  }
}

TEST(SegmentNames, SetStampSumsSegmentsAndSideFilesAndFollowsChanges) {
  TempDir dir;
  // An empty folder and a missing one both give no stamp, since there is no segment.
  EXPECT_EQ(index::set_stamp(dir.path(), "m"), std::nullopt);
  EXPECT_EQ(index::set_stamp(dir / "missing", "m"), std::nullopt);
  ASSERT_TRUE(atomic_write(dir / "m.d000000000500000000101.vrvec", "0123456789").ok());
  // "m.vrbm25" counts only in the BM25 plane's stamp: 3 bytes there, none in the vector plane's
  // 10.
  ASSERT_TRUE(atomic_write(dir / "m.vrbm25", "abc").ok());
  auto first = index::set_stamp(dir.path(), "m");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->total, 10u);
  EXPECT_TRUE(first->newest);
  EXPECT_EQ(bm25::set_stamp(dir.path(), "m")->total, 3u);

  // A side file changes the stamp by its size; its time can be the newest.
  ASSERT_TRUE(
      atomic_write(dir / "m.d000000000500000000101.vrvec.tomb", std::string(12, '\0')).ok());
  // Sets the side file's time to 4000000000 s and 5 ns, past the segment's, so the newest time
  // must come from the side file.
  struct timespec later[2] = {{4000000000, 5}, {4000000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "m.d000000000500000000101.vrvec.tomb").c_str(), later, 0),
            0);
  auto second = index::set_stamp(dir.path(), "m");
  // 10 segment bytes plus 12 side-file bytes.
  EXPECT_EQ(second->total, 22u);
  EXPECT_EQ(second->newest, std::make_pair(int64_t(4000000000), uint32_t(5)));
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace korvane::embed
