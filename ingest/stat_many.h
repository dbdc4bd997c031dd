// lstat(2) of many paths at once, spread over a few threads: on a virtual machine every call is a
// trap that costs microseconds, and a freshen of an unchanged tree takes one per listed file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

namespace korvane::ingest {

// What lstat gave for one path: `ok` false when it failed (st then holds nothing of use).
struct LstatResult {
  bool ok = false;
  struct stat st {};
};

// lstat of `paths[i]` in out[i], on at most `threads` threads (this one included; fewer when
// there are few paths, and this thread alone when a thread cannot be started).
std::vector<LstatResult> lstat_many(const std::vector<std::string>& paths, unsigned threads);

}  // namespace korvane::ingest
