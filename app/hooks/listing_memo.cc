#include "app/hooks/listing_memo.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "app/hooks/memo_bytes.h"
#include "core/file_util.h"
#include "ingest/worktree.h"
#include "types/bytes.h"

extern char** environ;

namespace korvane::hooks {
namespace {

// Layout, integers little-endian: the magic line; the root and the environment key, each as a
// u32 length and bytes; u32 count of stamps, each: u32 length and bytes of the path, u8 1 when
// present (else 0 and zeros), u32 mode, i64 seconds and u32 nanoseconds of the modification time,
// the same of the change time, u64 size, u64 inode; u32 count of listed paths, each as a u32
// length and bytes; u32 count of plain folders, each as a u32 length and bytes.
constexpr std::string_view kMagic = "korvane hook listing 2\n";
constexpr size_t kFixedStampBytes = 4 + 1 + 4 + 12 + 12 + 8 + 8;

using memo_bytes::put_text;
using memo_bytes::put_time;
using memo_bytes::Reader;

ingest::FileTime time_of(const struct timespec& ts) {
  if (ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000) return {int64_t(ts.tv_sec), 0};
  return {int64_t(ts.tv_sec), uint32_t(ts.tv_nsec)};
}

PathStamp stamp_of(const std::string& path) {
  PathStamp s;
  s.path = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.present = true;
  s.mode = uint32_t(st.st_mode);
  s.mtime = time_of(st.st_mtim);
  s.ctime = time_of(st.st_ctim);
  s.size = uint64_t(st.st_size);
  s.ino = uint64_t(st.st_ino);
  return s;
}

std::string env_or_empty(const char* name) {
  const char* v = ::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The configuration and ignore files git reads for the listing of `root`, besides those in the
// working tree.
std::vector<std::string> git_side_files(const std::string& root) {
  const std::string home = env_or_empty("HOME");
  std::string xdg = env_or_empty("XDG_CONFIG_HOME");
  if (xdg.empty() && !home.empty()) xdg = home + "/.config";
  std::vector<std::string> out = {root + "/.git/index", root + "/.git/info/exclude",
                                  root + "/.git/config", "/etc/gitconfig"};
  if (!home.empty()) out.push_back(home + "/.gitconfig");
  if (!xdg.empty()) {
    out.push_back(xdg + "/git/config");
    out.push_back(xdg + "/git/ignore");
  }
  return out;
}

// Whether git's listing of `root` reads nothing but what the stamp covers: .git is a folder, no
// GIT_CONFIG variable points git at other settings, and no configuration file names an ignore
// file or includes another (read case-insensitively, as git reads keys and sections).
bool stampable(const std::string& root) {
  struct stat st;
  const std::string dot_git = root + "/.git";
  if (::lstat(dot_git.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "GIT_CONFIG", 10) == 0) return false;
  }
  for (const std::string& path : git_side_files(root)) {
    if (!path.ends_with("config")) continue;
    Result<std::string> text = read_file(path);
    if (!text.ok()) {
      if (text.error().sys_errno() == ENOENT) continue;
      return false;
    }
    std::string lower = *text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (lower.find("excludesfile") != std::string::npos ||
        lower.find("include") != std::string::npos) {
      return false;
    }
  }
  return true;
}

// The stamps of the side files and of every folder of the tree (outside .git folders, links not
// followed) and its .gitignore; nothing past kMaxListingFolders folders. `plain` receives the
// folders without a CACHEDIR.TAG entry, relative to `root`.
std::optional<std::vector<PathStamp>> take_stamps(const std::string& root,
                                                  std::vector<std::string>& plain) {
  std::vector<PathStamp> out;
  for (const std::string& path : git_side_files(root)) out.push_back(stamp_of(path));
  std::vector<std::string> folders = {root};
  for (size_t at = 0; at < folders.size(); ++at) {
    if (folders.size() > kMaxListingFolders) return std::nullopt;
    const std::string dir = folders[at];
    PathStamp ds = stamp_of(dir);
    if (!ds.present || !S_ISDIR(ds.mode)) return std::nullopt;
    out.push_back(std::move(ds));
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::nullopt;
    bool failed = false;
    bool tagged = false;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        failed = errno != 0;
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == ".." || name == ".git") continue;
      const std::string path = dir + "/" + std::string(name);
      if (name == ".gitignore") out.push_back(stamp_of(path));
      if (name == "CACHEDIR.TAG") tagged = true;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
          failed = true;
          break;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_DIR) folders.push_back(path);
    }
    ::closedir(d);
    if (failed) return std::nullopt;
    if (!tagged) plain.push_back(at == 0 ? std::string() : dir.substr(root.size() + 1));
  }
  return out;
}

std::string env_key() { return env_or_empty("HOME") + '\0' + env_or_empty("XDG_CONFIG_HOME"); }

}  // namespace

std::string listing_memo_path(const std::string& data_dir, std::string_view repo) {
  return data_dir + "/hook/" + std::string(repo) + ".listing";
}

std::string encode_listing(const ListingMemo& memo) {
  std::string out(kMagic);
  put_text(out, memo.root);
  put_text(out, memo.env);
  put_u32_le(out, uint32_t(memo.stamps.size()));
  for (const PathStamp& s : memo.stamps) {
    put_text(out, s.path);
    put_u8(out, s.present ? 1 : 0);
    put_u32_le(out, s.mode);
    put_time(out, s.mtime);
    put_time(out, s.ctime);
    put_u64_le(out, s.size);
    put_u64_le(out, s.ino);
  }
  put_u32_le(out, uint32_t(memo.paths.size()));
  for (const std::string& p : memo.paths) put_text(out, p);
  put_u32_le(out, uint32_t(memo.plain_folders.size()));
  for (const std::string& p : memo.plain_folders) put_text(out, p);
  return out;
}

std::optional<ListingMemo> decode_listing(std::string_view bytes) {
  if (bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  Reader in(bytes.substr(kMagic.size()));
  ListingMemo memo;
  uint32_t count;
  if (!in.text(memo.root) || !in.text(memo.env) || !in.u32(count)) return std::nullopt;
  if (count > in.left() / kFixedStampBytes) return std::nullopt;
  memo.stamps.resize(count);
  for (PathStamp& s : memo.stamps) {
    uint8_t present;
    if (!in.text(s.path) || !in.u8(present) || present > 1 || !in.u32(s.mode) ||
        !in.time(s.mtime) || !in.time(s.ctime) || !in.u64(s.size) || !in.u64(s.ino)) {
      return std::nullopt;
    }
    s.present = present == 1;
  }
  if (!in.u32(count) || count > in.left() / 4) return std::nullopt;
  memo.paths.resize(count);
  for (std::string& p : memo.paths) {
    if (!in.text(p)) return std::nullopt;
  }
  if (!in.u32(count) || count > in.left() / 4) return std::nullopt;
  memo.plain_folders.resize(count);
  for (std::string& p : memo.plain_folders) {
    if (!in.text(p)) return std::nullopt;
  }
  if (in.left() != 0) return std::nullopt;
  return memo;
}

Result<std::vector<std::string>> list_with_memo(const std::string& data_dir, std::string_view repo,
                                                const std::string& root, bool* from_memo,
                                                std::unordered_set<std::string>* plain_folders) {
  if (from_memo != nullptr) *from_memo = false;
  if (plain_folders != nullptr) plain_folders->clear();
  if (!stampable(root)) return ingest::git_ls_files(root);
  const std::string path = listing_memo_path(data_dir, repo);
  const std::string env = env_key();
  if (Result<std::string> bytes = read_file(path); bytes.ok()) {
    if (std::optional<ListingMemo> memo = decode_listing(*bytes);
        memo && memo->root == root && memo->env == env) {
      const bool holds = std::all_of(memo->stamps.begin(), memo->stamps.end(),
                                     [](const PathStamp& s) { return stamp_of(s.path) == s; });
      if (holds) {
        if (from_memo != nullptr) *from_memo = true;
        if (plain_folders != nullptr) {
          plain_folders->insert(std::make_move_iterator(memo->plain_folders.begin()),
                                std::make_move_iterator(memo->plain_folders.end()));
        }
        return std::move(memo->paths);
      }
    }
  }
  // The stamp is taken before git lists: whatever changes from here on shows in a later stamp.
  const ingest::FileTime run_start = ingest::file_clock_now();
  std::vector<std::string> plain;
  std::optional<std::vector<PathStamp>> stamps = take_stamps(root, plain);
  Result<std::vector<std::string>> paths = ingest::git_ls_files(root);
  if (!paths.ok() || !stamps) return paths;
  const bool settled = std::all_of(stamps->begin(), stamps->end(), [&](const PathStamp& s) {
    return !s.present || (s.mtime < run_start && s.ctime < run_start);
  });
  if (settled && create_private_dir(data_dir + "/hook").ok()) {
    (void)atomic_write(
        path, encode_listing(ListingMemo{root, env, std::move(*stamps), *paths, std::move(plain)}));
  }
  return paths;
}

}  // namespace korvane::hooks
