// The file watcher of the MCP session's current repository: inotify watches on every directory of
// the checkout that a listing would enter, a thread that marks the repository dirty on a relevant
// change, and a drain that the request thread runs before it reads the mark, so that an edit made
// just before a call is seen by that call. A watch starts marked: what changed before it existed
// (an edit made before the session, an index built by another process) is seen by the first call.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "ingest/skip_rules.h"
#include "types/result.h"

namespace korvane::mcp {

// Whether a change at `rel` (a path relative to the repository folder `root`, whose files come
// from `listing`) can change what the index holds: no directory on the way is one the listing
// skips, the name is valid UTF-8 and not hidden, it has a language, and no folder on the way is a
// cache directory.
bool path_relevant(const std::string& root, std::string_view rel, ingest::Listing listing);
// The same for a directory that appeared, vanished or moved: no component one the listing skips
// and no cache directory on the way.
bool dir_relevant(const std::string& root, std::string_view rel, ingest::Listing listing);

class RepoWatch {
 public:
  // Starts watching `root` (canonicalised by the caller), a repository whose files come from
  // `listing`. Fails when inotify or the watch of the root itself cannot be set up.
  static Result<std::unique_ptr<RepoWatch>> start(const std::string& root, ingest::Listing listing);
  ~RepoWatch();
  RepoWatch(const RepoWatch&) = delete;
  RepoWatch& operator=(const RepoWatch&) = delete;

  // Handles the events queued so far, then reads and clears the dirty mark. True also when the
  // watch could not cover every directory (the watch limit), so that a re-index runs before each
  // call instead of missing changes.
  bool take_dirty();
  // Clears the mark after an explicit re-index.
  void clear_dirty() { dirty_.store(false); }
  // Marks the repository for a re-index at the next look, as a relevant change would: for changes
  // no event reports (another process rewrote the index of the repository).
  void mark_dirty() { dirty_.store(true); }
  const std::string& root() const { return root_; }

 private:
  RepoWatch(std::string root, ingest::Listing listing, int fd, int stop_fd);
  void run();
  // Reads and handles every queued event; the caller holds mu_.
  void drain_locked();
  void handle_event(int wd, uint32_t mask, std::string_view name);
  // Watches `rel` and every directory below it; true when a relevant file was found there (files
  // made before the watch existed).
  bool add_tree(const std::string& rel, bool scan);

  const std::string root_;
  const ingest::Listing listing_;
  const int fd_;
  const int stop_fd_;
  std::atomic<bool> dirty_{true};  // nothing is known to be indexed yet
  std::atomic<bool> incomplete_{false};
  std::mutex mu_;                              // inotify reads and the directory map
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> relative folder ("" = root)
  std::thread thread_;
};

}  // namespace korvane::mcp
