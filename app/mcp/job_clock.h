// The clock of the server's throttled checks and background back-offs: the monotonic clock plus
// an offset that tests move forward, so that intervals of minutes can be crossed without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace korvane::mcp {

class JobClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  time_point now() const {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset_ns_.load());
  }
  // Moves every later reading forward by `d`.
  void advance(std::chrono::nanoseconds d) { offset_ns_.fetch_add(d.count()); }

 private:
  std::atomic<int64_t> offset_ns_{0};
};

// Whether a throttled check may run again: it never ran, or at least `interval` whole seconds
// have passed since it last did.
inline bool interval_elapsed(const std::optional<JobClock::time_point>& last,
                             JobClock::time_point now, std::chrono::seconds interval) {
  if (!last) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last) >= interval;
}

}  // namespace korvane::mcp
