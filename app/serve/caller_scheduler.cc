/*
 * Shares slots fairly among callers. enter either takes a free slot or queues the start callback
 * in the caller's line. leave hands the freed slot, through next_locked, to the front of ready_,
 * which holds the lines with requests waiting, ordered by Turn. All state sits under mu_, and
 * callbacks run only after it is released. A line exists only while its caller has requests
 * running or waiting.
 */
#include "app/serve/caller_scheduler.h"

#include <tuple>
#include <utility>

namespace korvane::serve {

// Lexicographic order: fewest running first, then served longest ago (0 means never served, so
// newcomers go first), then earliest arrival. These fields are the set's key, so a line must leave
// ready_ before any of them changes.
bool CallerScheduler::Turn::operator()(const Line* a, const Line* b) const {
  return std::tie(a->running, a->served, a->arrived) < std::tie(b->running, b->served, b->arrived);
}

// A zero slot count becomes one, so some request can always run.
CallerScheduler::CallerScheduler(size_t slots, size_t max_waiting)
    : slots_(slots == 0 ? 1 : slots), max_waiting_(max_waiting) {}

CallerScheduler::Entry CallerScheduler::enter(const std::string& caller,
                                              std::function<void()> start) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, fresh] = lines_.try_emplace(caller);
  Line& line = it->second;
  // arrived is stamped only when a line is created; idle lines are erased, so a returning caller
  // queues as a newcomer.
  if (fresh) line.arrived = ++clock_;
  // Nobody waits while a slot is free, so a free slot is this request's.
  if (running_ < slots_) {
    ++running_;
    ++line.running;
    line.served = ++clock_;
    return Entry::kNow;
  }
  // The erase removes a line this call just created, so a refused caller leaves no entry.
  if (line.waiting.size() >= max_waiting_) {
    if (line.running == 0 && line.waiting.empty()) lines_.erase(it);
    return Entry::kFull;
  }
  // A line joins ready_ once, when its queue turns non-empty.
  if (line.waiting.empty()) ready_.insert(&line);
  line.waiting.push_back(std::move(start));
  ++waiting_;
  return Entry::kWaiting;
}

void CallerScheduler::leave(const std::string& caller) {
  std::function<void()> start;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = lines_.find(caller);
    // A leave for a caller with nothing running is ignored.
    if (it == lines_.end() || it->second.running == 0) return;
    Line& line = it->second;
    // Its place among the waiting callers depends on its running count: out and in again.
    const bool queued = !line.waiting.empty();
    if (queued) ready_.erase(&line);
    --line.running;
    --running_;
    if (queued) {
      ready_.insert(&line);
    } else if (line.running == 0) {
      lines_.erase(it);
    }
    start = next_locked();
  }
  // Running start outside the lock lets it call back into the scheduler without deadlocking on
  // mu_.
  if (start) start();
}

std::function<void()> CallerScheduler::next_locked() {
  if (ready_.empty() || running_ >= slots_) return {};
  Line& line = **ready_.begin();
  // The line is erased before running and served change, then reinserted at its new place if
  // requests still wait.
  ready_.erase(ready_.begin());
  std::function<void()> start = std::move(line.waiting.front());
  line.waiting.pop_front();
  --waiting_;
  ++line.running;
  ++running_;
  line.served = ++clock_;
  if (!line.waiting.empty()) ready_.insert(&line);
  return start;
}

// Callbacks are moved out under the lock and destroyed after it is released; lines with running
// requests stay, so their leave() still finds them.
void CallerScheduler::clear() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ready_.clear();
    waiting_ = 0;
    for (auto it = lines_.begin(); it != lines_.end();) {
      for (auto& start : it->second.waiting) dropped.push_back(std::move(start));
      it->second.waiting.clear();
      it = it->second.running == 0 ? lines_.erase(it) : std::next(it);
    }
  }
  // The dropped requests own their connections: they close here, outside the lock.
}

size_t CallerScheduler::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

}  // namespace korvane::serve
