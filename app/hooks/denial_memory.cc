/*
 * Keeps each session's denied keys in a small text file under <data>/hook, one key a line.
 * DenialMemory reads the file once on construction. add takes an exclusive flock on the hook
 * folder, then re-reads the file and appends the key unless it is there. It drops the oldest keys
 * beyond capacity and rewrites the file atomically. Only after a key is newly recorded are session
 * memories older than kSessionMemoryDays removed.
 */
#include "app/hooks/denial_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/file_util.h"
#include "symbols/unicode_space.h"

namespace korvane::hooks {
namespace {

// Splits on '\n', trims each line and skips blank ones, and a last line without a newline still
// counts: "a\n\n b " gives {"a", "b"}.
std::vector<std::string> parse_keys(std::string_view text) {
  std::vector<std::string> keys;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = symbols::trim_unicode_space(text.substr(0, nl));
    if (!line.empty()) keys.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return keys;
}

std::vector<std::string> read_keys(const std::string& path) {
  Result<std::string> text = read_file(path);
  // A missing or unreadable file gives an empty list, so the memory forgets rather than fails.
  return text.ok() ? parse_keys(*text) : std::vector<std::string>();
}

// An exclusive flock on the hook folder, waited for at most kMemoryLockWait.
class HookFolderLock {
 public:
  explicit HookFolderLock(const std::string& dir) {
    // The lock is taken on a descriptor of the folder itself.
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kMemoryLockWait;
    // Polls the non-blocking lock every 2 ms until the deadline, which keeps the wait bounded.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) ||
          std::chrono::steady_clock::now() >= deadline) {
        // An interrupted try at the deadline is reported as EWOULDBLOCK, so a timeout reads as a
        // busy lock; the descriptor is closed and held() turns false.
        error_ = errno == EINTR ? EWOULDBLOCK : errno;
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~HookFolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }
  HookFolderLock(const HookFolderLock&) = delete;
  HookFolderLock& operator=(const HookFolderLock&) = delete;

  bool held() const { return fd_ >= 0; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

bool is_session_memory(std::string_view name) {
  return name.ends_with(".read") || name.ends_with(".last");
}

}  // namespace

std::string session_memory_path(const std::string& data_dir, std::string_view session_id,
                                std::string_view suffix) {
  std::string sid;
  for (char c : session_id) {
    // Stops once 64 characters are kept, however long the id is.
    if (sid.size() == 64) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      sid += c;
    }
  }
  return data_dir + "/hook/" + sid + std::string(suffix);
}

DenialMemory::DenialMemory(std::string data_dir, std::string_view session_id,
                           std::string_view suffix, size_t capacity)
    : data_dir_(std::move(data_dir)),
      path_(session_memory_path(data_dir_, session_id, suffix)),
      capacity_(std::max<size_t>(capacity, 1)),
      keys_(read_keys(path_)) {}

bool DenialMemory::holds(std::string_view key) const {
  return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

Result<bool> DenialMemory::add(std::string_view key) {
  const std::string dir = data_dir_ + "/hook";
  KORVANE_TRY_STATUS(create_private_dir(dir));
  bool recorded = false;
  {
    HookFolderLock lock(dir);
    // Without the lock, add returns an error and records nothing.
    if (!lock.held()) return Error::from_errno("locking " + dir, lock.error());
    // What other hooks of the session recorded since this one read the memory counts.
    keys_ = read_keys(path_);
    if (holds(key)) return false;
    keys_.emplace_back(key);
    if (keys_.size() > capacity_) {
      // With capacity 1 and keys {old, new}, one key is erased from the front, which leaves {new}.
      keys_.erase(keys_.begin(), keys_.begin() + long(keys_.size() - capacity_));
    }
    std::string text;
    for (const std::string& k : keys_) text += k + "\n";
    KORVANE_TRY_STATUS(atomic_write(path_, text));
    recorded = true;
  }
  // Runs after the lock is released, and only when a key was newly written; the early returns skip
  // it.
  expire_session_memories(data_dir_, std::chrono::hours(24 * kSessionMemoryDays));
  return recorded;
}

void expire_session_memories(const std::string& data_dir, std::chrono::hours max_age) {
  const std::string dir = data_dir + "/hook";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // For 7 days, max_age is 168 hours, so the cutoff is 604800 seconds before now.
  const time_t cutoff = ::time(nullptr) - time_t(max_age.count()) * 3600;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!is_session_memory(name)) continue;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW inspects the entry itself, so a symlink is never followed, and the
    // S_ISREG check keeps it from being removed.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_mtime < cutoff) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace korvane::hooks
