#include "embed/segment_stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "embed/segment_paths.h"
#include "embed/tomb_side.h"
#include "types/bytes.h"

namespace korvane::embed::index {
namespace {

// (rows, deleted) of a segment header; (0, 0) when it cannot be read or is not a vector segment.
std::pair<uint32_t, uint32_t> header_counts(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {0, 0};
  uint8_t h[20];
  size_t got = 0;
  while (got < sizeof h) {
    ssize_t n = ::read(fd, h + got, sizeof h - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  if (got < sizeof h) return {0, 0};
  bool known = std::memcmp(h, "VRVEC001", 8) == 0 || std::memcmp(h, "VRVEC002", 8) == 0 ||
               std::memcmp(h, "VRVEC003", 8) == 0;
  if (!known) return {0, 0};
  return {load_u32_le(h + 12), load_u32_le(h + 16)};
}

}  // namespace

SegmentStats segment_stats(const std::string& dir, std::string_view model) {
  SegmentStats s;
  for (const std::string& path : segment_paths(dir, model)) {
    auto [rows, deleted] = header_counts(path);
    auto ids = read_tomb_side(path);
    uint64_t side = ids.ok() ? ids->size() : 0;  // a damaged side file is named when opened
    s.rows += rows;
    s.deleted += std::max<uint64_t>(deleted, side);
    ++s.segments;
  }
  return s;
}

}  // namespace korvane::embed::index
