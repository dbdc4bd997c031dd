/*
 * Each method holds mu_, so threads may share one Backoff: failed sets delay_ and until_,
 * succeeded clears both, and ready compares now with until_.
 */
#include "app/mcp/backoff.h"

#include <algorithm>

namespace korvane::mcp {

bool Backoff::ready(JobClock::time_point now) const {
  std::lock_guard<std::mutex> lock(mu_);
  return !until_ || now >= *until_;
}

bool Backoff::failed(JobClock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  const bool first = delay_.count() == 0;
  // Delays run 30, 60, 120, 240, 480 s, then 960 is capped to 900.
  delay_ = first ? kFirst : std::min(delay_ * 2, kMax);
  until_ = now + delay_;
  return first;
}

void Backoff::succeeded() {
  std::lock_guard<std::mutex> lock(mu_);
  until_.reset();
  delay_ = std::chrono::seconds(0);
}

std::chrono::seconds Backoff::delay() const {
  std::lock_guard<std::mutex> lock(mu_);
  return delay_;
}

}  // namespace korvane::mcp
