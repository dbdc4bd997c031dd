/*
 * Finds checkout folders below a root by a recursive depth-first walk. discover_repos_excluding
 * normalizes the exclude entries once, hands them to a Walker, and takes its list after one walk
 * from the root with an empty relative path. A folder that is a checkout is recorded and not
 * entered; other children are visited in sorted order.
 */
#include "ingest/checkout_discovery.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "core/utf8.h"
#include "ingest/skip_rules.h"
#include "ingest/unicode_text.h"

namespace korvane::ingest {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

class Walker {
 public:
  explicit Walker(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}

  void walk(const std::string& folder, std::string_view rel) {
    // The root, whose relative path is empty, is never excluded. The key gets the same separator
    // and case treatment as the patterns, so "Src\Vendor" matches the pattern "src/vendor".
    if (!rel.empty() && !patterns_.empty()) {
      std::string key = utf8::lossy(rel);
      std::replace(key.begin(), key.end(), '\\', '/');
      key = unicode::to_lower(key);
      if (std::find(patterns_.begin(), patterns_.end(), key) != patterns_.end()) return;
    }
    if (is_git_checkout(folder)) {
      out_.push_back(folder);
      return;
    }
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return;
    std::vector<std::string> children;
    while (const dirent* e = ::readdir(dir.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir;
      // A DT_UNKNOWN entry falls back to lstat, which does not follow a symbolic link, so a link
      // to a directory is never entered.
      if (e->d_type != DT_UNKNOWN) {
        is_dir = e->d_type == DT_DIR;
      } else {
        struct stat st;
        std::string child = folder + "/" + std::string(name);
        is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (!is_dir || skip_dir_name(utf8::lossy(name))) continue;
      children.emplace_back(name);
    }
    // Closing the directory before recursing keeps one directory stream open at a time, whatever
    // the depth.
    dir.reset();
    std::sort(children.begin(), children.end());
    for (const std::string& name : children) {
      std::string child = folder;
      // A root given as "/src/" joins as "/src/a", not "/src//a".
      if (child.empty() || child.back() != '/') child += '/';
      child += name;
      std::string child_rel = rel.empty() ? name : std::string(rel) + "/" + name;
      walk(child, child_rel);
    }
  }

  std::vector<std::string> take() { return std::move(out_); }

 private:
  std::vector<std::string> patterns_;
  std::vector<std::string> out_;
};

}  // namespace

std::vector<std::string> discover_repos_excluding(const std::string& root,
                                                  const std::vector<std::string>& exclude) {
  // Patterns: '/' trimmed at both ends first, then '\' made '/', then lower-cased, so a '\' at
  // either end survives as a '/' and that pattern matches nothing.
  std::vector<std::string> patterns;
  for (const std::string& e : exclude) patterns.push_back(normalize_skip_entry(e));
  Walker walker(std::move(patterns));
  walker.walk(root, "");
  return walker.take();
}

}  // namespace korvane::ingest
