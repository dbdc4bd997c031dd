// Back-off of a background step that keeps failing (an embedder that is down, a merge that cannot
// write): after a failure the step waits 30 s, then twice as long after each further failure, up
// to 15 minutes; a success ends the episode. Only the first failure of an episode is reported, so
// a dead endpoint gives one warning instead of one per tool call.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "app/mcp/job_clock.h"

namespace korvane::mcp {

class Backoff {
 public:
  static constexpr std::chrono::seconds kFirst{30};
  static constexpr std::chrono::seconds kMax{900};

  // Whether the step may run at `now`.
  bool ready(JobClock::time_point now) const;
  // Records a failure at `now`; true when it begins a new episode (the caller warns then).
  bool failed(JobClock::time_point now);
  // Records a success: the next failure begins a new episode.
  void succeeded();
  // The wait after the last failure; zero outside an episode.
  std::chrono::seconds delay() const;

 private:
  mutable std::mutex mu_;
  std::optional<JobClock::time_point> until_;
  std::chrono::seconds delay_{0};
};

}  // namespace korvane::mcp
