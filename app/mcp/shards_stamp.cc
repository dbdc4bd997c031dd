#include "app/mcp/shards_stamp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string_view>

namespace korvane::mcp {
namespace {

// The entries are read into a buffer on the stack rather than the heap block opendir takes: the
// check runs before every tool call, and a call after an idle spell pays for each heap page.
constexpr size_t kListingBytes = 4096;

void add_entry(int dir, const char* name, ShardsStamp& stamp) {
  std::string_view n(name);
  const size_t dot = n.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || n.substr(dot + 1) != "vrsk") return;
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  ++stamp.count;
  stamp.bytes += uint64_t(st.st_size);
  std::pair<int64_t, uint32_t> t{int64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec)};
  if (!stamp.newest || t > *stamp.newest) stamp.newest = t;
}

}  // namespace

ShardsStamp shards_stamp(const std::string& dir) {
  ShardsStamp stamp;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return stamp;
  alignas(8) char buf[kListingBytes];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n <= 0) break;  // the end, or an error: what was listed so far counts, as with readdir
    for (ssize_t at = 0; at < n;) {
      struct dirent64 e;
      std::memcpy(&e, buf + at, offsetof(struct dirent64, d_name));
      if (e.d_reclen == 0) break;
      add_entry(fd, buf + at + offsetof(struct dirent64, d_name), stamp);
      at += e.d_reclen;
    }
  }
  ::close(fd);
  return stamp;
}

}  // namespace korvane::mcp
