#include "app/mcp/shards_stamp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>

namespace korvane::mcp {

ShardsStamp shards_stamp(const std::string& dir) {
  ShardsStamp stamp;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return stamp;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "vrsk") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++stamp.count;
    stamp.bytes += uint64_t(st.st_size);
    std::pair<int64_t, uint32_t> t{int64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec)};
    if (!stamp.newest || t > *stamp.newest) stamp.newest = t;
  }
  ::closedir(d);
  return stamp;
}

}  // namespace korvane::mcp
