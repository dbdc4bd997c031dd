/*
 * Removes temporary files in two folders. Both sweeps list a folder through names_in with a name
 * filter. A shard temporary is removed or kept by index::remove_unclaimed, which judges it by its
 * writer's claim and its age. A state temporary is judged here, by the process id in its name and
 * by its modification time. Each removal is counted and logged.
 */
#include "ingest/leftovers.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "index/claimed_file.h"

namespace korvane::ingest {
namespace {

constexpr const char* kTarget = "korvane_ingest";

// The names in `dir` that `wanted` accepts; nothing when the folder cannot be listed.
template <typename Pred>
std::vector<std::string> names_in(const std::string& dir, Pred wanted) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  // readdir also returns "." and "..", which neither filter accepts.
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (wanted(name)) out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

bool older_than_limit(const struct stat& st) {
  std::time_t now = std::time(nullptr);
  // The now > mtime check means a file dated in the future is never old, and the unsigned
  // subtraction happens only when it is positive.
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
    // kLeftoverSecs is the age limit used when no claim can be checked.
    if (index::remove_unclaimed(path, kLeftoverSecs)) {
      ++count;
      removed(path, "its writer is gone");
    }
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
    // lstat does not follow links, so only regular files are considered.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // <name>.json.tmp.<pid>.<counter>.<time>: the pid follows the last ".json.tmp.".
    std::string_view rest = std::string_view(name).substr(name.rfind(".json.tmp.") + 10);
    // Example: for "rg.json.tmp.4321.0.123", rest is "4321.0.123" and the loop stops at the dot,
    // giving pid 4321. The 10-digit cap keeps the value inside int64_t.
    int64_t pid = 0;
    size_t digits = 0;
    while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9')
      pid = pid * 10 + (rest[digits++] - '0');
    bool gone =
        digits > 0 && pid > 1 && pid <= INT32_MAX && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
    bool old = older_than_limit(st);
    // Either reason is enough on its own. If unlink fails, the file is not counted.
    if ((gone || old) && ::unlink(path.c_str()) == 0) {
      ++count;
      removed(path, gone ? "its writer is gone" : "older than an hour");
    }
  }
  return count;
}

}  // namespace korvane::ingest
