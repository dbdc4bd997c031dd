#include "app/mcp/shards_stamp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/temp_dir.h"

namespace korvane::mcp {
namespace {

namespace fs = std::filesystem;

// The stamp as it is defined, from a listing of the folder by other means.
ShardsStamp expected_stamp(const std::string& dir) {
  ShardsStamp stamp;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "vrsk") continue;
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    ++stamp.count;
    stamp.bytes += uint64_t(st.st_size);
    std::pair<int64_t, uint32_t> t{int64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec)};
    if (!stamp.newest || t > *stamp.newest) stamp.newest = t;
  }
  return stamp;
}

// Only entries named *.vrsk count, links not followed; a listing longer than one read of the
// folder is taken whole; a folder that cannot be listed gives the empty stamp.
TEST(ShardsStampTest, CountsTheShardFiles) {
  TempDir dir;
  EXPECT_EQ(shards_stamp(dir / "missing"), ShardsStamp{});
  EXPECT_EQ(shards_stamp(dir.path()), ShardsStamp{});
  std::ofstream(dir / "a.vrsk") << "0123456789";
  std::ofstream(dir / ".vrsk") << "x";
  std::ofstream(dir / "b.vrsk.tmp") << "xx";
  std::ofstream(dir / "c.VRSK") << "xxx";
  fs::create_directory(dir / "sub");
  std::ofstream(dir / "sub/d.vrsk") << "xxxx";
  fs::create_symlink(dir / "a.vrsk", dir / "link.vrsk");
  ShardsStamp stamp = shards_stamp(dir.path());
  EXPECT_EQ(stamp.count, 2u);  // a.vrsk and the link itself
  EXPECT_EQ(stamp, expected_stamp(dir.path()));
  // Names long enough that the entries take several reads of the folder.
  for (int i = 0; i < 300; ++i) {
    std::ofstream(dir / (std::string(120, 'n') + std::to_string(i) + ".vrsk"))
        << std::string(i, 'x');
  }
  stamp = shards_stamp(dir.path());
  EXPECT_EQ(stamp.count, 302u);
  EXPECT_EQ(stamp, expected_stamp(dir.path()));
}

}  // namespace
}  // namespace korvane::mcp
