#include "ingest/worktree.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/ascii_space.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/utf8.h"
#include "ingest/child_process.h"
#include "ingest/extract.h"
#include "ingest/git_env.h"
#include "ingest/plain_folder.h"
#include "ingest/skip_rules.h"
#include "types/lang.h"

namespace korvane::ingest {
namespace {

std::optional<std::string> resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> r(::realpath(path.c_str(), nullptr), &::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

// Keeps the working-tree listing inside the checkout: git lists a tracked path even when a
// folder on its way has since become a symbolic link, and a tracked link may point anywhere
// (~/.ssh/config); reading through either would index a file from outside the repository.
class InsideGuard {
 public:
  explicit InsideGuard(const std::string& root) : root_(root) {
    if (auto r = resolved(root)) real_root_ = *r;
  }

  // Whether every folder on the way to `rel` stays inside the checkout.
  bool folders_inside(std::string_view rel) {
    for (size_t slash = rel.find('/'); slash != std::string_view::npos;
         slash = rel.find('/', slash + 1)) {
      std::string prefix(rel.substr(0, slash));
      auto it = dirs_.find(prefix);
      bool inside;
      if (it != dirs_.end()) {
        inside = it->second;
      } else {
        struct stat st;
        std::string full = join_path(root_, prefix);
        if (::lstat(full.c_str(), &st) != 0) {
          // A folder that cannot be looked into (no permission) leads to no link either: the
          // file's own lstat fails the same way, and it is kept as unreadable, never read.
          inside = errno != ENOENT && errno != ENOTDIR;
        } else if (S_ISLNK(st.st_mode)) {
          inside = resolves_inside(full);
        } else {
          inside = true;  // a real folder, below folders already found inside
        }
        dirs_.emplace(std::move(prefix), inside);
      }
      if (!inside) return false;
    }
    return true;
  }

  // `prefix` is known to be a real folder whose folders on the way are real folders too.
  void known_inside(const std::string& prefix) { dirs_.emplace(prefix, true); }

  bool resolves_inside(const std::string& full) const {
    if (real_root_.empty()) return false;
    std::optional<std::string> r = resolved(full);
    if (!r) return false;
    if (real_root_ == "/") return true;
    return r->size() > real_root_.size() && r->compare(0, real_root_.size(), real_root_) == 0 &&
           (*r)[real_root_.size()] == '/';
  }

 private:
  const std::string& root_;
  std::string real_root_;
  std::unordered_map<std::string, bool> dirs_;
};

uint64_t unix_now_secs() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs > 0 ? uint64_t(secs) : 0;
}

}  // namespace

Result<std::vector<std::string>> git_ls_files(const std::string& root) {
  // -c core.fsmonitor=false: git would otherwise run the program the checkout's own config
  // names to learn which files changed. The environment variables that point git at another
  // repository, index or object store are not passed on.
  std::vector<std::string> argv = {
      "git",      "-c",       "core.fsmonitor=false", "-C", root, "ls-files", "-z",
      "--cached", "--others", "--exclude-standard"};
  ChildOptions options;
  options.capture_stderr = true;
  options.unset_env = git_local_env_vars();
  Result<ChildResult> run = run_child(argv, options);
  if (!run.ok()) return std::move(run).error().context("running git ls-files in " + root);
  const ChildResult& res = *run;
  if (!res.success())
    return Error("git ls-files failed in " + root + ": " +
                 std::string(trim_ascii_space(utf8::lossy(res.err))));
  std::vector<std::string> paths;
  std::string_view out = res.out;
  size_t start = 0;
  while (start < out.size()) {
    size_t nul = out.find('\0', start);
    if (nul == std::string_view::npos) nul = out.size();
    if (nul > start) paths.push_back(utf8::lossy(out.substr(start, nul - start)));
    start = nul + 1;
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

Result<std::vector<WtFile>> read_worktree(const std::string& root, WorktreeCache* cache) {
  KORVANE_ASSIGN_OR_RETURN(std::vector<std::string> paths, git_ls_files(root));
  return read_worktree_listed(root, std::move(paths), cache);
}

std::vector<WtFile> read_worktree_listed(const std::string& root, std::vector<std::string> paths,
                                         WorktreeCache* cache, const WorktreeHints* hints) {
  const FileTime run_start = file_clock_now();
  CacheDirMemo cache_dirs;
  InsideGuard guard(root);
  if (hints != nullptr) {
    for (const std::string& folder : hints->plain_folders) {
      if (folder.empty()) continue;
      cache_dirs.emplace(folder, false);
      guard.known_inside(folder);
    }
  }
  std::vector<WtFile> out;
  out.reserve(paths.size());
  size_t cached = 0;  // the files of `out` that have a cache entry
  for (std::string& rel : paths) {
    if (under_skipped_dir(rel, Listing::kGit)) continue;
    if (under_cache_dir(root, rel, cache_dirs)) continue;
    const Lang lang = lang_from_path(rel);
    if (lang == Lang::kUnknown) continue;
    if (!guard.folders_inside(rel)) continue;
    std::string full = join_path(root, rel);
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) {
      // Gone, or there but out of reach (a folder on its way without permission): the second
      // keeps its indexed version.
      const int err = errno;
      if (err != ENOENT && err != ENOTDIR)
        out.push_back(WtFile::unreadable_at(std::move(rel), std::strerror(err)));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!guard.resolves_inside(full) || ::stat(full.c_str(), &st) != 0) continue;
    }
    if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) > kWorktreeFileCap) continue;
    const uint64_t size = uint64_t(st.st_size);
    // A file that extraction drops for its size alone (Text over its cap) is not listed: it
    // would be read again on every run only to be dropped. A document at its path is then
    // tombstoned as vanished, as it would be as changed.
    if (skip_before_reading(lang, size)) continue;
    std::optional<FileTime> mtime;
    if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1000000000)
      mtime = FileTime{int64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec)};
    if (cache != nullptr) {
      auto it = cache->find(rel);
      if (it != cache->end() && cache_entry_current(it->second, mtime, size)) {
        out.push_back(WtFile::cached(std::move(rel), it->second.blob));
        ++cached;
        continue;
      }
      if (hints != nullptr && hints->lookup) {
        if (std::optional<WtCacheEntry> e = hints->lookup(rel, st);
            e && cache_entry_current(*e, mtime, size)) {
          const BlobId blob = e->blob;
          (*cache)[rel] = std::move(*e);
          out.push_back(WtFile::cached(std::move(rel), blob));
          ++cached;
          continue;
        }
      }
    }
    Result<std::string> bytes = read_file(full);
    if (!bytes.ok()) {
      // A file that vanished since it was listed is gone; one that is there but cannot be read
      // keeps its indexed version (the content delta says so).
      if (bytes.error().sys_errno() != ENOENT)
        out.push_back(WtFile::unreadable_at(std::move(rel), bytes.error().to_string()));
      continue;
    }
    WtFile f = WtFile::from_bytes(std::move(rel), std::move(bytes).value());
    if (cache != nullptr) (*cache)[f.path] = make_cache_entry(mtime, size, f.blob, run_start);
    out.push_back(std::move(f));
    ++cached;
  }
  // Every listed file that was read or known has an entry by now, so a cache no larger than
  // those holds no other.
  if (cache != nullptr && cache->size() > cached) {
    std::unordered_set<std::string_view> listed;
    listed.reserve(out.size());
    for (const WtFile& f : out)
      if (!f.unreadable) listed.insert(f.path);
    std::erase_if(*cache, [&](const auto& kv) { return listed.count(kv.first) == 0; });
  }
  return out;
}

Result<IndexReport> reindex_worktree_cached(std::string_view name, const std::string& data_dir,
                                            const cas::Cas& cas, WorktreeCache* cache,
                                            index::ShardSet* reuse) {
  auto start = std::chrono::steady_clock::now();
  Result<RepoState> loaded = load_state(data_dir, name);
  if (!loaded.ok()) return state_load_error(name, loaded.error());
  if (loaded->plain) return reindex_dir(*loaded, data_dir, cas, cache);

  // Listing, reading and writing all happen under the lock, so that of two runs the one that
  // writes last also saw the tree last. The state is read again once the lock is held.
  KORVANE_ASSIGN_OR_RETURN(RepoLock lock, lock_repo(data_dir, name));
  loaded = load_state(data_dir, name);
  if (!loaded.ok()) return state_load_error(name, loaded.error());
  const RepoState& state = *loaded;
  KORVANE_ASSIGN_OR_RETURN(std::vector<WtFile> files, read_worktree(state.path, cache));
  RepoState next = state;
  next.indexed_at = unix_to_iso(unix_now_secs());
  next.worktree = true;
  return delta_by_content_locked(state, std::move(next), data_dir, cas, std::move(files),
                                 "worktree", start, reuse);
}

}  // namespace korvane::ingest
