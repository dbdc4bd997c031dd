// What the hooks remember of the denials of one session, so that the agent is turned away from a
// file or a command once and then let through: <data>/hook/<sid><suffix>, one key a line (a hex
// content id), the latest last, at most `capacity` of them. The Read hook keeps every file it
// turned away (<sid>.read); the Bash hook keeps the last command it denied (<sid>.last).
//
// Hooks of one session run in parallel (Claude Code and its subagents share a session id), so a
// key is added under a lock on the hook folder, which also decides which of two hooks adding the
// same key at once denies: the other finds it there and lets the tool call through. Memories of
// sessions idle for kSessionMemoryDays are removed when a denial is recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace korvane::hooks {

inline constexpr size_t kReadMemoryCapacity = 256;
inline constexpr int kSessionMemoryDays = 7;
// How long a hook waits for other hooks of the machine to finish recording (each holds the lock
// for one read and one write of a small file; a loaded machine can make that slow).
inline constexpr std::chrono::milliseconds kMemoryLockWait{10000};

// <data>/hook/<sid><suffix>: sid the ASCII letters, digits and '-' of the session id, at most 64.
std::string session_memory_path(const std::string& data_dir, std::string_view session_id,
                                std::string_view suffix);

class DenialMemory {
 public:
  // Reads the memory once; a missing or unreadable file remembers nothing.
  DenialMemory(std::string data_dir, std::string_view session_id, std::string_view suffix,
               size_t capacity);

  const std::string& path() const { return path_; }
  // Whether the key was remembered when the memory was last read.
  bool holds(std::string_view key) const;
  // Records the key as the latest denial, under the lock, from the file as it stands then:
  // true when it is recorded now, false when it was there already (another hook of the session
  // recorded it meanwhile). An error when the memory cannot be kept (the folder or the file
  // cannot be written, the lock not had in time): a denial that relies on it must not be made.
  Result<bool> add(std::string_view key);

 private:
  std::string data_dir_;
  std::string path_;
  size_t capacity_;
  std::vector<std::string> keys_;  // oldest first
};

// Removes the session memories (*.read, *.last) of <data>/hook not written for `max_age`.
void expire_session_memories(const std::string& data_dir, std::chrono::hours max_age);

}  // namespace korvane::hooks
