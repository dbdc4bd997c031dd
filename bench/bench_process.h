// What a benchmark reads about its own process: CPU time and memory high-water marks.
#pragma once

#include <malloc.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace korvane::bench {

// User and system CPU seconds of the process so far.
inline double cpu_secs() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A "Field:" of /proc/self/status in KB (VmRSS:, VmHWM:), 0 when absent.
inline uint64_t status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
  }
  return 0;
}

// Returns freed memory to the system and resets the high-water mark to the current RSS; returns
// that RSS in KB.
inline uint64_t reset_peak() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kb("VmRSS:");
}

}  // namespace korvane::bench
