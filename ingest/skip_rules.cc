/*
 * Directory-skipping rules for repository listings, and the recursive walk of a plain folder.
 * Walker opens each folder with opendir and classifies entries by d_type, falling back to fstatat.
 * It keeps regular files and descends into folders that pass the name rule, the cache-tag test,
 * the nested-checkout test and the normalised skip list, matched against the lower-cased relative
 * path. Unreadable subfolders are reported and passed over, and the collected paths are sorted at
 * the end. plain_skips reads the other registered state files and adds those repositories'
 * locations inside the root as skip entries, comparing locations through path_key.
 */
#include "ingest/skip_rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/file_util.h"
#include "core/log.h"
#include "core/utf8.h"
#include "ingest/repo_state.h"
#include "ingest/unicode_text.h"

namespace korvane::ingest {
namespace {

// stat follows links, so a link to a regular file counts; a missing path or a failed stat gives
// false.
bool is_regular_file_following(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes every leading occurrence of the verbatim-path prefix `\\?\`, turns '\' into '/'.
std::string slashes_forward(std::string s, bool strip_verbatim) {
  // Leading prefixes are stripped repeatedly: "\\?\\\?\C:\a" loses both and becomes "C:/a".
  if (strip_verbatim) {
    static constexpr std::string_view kVerbatim = "\\\\?\\";
    size_t start = 0;
    while (s.compare(start, kVerbatim.size(), kVerbatim) == 0) start += kVerbatim.size();
    s.erase(0, start);
  }
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

class Walker {
 public:
  // unreadable may be null. The skips must already be normalised, since the walk compares them
  // with the lower-cased relative path.
  Walker(std::vector<std::string> skips, std::vector<std::string>* unreadable)
      : skips_(std::move(skips)), unreadable_(unreadable) {}

  // rel_dir is empty only for the root: failures there end the walk, while below it they are
  // tolerated.
  Status walk(const std::string& dir_path, const std::string& rel_dir) {
    DIR* d = ::opendir(dir_path.c_str());
    if (d == nullptr) {
      const int err = errno;
      // A folder below the root that is there but cannot be listed (no permission) is left out
      // with a warning, as an unreadable file is; the rest of the tree is still listed.
      if (!rel_dir.empty() && err != ENOENT && err != ENOTDIR) {
        log::warn("korvane_ingest", "skip: unreadable folder",
                  {{"path", dir_path}, {"error", std::string(std::strerror(err))}});
        if (unreadable_ != nullptr) unreadable_->push_back(rel_dir + "/");
        return ok_status();
      }
      // ENOENT or ENOTDIR below the root means the entry vanished or stopped being a folder after
      // its parent was read; it is dropped without a note.
      if (!rel_dir.empty()) return ok_status();  // gone since its parent was listed
      return Error::from_errno("reading " + dir_path, err);
    }
    // Closes the stream on every return, including the early returns of KORVANE_TRY_STATUS.
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{d};
    for (;;) {
      // readdir returns null both at the end and on error, so errno is cleared first to tell the
      // two apart.
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) return Error(std::strerror(errno), ErrorKind::kIo, errno);
        break;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      // Some file systems leave d_type unset. fstatat without following links classifies the
      // entry, and anything neither file nor folder maps to DT_LNK, to be dropped below.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          return Error(std::strerror(errno), ErrorKind::kIo, errno);
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
      }
      // Links, sockets and devices are never listed or followed, so link loops cannot recurse.
      if (type != DT_REG && type != DT_DIR) continue;
      // The relative path uses lossy text for output, while child keeps the raw bytes so that
      // opening still works for names that are not UTF-8.
      std::string text_name = utf8::lossy(name);
      std::string rel = rel_dir.empty() ? text_name : rel_dir + "/" + text_name;
      std::string child = dir_path + "/" + std::string(name);
      // The system cannot open it: the file, or the folder with all below it, is left out and
      // the rest of the folder listed.
      if (path_too_long(child)) {
        note_path_too_long(child);
        continue;
      }
      if (type == DT_REG) {
        if (!is_bookkeeping_file(name)) out_.push_back(std::move(rel));
        continue;
      }
      // The plain rule applies here, so bin is skipped as well.
      if (skip_listed_dir_name(text_name, Listing::kPlain)) continue;
      if (is_regular_file_following(child + "/CACHEDIR.TAG")) continue;
      if (is_git_checkout(child)) continue;
      if (!skips_.empty()) {
        // The match is exact on the whole relative path: skip entry "docs/old" leaves out folder
        // "Docs/OLD" and all below it, but not "docs/older".
        std::string lowered = unicode::to_lower(rel);
        if (std::find(skips_.begin(), skips_.end(), lowered) != skips_.end()) continue;
      }
      // Recursion goes one level per folder depth, and the first error from a subtree ends the
      // whole walk.
      KORVANE_TRY_STATUS(walk(child, rel));
    }
    return ok_status();
  }

  // Sorts by bytes and moves the result out; meant to be called once after walk.
  std::vector<std::string> take() {
    std::stable_sort(out_.begin(), out_.end());
    return std::move(out_);
  }

 private:
  std::vector<std::string> skips_;
  std::vector<std::string>* unreadable_;
  std::vector<std::string> out_;
};

}  // namespace

// The list compares exact bytes, then any other name starting with '.' is skipped unless
// allow-listed: ".github" is walked while ".git" and ".idea" are not.
bool skip_dir_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::array<std::string_view, 17> kSkipped = {"out",
                                                                "env",
                                                                "obj",
                                                                "bin",
                                                                "dist",
                                                                "venv",
                                                                "Pods",
                                                                "build",
                                                                ".venv",
                                                                "target",
                                                                "vendor",
                                                                "coverage",
                                                                "__pycache__",
                                                                "DerivedData",
                                                                "node_modules",
                                                                "site-packages",
                                                                "bower_components"};
  for (std::string_view s : kSkipped)
    if (name == s) return true;
  if (name.front() != '.') return false;
  static constexpr std::array<std::string_view, 11> kWalkedDotDirs = {
      ".github", ".gitlab", ".circleci",  ".cargo",     ".husky",     ".devcontainer",
      ".vscode", ".config", ".changeset", ".storybook", ".well-known"};
  for (std::string_view s : kWalkedDotDirs)
    if (name == s) return false;
  return true;
}

bool is_cache_dir(const std::string& dir) {
  return is_regular_file_following(dir + "/CACHEDIR.TAG");
}

bool is_git_checkout(const std::string& dir) {
  struct stat st;
  return ::stat((dir + "/.git").c_str(), &st) == 0;
}

namespace {

template <typename Rule>
bool under_dir_rejected_by(std::string_view rel, Rule rule) {
  size_t start = 0;
  for (size_t slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', start)) {
    if (rule(rel.substr(start, slash - start))) return true;
    start = slash + 1;
  }
  return false;
}

}  // namespace

bool skip_listed_dir_name(std::string_view name, Listing listing) {
  if (listing == Listing::kGit && name == "bin") return false;
  return skip_dir_name(name);
}

bool under_skipped_dir(std::string_view rel, Listing listing) {
  return under_dir_rejected_by(
      rel, [listing](std::string_view name) { return skip_listed_dir_name(name, listing); });
}

bool is_bookkeeping_file(std::string_view name) {
  return name == ".import-state.json" || name == ".cards-v1";
}

// Checks prefixes shallowest first and stops at the first cache folder: "a/b/c.txt" tests "a",
// then "a/b". The memo lets each prefix be stat'ed at most once per listing; prefixes after a hit
// are not recorded.
bool under_cache_dir(const std::string& root, std::string_view rel, CacheDirMemo& memo) {
  for (size_t slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    std::string prefix(rel.substr(0, slash));
    auto it = memo.find(prefix);
    if (it != memo.end()) {
      if (it->second) return true;
      continue;
    }
    bool cache = is_cache_dir(join_path(root, prefix));
    memo.emplace(std::move(prefix), cache);
    if (cache) return true;
  }
  return false;
}

std::string path_key(const std::string& path) {
  // A path with a NUL would be cut short by c_str and resolve to another path, so it skips
  // realpath. realpath's buffer is allocated by the call and freed here.
  if (path.find('\0') == std::string::npos) {
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      std::string text = utf8::lossy(resolved);
      std::free(resolved);
      return unicode::to_lower(slashes_forward(std::move(text), /*strip_verbatim=*/true));
    }
  }
  return unicode::to_lower(slashes_forward(utf8::lossy(path), /*strip_verbatim=*/false));
}

std::string normalize_skip_entry(std::string_view entry) {
  // A string of slashes only becomes empty; "/Docs/Old/" gives "docs/old".
  size_t b = entry.find_first_not_of('/');
  if (b == std::string_view::npos) return std::string();
  size_t e = entry.find_last_not_of('/');
  std::string s(entry.substr(b, e - b + 1));
  std::replace(s.begin(), s.end(), '\\', '/');
  return unicode::to_lower(s);
}

bool path_too_long(std::string_view path) { return path.size() >= size_t(PATH_MAX); }

// Paths up to 180 bytes are shown whole. Longer ones keep about 60 bytes at each end, with the cut
// points moved off UTF-8 continuation bytes (10xxxxxx) so no character is split.
void note_path_too_long(std::string_view path) {
  // The path itself may be kilobytes long: its start and end tell which one it is.
  constexpr size_t kKeep = 60;
  std::string shown;
  if (path.size() <= 3 * kKeep) {
    shown = utf8::lossy(path);
  } else {
    size_t head = kKeep, tail = path.size() - kKeep;
    while (head > 0 && (uint8_t(path[head]) & 0xC0) == 0x80) --head;
    while (tail < path.size() && (uint8_t(path[tail]) & 0xC0) == 0x80) ++tail;
    shown = utf8::lossy(path.substr(0, head)) + "..." + utf8::lossy(path.substr(tail));
  }
  log::warn("korvane_ingest", "skip: path too long", {{"path", shown}, {"bytes", path.size()}});
}

std::string join_path(const std::string& root, std::string_view rel) {
  // An empty root returns rel unchanged; a '/' is added only when root lacks one, so none is
  // doubled.
  if (root.empty()) return std::string(rel);
  std::string out = root;
  if (out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

// The prefix ends in '/', so a repository at "/src/ab" is not taken as inside "/src/a", and the
// root itself is never added. The listed folder's own state file is skipped by name, and
// unreadable or unparsable state files are ignored.
std::vector<std::string> plain_skips(const std::string& data_dir, const std::string& root,
                                     std::string_view name, const std::vector<std::string>& skip) {
  std::vector<std::string> out = skip;
  const std::string prefix = path_key(root) + "/";
  const std::string repos = join_path(data_dir, "repos");
  DIR* d = ::opendir(repos.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view file(e->d_name);
    size_t dot = file.rfind('.');
    // Only names ending in ".json" with a non-empty stem count.
    if (dot == std::string_view::npos || dot == 0 || file.substr(dot + 1) != "json") continue;
    if (file.substr(0, dot) == name) continue;
    Result<std::string> text = read_file(join_path(repos, file));
    if (!text.ok()) continue;
    Result<RepoState> state = state_from_json(*text);
    if (!state.ok()) continue;
    std::string key = path_key(state->path);
    if (key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0)
      out.push_back(key.substr(prefix.size()));
  }
  ::closedir(d);
  return out;
}

Result<std::vector<std::string>> walk_plain_tree_skipping(const std::string& root,
                                                          const std::vector<std::string>& skip,
                                                          std::vector<std::string>* unreadable) {
  std::vector<std::string> normalized;
  normalized.reserve(skip.size());
  for (const auto& s : skip) normalized.push_back(normalize_skip_entry(s));
  Walker walker(std::move(normalized), unreadable);
  KORVANE_TRY_STATUS(walker.walk(root, ""));
  // Recursion appends in directory order, so the list is sorted once at the end.
  if (unreadable != nullptr) std::sort(unreadable->begin(), unreadable->end());
  return walker.take();
}

}  // namespace korvane::ingest
