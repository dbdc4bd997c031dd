/*
 * POSIX file helpers that retry calls interrupted by signals and close their descriptor on every
 * way out. atomic_write writes a fresh temporary file beside the target and syncs it. It then
 * hands the file to an optional callback, renames it over the target and syncs the folder through
 * parent_dir and fsync_dir.
 */
#include "core/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace korvane {

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno("reading " + path, errno);
  std::string out;
  struct stat st;
  // The size only sizes one allocation. The loop still reads to end of file, so a file that grows
  // or reports size zero is read whole.
  if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(size_t(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::from_errno("reading " + path, e);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

std::string parent_dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // Examples: "a.txt" gives ".", "/a" gives "/", and "x/y/z" gives "x/y".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status fsync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno("opening folder " + dir, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  // EINVAL, which fsync returns where the folder cannot be synced, is not treated as an error.
  if (rc != 0 && e != EINVAL) return Error::from_errno("syncing folder " + dir, e);
  return ok_status();
}

Status atomic_write(const std::string& path, std::string_view contents) {
  return atomic_write(path, contents, nullptr);
}

Status atomic_write(const std::string& path, std::string_view contents,
                    const std::function<Status(const std::string& tmp_path)>& before_rename) {
  static std::atomic<uint64_t> counter{0};
  auto nanos = std::chrono::steady_clock::now().time_since_epoch().count();
  // The process id, a per-process counter and low clock bits, together with O_EXCL below, keep
  // concurrent writers apart. A name clash fails the write instead of reusing another writer's
  // file.
  std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." +
                    std::to_string(counter.fetch_add(1)) + "." + std::to_string(nanos & 0xffffff);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::from_errno("creating " + tmp, errno);
  size_t off = 0;
  while (off < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error::from_errno("writing " + tmp, e);
    }
    off += size_t(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error::from_errno("syncing " + tmp, e);
  }
  ::close(fd);
  // Runs only after the file is synced and closed, so the callback sees the final contents. On its
  // error the temporary is removed and `path` is untouched.
  if (before_rename) {
    Status st = before_rename(tmp);
    if (!st.ok()) {
      ::unlink(tmp.c_str());
      return st;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::from_errno("renaming " + tmp + " to " + path, e);
  }
  return fsync_dir(parent_dir(path));
}

Status create_private_dir(const std::string& path) {
  if (path.empty()) return Error::invalid_input("empty folder path");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok_status();
    return Error("creating folder " + path, ErrorKind::kAlreadyExists)
        .context("not a folder: " + path);
  }
  std::string parent = parent_dir(path);
  // Parents are created first, each with mode 0700. The recursion stops at "." and "/".
  if (parent != path && parent != "." && parent != "/") {
    KORVANE_TRY_STATUS(create_private_dir(parent));
  }
  // EEXIST is accepted, so a folder made by someone else after the stat above is not an error.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return Error::from_errno("creating folder " + path, errno);
  return ok_status();
}

}  // namespace korvane
