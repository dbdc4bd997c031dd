/*
 * Deletes or parks a segment file, then its side file, and sweeps a folder of parked files and
 * orphaned side files; reap_stale gathers every doomed path before deleting any, so nothing is
 * unlinked while readdir walks the folder.
 */
#include "embed/segment_removal.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "embed/tomb_side.h"

namespace korvane::embed::index {
namespace {

// The part of a file name after its last ".", where a leading "." does not count.
std::string_view extension(std::string_view name) {
  size_t dot = name.rfind('.');
  // A dot at index 0 marks a hidden name, not an extension: ".stale" alone gives an empty
  // extension and is not reaped.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::string parked_path(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  // Only a dot after the last slash starts an extension: "a.b/seg" gives "a.b/seg.stale",
  // "dir/m.vrvec" gives "dir/m.stale".
  if (dot == std::string::npos || dot <= name_at) return path + ".stale";
  return path.substr(0, dot) + ".stale";
}

}  // namespace

Status remove_or_park(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    // Saved before rename can overwrite errno, so the error can name why deletion failed.
    int removal = errno;
    std::string parked = parked_path(path);
    if (::rename(path.c_str(), parked.c_str()) != 0) {
      int e = errno;
      return Error::from_errno("rename to " + parked, e)
          .context("cannot remove " + path + " (" + std::strerror(removal) + ") nor park it");
    }
  }
  ::unlink(tomb_side_path(path).c_str());
  return ok_status();
}

void reap_stale(const std::string& dir) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> doomed;
  std::string prefix = dir.empty() ? std::string() : dir + "/";
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    std::string_view ext = extension(name);
    if (ext == "stale") {
      doomed.push_back(prefix + std::string(name));
    } else if (ext == "tomb") {
      std::string side = prefix + std::string(name);
      std::string segment = side.substr(0, side.size() - 5);
      struct stat st {};
      // Only a segment that is surely missing releases its side file; any other lstat failure
      // keeps it.
      if (::lstat(segment.c_str(), &st) != 0 && errno == ENOENT) doomed.push_back(side);
    }
  }
  ::closedir(d);
  for (const std::string& p : doomed) ::unlink(p.c_str());
}

}  // namespace korvane::embed::index
