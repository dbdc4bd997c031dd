/*
 * Keeps inotify watches over a repository's directories and a dirty flag for the request thread to
 * read. start opens the inotify descriptor and a stop eventfd, watches the root, recursively adds
 * watches through add_tree, then launches a thread in run that polls both descriptors and drains
 * events. handle_event maps each watch descriptor to its relative folder in dirs_ and sets dirty_
 * on a relevant change, watching new folders as they appear. take_dirty drains on the caller's
 * thread too, so mu_ orders reads of the descriptor and changes to dirs_ between the two threads.
 */
#include "app/mcp/watch.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "app/mcp/job_thread.h"
#include "core/log.h"
#include "core/utf8.h"
#include "ingest/skip_rules.h"
#include "types/lang.h"

namespace korvane::mcp {
namespace {

constexpr uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// Empty components are dropped. "src/lib.rs" gives {"src", "lib.rs"}: the slash at 3 yields "src",
// then no slash is found, so the end at 10 yields "lib.rs". "a//b/" gives {"a", "b"}, and "" gives
// nothing.
std::vector<std::string_view> split_components(std::string_view rel) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t slash = rel.find('/', i);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > i) out.push_back(rel.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

// Tests the root, then each prefix made from the first `dirs` components. For {"gen", "out.rs"}
// with dirs 1 it looks at root, then at root/gen.
bool under_cache(const std::string& root, const std::vector<std::string_view>& parts, size_t dirs) {
  if (ingest::is_cache_dir(root)) return true;
  std::string dir = root;
  for (size_t i = 0; i < dirs; ++i) {
    dir += "/";
    dir += parts[i];
    if (ingest::is_cache_dir(dir)) return true;
  }
  return false;
}

std::string join_rel(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

// Only the folders on the way are checked against the listing's skip list; the last component is
// judged as a file name instead. It cannot be empty, because split_components drops empty parts.
bool path_relevant(const std::string& root, std::string_view rel, ingest::Listing listing) {
  std::vector<std::string_view> parts = split_components(rel);
  if (parts.empty()) return false;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (ingest::skip_listed_dir_name(parts[i], listing)) return false;
  }
  std::string_view name = parts.back();
  if (name == "." || name == ".." || name[0] == '.' || !utf8::is_valid(name)) return false;
  if (lang_from_path(name) == Lang::kUnknown) return false;
  return !under_cache(root, parts, parts.size() - 1);
}

// Every component, the last one included, must pass the skip list. The cache test stops at the
// parent, so for "gen/sub" it looks at root and root/gen.
bool dir_relevant(const std::string& root, std::string_view rel, ingest::Listing listing) {
  std::vector<std::string_view> parts = split_components(rel);
  if (parts.empty()) return false;
  for (std::string_view p : parts) {
    if (p == "." || p == ".." || ingest::skip_listed_dir_name(p, listing)) return false;
  }
  return !under_cache(root, parts, parts.size() - 1);
}

// Each failure closes the descriptors opened so far. The root is mapped to "" by hand, and
// add_tree runs without a scan because the new watch already starts dirty.
Result<std::unique_ptr<RepoWatch>> RepoWatch::start(const std::string& root,
                                                    ingest::Listing listing) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Error::from_errno("creating an inotify instance", errno);
  int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    int err = errno;
    ::close(fd);
    return Error::from_errno("creating an event descriptor", err);
  }
  int wd = ::inotify_add_watch(fd, root.c_str(), kMask | IN_ONLYDIR);
  if (wd < 0) {
    int err = errno;
    ::close(fd);
    ::close(stop_fd);
    return Error::from_errno("watching " + root, err);
  }
  std::unique_ptr<RepoWatch> w(new RepoWatch(root, listing, fd, stop_fd));
  {
    std::lock_guard<std::mutex> lock(w->mu_);
    w->dirs_[wd] = "";
    w->add_tree("", false);
  }
  try {
    // The thread holds a raw pointer; the destructor joins it before the object goes away. If the
    // thread cannot start, `w` is destroyed on return, and since thread_ is not joinable the
    // destructor just closes both descriptors.
    w->thread_ = new_job_thread([p = w.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return Error("watching " + root + ": cannot start the watcher's thread: " + e.what());
  }
  return w;
}

RepoWatch::RepoWatch(std::string root, ingest::Listing listing, int fd, int stop_fd)
    : root_(std::move(root)), listing_(listing), fd_(fd), stop_fd_(stop_fd) {}

// Writing to the eventfd wakes the poll in run, which returns on the stop descriptor; the join
// then comes before the descriptors are closed.
RepoWatch::~RepoWatch() {
  uint64_t one = 1;
  ssize_t n = ::write(stop_fd_, &one, sizeof one);
  (void)n;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(stop_fd_);
}

// Draining first makes an event queued just before the call count in its answer. incomplete_ is
// never cleared, so once the watch limit is hit every call answers true.
bool RepoWatch::take_dirty() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    drain_locked();
  }
  const bool was = dirty_.exchange(false);
  return was || incomplete_.load();
}

void RepoWatch::run() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (true) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      dirty_.store(true);  // a watcher error: the next call re-indexes rather than miss a change
      return;
    }
    // Stop is checked before inotify, so a pending stop ends the thread even when events are
    // waiting.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      dirty_.store(true);
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    drain_locked();
  }
}

void RepoWatch::drain_locked() {
  // inotify reads return whole records, and the loop reads until the non-blocking descriptor
  // reports EAGAIN, so one drain empties the queue.
  alignas(inotify_event) char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) dirty_.store(true);
      return;
    }
    if (n == 0) return;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
      handle_event(ev->wd, ev->mask, name);
      // Each record is a header followed by `len` bytes of NUL-padded name, so the offset skips
      // both.
      off += ssize_t(sizeof(inotify_event) + ev->len);
    }
  }
}

// Overflow means events were lost, so the repository is simply marked dirty. IN_IGNORED drops a
// watch whose folder is gone. Events for an unknown descriptor, or without a name (such as those
// on the watched folder itself), change nothing.
void RepoWatch::handle_event(int wd, uint32_t mask, std::string_view name) {
  if (mask & IN_Q_OVERFLOW) {
    dirty_.store(true);
    return;
  }
  auto it = dirs_.find(wd);
  if (mask & IN_IGNORED) {
    if (it != dirs_.end()) dirs_.erase(it);
    return;
  }
  if (it == dirs_.end() || name.empty()) return;
  const std::string rel = join_rel(it->second, name);
  if (mask & IN_ISDIR) {
    if (!dir_relevant(root_, rel, listing_)) return;
    // A new or moved-in folder is watched and scanned for files made before its watch was set;
    // a folder moved or deleted takes its files along, whatever their names.
    bool changed = (mask & (IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0;
    // add_tree with scan returns true when a relevant file was already inside, which covers files
    // made before the new watch existed.
    if ((mask & (IN_CREATE | IN_MOVED_TO)) && add_tree(rel, true)) changed = true;
    if (changed) dirty_.store(true);
    return;
  }
  if (path_relevant(root_, rel, listing_)) dirty_.store(true);
}

// The root is not added again here, since start set its watch. IN_DONT_FOLLOW keeps symlinked
// folders out. ENOSPC or ENOMEM sets incomplete_, logging only the first time; any other failure,
// such as a folder that vanished, just returns false. Subfolders are gathered first and recursed
// into only after closedir, so each level keeps a single directory stream open.
bool RepoWatch::add_tree(const std::string& rel, bool scan) {
  const std::string full = rel.empty() ? root_ : root_ + "/" + rel;
  if (!rel.empty()) {
    int wd = ::inotify_add_watch(fd_, full.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) {
      if (errno == ENOSPC || errno == ENOMEM) {
        if (!incomplete_.exchange(true)) {
          log::warn("korvane::mcp",
                    "inotify watch limit reached; re-indexing the repo before every call",
                    {{"root", root_}});
        }
      }
      return false;
    }
    dirs_[wd] = rel;
  }
  DIR* d = ::opendir(full.c_str());
  if (d == nullptr) return false;
  std::vector<std::string> subdirs;
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    const std::string child = join_rel(rel, n);
    bool is_dir = e->d_type == DT_DIR;
    // Some filesystems report no type in readdir, so lstat decides, again without following
    // symlinks.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::lstat((root_ + "/" + child).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      if (!ingest::skip_listed_dir_name(n, listing_)) subdirs.push_back(child);
    } else if (scan && !found && path_relevant(root_, child, listing_)) {
      found = true;
    }
  }
  ::closedir(d);
  for (const std::string& s : subdirs) {
    if (!dir_relevant(root_, s, listing_)) continue;
    if (add_tree(s, scan)) found = true;
  }
  return found;
}

}  // namespace korvane::mcp
