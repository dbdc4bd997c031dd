/*
 * Writes fake segment headers and side files and checks that segment_stats sums header rows and,
 * per segment, takes the larger deleted count.
 */
#include "embed/segment_stats.h"

#include <set>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "embed/tomb_side.h"
#include "gtest/gtest.h"
#include "types/bytes.h"

namespace korvane::embed::index {
namespace {

// Magic in bytes 0 to 7, a u32 at 8 that segment_stats skips, rows at 12 and deleted at 16.
std::string header(std::string_view magic, uint32_t rows, uint32_t deleted) {
  std::string h(magic);
  put_u32_le(h, 8);
  put_u32_le(h, rows);
  put_u32_le(h, deleted);
  return h + "rest of the segment";
}

TEST(SegmentStats, HeadersAndSideFiles) {
  TempDir dir;
  EXPECT_EQ(segment_stats(dir.path(), "m"), (SegmentStats{0, 0, 0}));
  std::string a = dir / "m.d000000000100000000101.vrvec";
  std::string b = dir / "m.d000000000200000000101.vrvec";
  ASSERT_TRUE(atomic_write(a, header("VRVEC003", 10, 2)).ok());
  ASSERT_TRUE(atomic_write(b, header("VRVEC001", 10, 2)).ok());
  ASSERT_TRUE(write_tomb_side(a, {1, 2, 3}).ok());
  ASSERT_TRUE(write_tomb_side(b, {4, 5, 6}).ok());
  // Each segment counts max(2, 3) = 3 deleted, so deleted is 6 and rows 10 + 10.
  EXPECT_EQ(segment_stats(dir.path(), "m"), (SegmentStats{2, 20, 6}));

  // Short files and foreign magics count as segments without rows.
  ASSERT_TRUE(atomic_write(dir / "m.d000000000300000000101.vrvec", "twelve bytes").ok());
  ASSERT_TRUE(atomic_write(dir / "m.d000000000400000000101.vrvec", header("VRVEC009", 7, 7)).ok());
  // Both new files count as segments but add no rows: 12 bytes are short of the 20-byte header,
  // and VRVEC009 is not a known magic.
  EXPECT_EQ(segment_stats(dir.path(), "m"), (SegmentStats{4, 20, 6}));
}

}  // namespace
}  // namespace korvane::embed::index
