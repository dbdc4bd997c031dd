/*
 * Tests reading and writing a segment's tombstone side file: a little-endian count, that many
 * 32-bit ids, then an optional checksum footer. A table of byte layouts checks which files read
 * and which are refused. It also checks that a refused file blocks a write and is left byte for
 * byte. Further tests cover merging ids in sorted order without duplicates, failing when the
 * segment is gone, and losing nothing when two processes write at once.
 */
#include "embed/tomb_side.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "embed/checksum_footer.h"
#include "gtest/gtest.h"

namespace korvane::embed::index {
namespace {

// A side file's bytes: the count, the ids, `extra` bytes, and the checksum footer when asked.
std::string u32_list(uint64_t count, std::vector<uint32_t> ids, size_t extra = 0,
                     bool footer = true) {
  std::string out;
  put_u64_le(out, count);
  for (uint32_t id : ids) put_u32_le(out, id);
  out.append(extra, '\x55');
  if (footer) append_checksum_footer(out);
  return out;
}

TEST(TombSide, ReadsListsAndRefusesDamage) {
  const std::string kCorrupt = ": corrupt tombstone side file";
  std::string flipped = u32_list(2, {7, 3});
  // Byte 9 lies inside the first id (bytes 8 to 11, after the 8-byte count), so the layout still
  // parses and only the footer's checksum can catch the change.
  flipped[9] ^= 0x10;
  // In the cut case, 8 + 8 + 5 bytes are the count, both ids and the first 5 footer bytes. In the
  // huge case, 2^62 ids of 4 bytes would need 2^64 bytes, more than a 64-bit length holds.
  struct Case {
    std::string_view name;
    std::optional<std::string> bytes;  // nothing: no side file
    std::vector<uint32_t> want;
    std::string error;  // after the side file's path; empty when it reads
  } cases[] = {
      {"missing", std::nullopt, {}, ""},
      {"zero count", u32_list(0, {}), {}, ""},
      {"written before footers", u32_list(2, {7, 3}, 0, false), {7, 3}, ""},
      {"with footer", u32_list(2, {7, 3}), {7, 3}, ""},
      {"changed id", flipped, {}, kCorrupt + " (checksum mismatch)"},
      {"cut in the footer", u32_list(2, {7, 3}).substr(0, 8 + 8 + 5), {},
       kCorrupt + " (bytes after the last section)"},
      {"trailing bytes", u32_list(2, {7, 3}, 5, false), {},
       kCorrupt + " (bytes after the last section)"},
      {"trailing bytes under the footer", u32_list(2, {7, 3}, 5), {},
       kCorrupt + " (bytes after the last section)"},
      {"short list", u32_list(3, {7, 3}, 0, false), {}, kCorrupt},
      {"short count", std::string("\x01\x00", 2), {}, kCorrupt},
      {"huge count", u32_list(uint64_t(1) << 62, {1}), {}, kCorrupt},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seg = dir / (std::string(c.name) + ".vrvec");
    if (c.bytes) {
      ASSERT_TRUE(atomic_write(tomb_side_path(seg), *c.bytes).ok());
    }
    auto ids = read_tomb_side(seg);
    if (c.error.empty()) {
      ASSERT_TRUE(ids.ok()) << ids.error().to_string();
      EXPECT_EQ(*ids, c.want);
      continue;
    }
    ASSERT_FALSE(ids.ok());
    EXPECT_EQ(ids.error().to_string(), tomb_side_path(seg) + c.error);
    // A writer refuses to replace it: the ids it holds would be lost.
    ASSERT_TRUE(atomic_write(seg, "x").ok());
    EXPECT_FALSE(write_tomb_side(seg, {1}).ok());
    EXPECT_EQ(*read_file(tomb_side_path(seg)), *c.bytes);
  }
}

TEST(TombSide, WriteMergesInOrderAndLeavesNoTemporary) {
  TempDir dir;
  std::string seg = dir / "m.vrvec";
  ASSERT_TRUE(atomic_write(seg, "x").ok());
  ASSERT_TRUE(write_tomb_side(seg, {}).ok());
  EXPECT_EQ(*read_file(tomb_side_path(seg)), u32_list(0, {}));
  ASSERT_TRUE(write_tomb_side(seg, {5, 1, 3}).ok());
  ASSERT_TRUE(write_tomb_side(seg, {3}).ok());
  // {5, 1, 3} then {3}: the ids come back sorted, with the repeated 3 stored once.
  EXPECT_EQ(*read_tomb_side(seg), (std::vector<uint32_t>{1, 3, 5}));
  ASSERT_TRUE(write_tomb_side(seg, {0, 9}).ok());
  // Merging {0, 9} into {1, 3, 5} gives five ids, and the file is byte for byte what u32_list
  // builds for them, footer included.
  EXPECT_EQ(*read_file(tomb_side_path(seg)), u32_list(5, {0, 1, 3, 5, 9}));
  EXPECT_FALSE(std::filesystem::exists(tomb_side_path(seg) + ".tmp"));
}

TEST(TombSide, WriteFailsWhenTheSegmentIsGone) {
  TempDir dir;
  Status st = write_tomb_side(dir / "gone.vrvec", {1});
  ASSERT_FALSE(st.ok());
  // The lock step fails first, and no side file is created for the missing segment.
  EXPECT_EQ(st.error().message(), "lock " + dir / "gone.vrvec");
  EXPECT_FALSE(std::filesystem::exists(dir / "gone.vrvec.tomb"));
}

TEST(TombSide, TwoProcessesWritingOneSideFileLoseNothing) {
  TempDir dir;
  std::string seg = dir / "m.vrvec";
  ASSERT_TRUE(atomic_write(seg, "x").ok());
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    // Each child writes 200 ids of its own, k × 1000 + i, so the two sets are disjoint and a lost
    // update shows up as fewer than 400 ids.
    kids[k] = ::fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      for (uint32_t i = 0; i < 200; ++i) {
        // _exit ends the child without running exit handlers or flushing stdio buffers copied from
        // the parent; the status tells whether every write succeeded.
        if (!write_tomb_side(seg, {uint32_t(k * 1000) + i}).ok()) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (pid_t p : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(read_tomb_side(seg)->size(), 400u);
}

}  // namespace
}  // namespace korvane::embed::index
