#include "ingest/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace korvane::ingest {
namespace {

constexpr const char* kTarget = "korvane_ingest";

// The names in `dir` that `wanted` accepts; nothing when the folder cannot be listed.
template <typename Pred>
std::vector<std::string> names_in(const std::string& dir, Pred wanted) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (wanted(name)) out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

bool older_than_limit(const struct stat& st) {
  std::time_t now = std::time(nullptr);
  return now > st.st_mtime && uint64_t(now - st.st_mtime) > kLeftoverSecs;
}

void removed(const std::string& path, std::string_view why) {
  log::info(kTarget, "removed a temporary file left behind", {{"path", path}, {"why", why}});
}

}  // namespace

size_t sweep_shard_leftovers(const std::string& shard_dir) {
  size_t count = 0;
  for (const std::string& name :
       names_in(shard_dir, [](std::string_view n) { return n.ends_with(".vrsk.tmp"); })) {
    std::string path = shard_dir + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    bool old = older_than_limit(st);
    // A read lease is refused while any process has the file open for writing. Held across the
    // unlink, it also makes a writer that opens the file at this moment wait for the unlink; the
    // writer then creates the file anew.
    bool leased = ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    if ((leased || old) && ::unlink(path.c_str()) == 0) {
      ++count;
      removed(path, leased ? "no process is writing it" : "older than an hour");
    }
    if (leased) ::fcntl(fd, F_SETLEASE, F_UNLCK);
    ::close(fd);
  }
  return count;
}

size_t sweep_state_leftovers(const std::string& repos_dir) {
  size_t count = 0;
  for (const std::string& name : names_in(repos_dir, [](std::string_view n) {
         return n.find(".json.tmp.") != std::string_view::npos;
       })) {
    std::string path = repos_dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // <name>.json.tmp.<pid>.<counter>.<time>: the pid follows the last ".json.tmp.".
    std::string_view rest = std::string_view(name).substr(name.rfind(".json.tmp.") + 10);
    int64_t pid = 0;
    size_t digits = 0;
    while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9')
      pid = pid * 10 + (rest[digits++] - '0');
    bool gone =
        digits > 0 && pid > 1 && pid <= INT32_MAX && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
    bool old = older_than_limit(st);
    if ((gone || old) && ::unlink(path.c_str()) == 0) {
      ++count;
      removed(path, gone ? "its writer is gone" : "older than an hour");
    }
  }
  return count;
}

}  // namespace korvane::ingest
