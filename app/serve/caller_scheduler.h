// Shares a fixed number of slots (the threads of one kind) among callers, without ever leaving a
// slot idle while a request waits: a caller alone takes every slot, and when callers queue up, a
// freed slot goes to the waiting caller with the fewest requests running, the one served longest
// ago among equals. A flood of one caller therefore delays another's request by one freed slot
// at most, while a caller on its own gets the whole server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace korvane::serve {

class CallerScheduler {
 public:
  enum class Entry { kNow, kWaiting, kFull };

  // `slots` requests run at once (at least one); each caller keeps at most `max_waiting`
  // requests waiting.
  CallerScheduler(size_t slots, size_t max_waiting);
  CallerScheduler(const CallerScheduler&) = delete;
  CallerScheduler& operator=(const CallerScheduler&) = delete;

  // kNow: a slot was free and is now the request's; leave() must follow its end. kWaiting: the
  // request waits, holding no thread; `start` is called (outside the scheduler's lock, from
  // the leave() that hands it the slot) and must not run the request inline. kFull: the caller
  // already has max_waiting requests waiting.
  Entry enter(const std::string& caller, std::function<void()> start);

  // A request of `caller` that held a slot ended: the slot goes to the next waiting request.
  void leave(const std::string& caller);

  // Drops every waiting request (when the server stops); running ones still leave().
  void clear();

  // Requests waiting for a slot.
  size_t waiting() const;

 private:
  struct Line {
    size_t running = 0;
    // When the caller last got a slot (0: never), and when its line began: the order among
    // callers with as many requests running.
    uint64_t served = 0;
    uint64_t arrived = 0;
    std::deque<std::function<void()>> waiting;
  };
  // The callers with requests waiting, the next to serve first.
  struct Turn {
    bool operator()(const Line* a, const Line* b) const;
  };

  // Hands the freed slot to the next waiting request, if any; returns what starts it.
  std::function<void()> next_locked();

  const size_t slots_;
  const size_t max_waiting_;
  mutable std::mutex mu_;
  size_t running_ = 0;
  size_t waiting_ = 0;
  uint64_t clock_ = 0;
  // Node-based: a Line's address stays put while it is in `ready_`.
  std::unordered_map<std::string, Line> lines_;
  std::set<Line*, Turn> ready_;
};

}  // namespace korvane::serve
