/*
 * Lets shard publications in one folder take turns through an exclusive flock on a lock file, and
 * picks a place for a new shard that sorts before every shard already in the folder. acquire opens
 * the file, creating it if missing, and refuses when this thread already holds that same file,
 * tracked by device and inode in a process-wide set. Otherwise it flocks the file and records
 * itself in that set. release removes the entry and closes the descriptor, which drops the flock.
 * newest_place lists the folder's shards and raises `created` or steps the ULID so the new name
 * sorts first.
 */
#include "index/publication_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/ulid.h"
#include "index/shard_peek.h"

namespace korvane::index {
namespace {

constexpr std::string_view kTarget = "korvane_index::set";
constexpr std::string_view kShardPrefix = "shard-", kShardSuffix = ".vrsk";

// An empty dir yields the bare name, which resolves against the working directory; a trailing
// slash is not doubled.
std::string in_dir(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

// A function-local static, so it is constructed on first use; it is empty until a test sets it.
std::function<void(const std::string&)>& wait_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// The lock files (device, inode) each thread holds: a second flock on another descriptor of the
// same file waits for the first, so a thread that asked again would wait for itself for ever.
struct Holder {
  uint64_t dev, ino;
  std::thread::id thread;
  auto operator<=>(const Holder&) const = default;
};
std::mutex holders_mu;
std::set<Holder>& holders() {
  static std::set<Holder> held;
  return held;
}

}  // namespace

namespace testing {
void set_publication_wait_hook(std::function<void(const std::string& dir)> hook) {
  wait_hook() = std::move(hook);
}
}  // namespace testing

// The source's descriptor becomes -1, so only one value ever releases the flock.
PublicationLock::PublicationLock(PublicationLock&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), dev_(o.dev_), ino_(o.ino_), taker_(o.taker_) {}

PublicationLock& PublicationLock::operator=(PublicationLock&& o) noexcept {
  if (this != &o) {
    // Releases any lock this value already holds, so the overwritten descriptor is not leaked
    // while still locked.
    release();
    fd_ = std::exchange(o.fd_, -1);
    dev_ = o.dev_;
    ino_ = o.ino_;
    taker_ = o.taker_;
  }
  return *this;
}

Status PublicationLock::acquire(const std::string& dir) {
  if (held()) return ok_status();
  const std::string path = in_dir(dir, kPublicationLockName);
  // Read-only access is enough for flock; the file is created when missing and never removed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Error::from_errno("opening the publication lock " + path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::from_errno("opening the publication lock " + path, err);
  }
  // Keyed by device and inode, so two paths to one file count as the same lock.
  const Holder me{uint64_t(st.st_dev), uint64_t(st.st_ino), std::this_thread::get_id()};
  {
    std::lock_guard<std::mutex> g(holders_mu);
    // Checked before flock, because this thread's second flock on a new descriptor would wait for
    // its own first one for ever.
    if (holders().count(me) != 0) {
      ::close(fd);
      return Error("the publication lock " + path + " is held by this thread already",
                   ErrorKind::kOther, EDEADLK);
    }
  }
  // A non-blocking try comes first, so the hook runs only when the thread really waits; the
  // blocking wait is retried after signals.
  int rc = ::flock(fd, LOCK_EX | LOCK_NB);
  if (rc != 0 && errno == EWOULDBLOCK) {
    if (wait_hook()) wait_hook()(dir);
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
  }
  // Any other failure, such as a file system without flock, leaves nothing held: held() stays
  // false and the call still succeeds.
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    log::warn(kTarget, "cannot lock the folder for publication; going on without the lock",
              {{"path", path}, {"error", std::strerror(err)}});
    return ok_status();
  }
  {
    std::lock_guard<std::mutex> g(holders_mu);
    holders().insert(me);
  }
  fd_ = fd;
  dev_ = me.dev;
  ino_ = me.ino;
  taker_ = me.thread;
  return ok_status();
}

void PublicationLock::release() {
  if (fd_ < 0) return;
  {
    std::lock_guard<std::mutex> g(holders_mu);
    // Erases the entry recorded by the taker, which may be a different thread from the one
    // releasing.
    holders().erase(Holder{dev_, ino_, taker_});
  }
  ::close(fd_);  // drops the flock
  fd_ = -1;
}

Result<ShardPlace> newest_place(const std::string& dir, uint64_t created) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return Error::from_errno("listing " + dir, errno);
  // (created, file name) of every shard in place.
  std::vector<std::pair<uint64_t, std::string>> shards;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return Error::from_errno("listing " + dir, err);
      break;
    }
    std::string_view name = e->d_name;
    // Skips other files and a name that is only the suffix; the prefix is not required here.
    if (!name.ends_with(kShardSuffix) || name.size() <= kShardSuffix.size()) continue;
    // A shard removed since the listing, or one whose header cannot be read (every open of the
    // folder fails on it), has no place.
    if (std::optional<uint64_t> c = peek_created(in_dir(dir, name)))
      shards.emplace_back(*c, std::string(name));
  }
  ShardPlace place;
  place.created = created;
  // Takes the latest `created` of the argument and all shards; for example, shards at 900 and 1200
  // with 1000 asked give 1200.
  for (const auto& [c, name] : shards) place.created = std::max(place.created, c);
  // The last name among the shards of the same `created`.
  std::string last;
  for (const auto& [c, name] : shards)
    if (c == place.created) last = std::max(last, name);
  place.ulid = new_ulid();
  auto named = [](const std::string& ulid) {
    return std::string(kShardPrefix) + ulid + std::string(kShardSuffix);
  };
  // If no shard has this `created`, or the fresh ULID's name already sorts after the last name, it
  // is used as is.
  if (last.empty() || named(place.ulid) > last) return place;
  const size_t ulid_len = last.size() - kShardPrefix.size() - kShardSuffix.size();
  std::optional<std::string> after;
  // Steps twice past the last ULID, leaving the first step free, as the header describes.
  if (last.starts_with(kShardPrefix) && ulid_len == 26) {
    after = ulid_after(std::string_view(last).substr(kShardPrefix.size(), ulid_len));
    if (after) after = ulid_after(*after);
  }
  if (after) {
    place.ulid = std::move(*after);
  } else {
    // A name no ULID sorts after: the next second sorts first.
    ++place.created;
  }
  return place;
}

}  // namespace korvane::index
