// A watchdog for tests of work that must end: runs it on a thread of its own and ends the test
// program, naming what ran away, when it has not finished within a generous limit. Work that
// runs away cannot be abandoned any other way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace korvane {

inline void finishes_within(std::chrono::seconds limit, const std::string& what,
                            const std::function<void()>& work) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread worker([&] {
    work();
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  if (!cv.wait_for(lock, limit, [&] { return done; })) {
    std::fprintf(stderr, "watchdog: %s still runs after %lld s\n", what.c_str(),
                 static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
  lock.unlock();
  worker.join();
}

}  // namespace korvane
