#include "embed/tomb_side.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "gtest/gtest.h"

namespace korvane::embed::index {
namespace {

std::string u32_list(uint64_t count, std::vector<uint32_t> ids, size_t extra = 0) {
  std::string out;
  put_u64_le(out, count);
  for (uint32_t id : ids) put_u32_le(out, id);
  out.append(extra, '\x55');
  return out;
}

TEST(TombSide, ReadsListsAndTreatsDamageAsEmpty) {
  struct Case {
    std::string_view name;
    std::optional<std::string> bytes;  // nothing: no side file
    std::vector<uint32_t> want;
    bool warns;
  } cases[] = {
      {"missing", std::nullopt, {}, false},
      {"zero count", u32_list(0, {}), {}, false},
      {"trailing bytes", u32_list(2, {7, 3}, 5), {7, 3}, false},
      {"short list", u32_list(3, {7, 3}), {}, true},
      {"short count", std::string("\x01\x00", 2), {}, true},
      {"huge count", u32_list(uint64_t(1) << 62, {1}), {}, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seg = dir / (std::string(c.name) + ".vrvec");
    if (c.bytes) {
      ASSERT_TRUE(atomic_write(tomb_side_path(seg), *c.bytes).ok());
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_tomb_side(seg), c.want);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("corrupt tombstone side file") != std::string::npos, c.warns) << err;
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
  EXPECT_EQ(read_tomb_side(seg), (std::vector<uint32_t>{1, 3, 5}));
  ASSERT_TRUE(write_tomb_side(seg, {0, 9}).ok());
  EXPECT_EQ(*read_file(tomb_side_path(seg)), u32_list(5, {0, 1, 3, 5, 9}));
  EXPECT_FALSE(std::filesystem::exists(tomb_side_path(seg) + ".tmp"));
}

TEST(TombSide, WriteFailsWhenTheSegmentIsGone) {
  TempDir dir;
  Status st = write_tomb_side(dir / "gone.vrvec", {1});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "lock " + dir / "gone.vrvec");
  EXPECT_FALSE(std::filesystem::exists(dir / "gone.vrvec.tomb"));
}

TEST(TombSide, TwoProcessesWritingOneSideFileLoseNothing) {
  TempDir dir;
  std::string seg = dir / "m.vrvec";
  ASSERT_TRUE(atomic_write(seg, "x").ok());
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = ::fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      for (uint32_t i = 0; i < 200; ++i) {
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
  std::vector<uint32_t> ids = read_tomb_side(seg);
  EXPECT_EQ(ids.size(), 400u);
}

}  // namespace
}  // namespace korvane::embed::index
