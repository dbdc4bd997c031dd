#include "app/stored_run_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace korvane::app {
namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The components of a path below runs/, or nothing when one of them could leave it or names a
// hidden file (the run's own working files live in hidden folders).
std::optional<std::vector<std::string>> plain_components(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view c = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (c.empty() || c.front() == '.' || c.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    out.emplace_back(c);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> stored_run_log(const std::string& data_dir, std::string_view repo,
                                          std::string_view path) {
  if (repo != kRunsRepo || path.empty()) return std::nullopt;
  std::optional<std::vector<std::string>> parts = plain_components(path);
  if (!parts) return std::nullopt;
  const std::string runs = data_dir + "/runs";
  Fd dir(::open(runs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return std::nullopt;
  // One component at a time, never following a link: nothing outside runs/ is reachable.
  for (size_t i = 0; i + 1 < parts->size(); ++i) {
    int next =
        ::openat(dir.fd, (*parts)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::nullopt;
    ::close(dir.fd);
    dir.fd = next;
  }
  Fd file(::openat(dir.fd, parts->back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kStoredRunLogMax) {
    return std::nullopt;
  }
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kStoredRunLogMax) return std::nullopt;  // grew while read
  }
  return out;
}

}  // namespace korvane::app
