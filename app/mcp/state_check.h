// Whether the session's current repository is still registered, asked before every tool call.
// Reading and parsing its state file on every call touches a dozen heap pages that a call after
// an idle spell pays for; the file is read again only when its stat stamp changed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace korvane::mcp {

// What stat says of a file that any change to it also changes: a rewrite in place changes the
// size or the times, a replacement the inode or the times. ctime cannot be set back by hand.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path` (links followed); none when it cannot be stat'ed.
std::optional<FileStamp> file_stamp(const std::string& path);

// A state file changed within this long before it was read may be changed again within the same
// tick of the file system's clock, leaving the stamp as it was: such a verdict is not kept.
inline constexpr int64_t kStampSettleNs = 2'000'000'000;

// Answers as ingest::load_state(data_dir, name).ok() does, reading the state file only when its
// stamp differs from the one of the last read or that read was too close to the file's last
// change (kStampSettleNs). Safe to call from several threads.
class RegistrationCheck {
 public:
  bool registered(const std::string& data_dir, const std::string& name);
  // The same, with the clock's time (ns since the epoch) given, for tests.
  bool registered_at(const std::string& data_dir, const std::string& name, int64_t now_ns);
  // How many times the state file was read and parsed, for tests.
  uint64_t reads() const;

 private:
  mutable std::mutex mu_;
  std::string path_;  // the file of the kept verdict; empty when none is kept
  FileStamp stamp_;
  bool verdict_ = false;
  uint64_t reads_ = 0;
};

}  // namespace korvane::mcp
