// What refresh_index reports: per repository the documents added, deleted and unchanged, the
// failures, what was embedded and whether a compaction runs, as JSON or as compact text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "types/json.h"

namespace korvane::mcp {

struct RefreshSummary {
  struct Repo {
    std::string name;
    uint64_t added = 0, deleted = 0, unchanged = 0, elapsed_ms = 0;
  };
  struct Failure {
    std::string name;
    std::string error;  // the message and its causes
  };
  std::vector<Repo> repos;
  std::vector<Failure> failed;
  std::vector<std::string> changed;
  uint64_t embedded_chunks = 0;
  bool compacting = false;
};

// {"changed_repos", "compacting", "embedded_chunks", "failed", "reloaded", "repos"}.
Json refresh_json(const RefreshSummary& s);
// "name: +A -D =U (N ms)" per changed repository, "name: FAILED error" per failure, then
// "-- N repo(s) checked, C changed, E chunks embedded, index reloaded" (no final line feed).
std::string refresh_text(const RefreshSummary& s);
// The message of a refresh in which some repository failed (which makes the call an error):
// "name: FAILED error" per failure, the lines of refresh_text per changed repository, then
// "-- F of N repo(s) failed to re-index; C changed, E chunks embedded" (no final line feed).
std::string refresh_failure_text(const RefreshSummary& s);

}  // namespace korvane::mcp
