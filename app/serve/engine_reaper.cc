#include "app/serve/engine_reaper.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include "app/serve/low_priority.h"

namespace korvane::serve {

// Shared by the reaper and the deleters of the engines it adopted, which may outlive it.
struct EngineReaper::Queue {
  const size_t max_pending;
  std::mutex mu;
  std::condition_variable wake;  // the thread: an engine is queued, or the reaper closes
  std::condition_variable idle;  // wait_idle: nothing queued or being closed
  std::deque<const query::Engine*> pending;
  bool closing_one = false;
  bool open = true;
  Counts counts;
  std::function<void()> before_close;

  explicit Queue(size_t max) : max_pending(max) {}

  // Queues `engine`, or closes it here when the queue is full or the thread is gone.
  void release(const query::Engine* engine) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (open && pending.size() < max_pending) {
        pending.push_back(engine);
        wake.notify_one();
        return;
      }
      ++counts.in_place;
    }
    delete engine;
  }

  // The thread's loop: closes queued engines until the reaper closes and the queue is empty.
  void run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return !pending.empty() || !open; });
      if (pending.empty()) return;
      const query::Engine* engine = pending.front();
      pending.pop_front();
      closing_one = true;
      const std::function<void()> hook = before_close;
      lock.unlock();
      if (hook) hook();
      // Closing may let go of further adopted engines, which queue again (the lock is free).
      delete engine;
      lock.lock();
      closing_one = false;
      ++counts.on_thread;
      if (pending.empty()) idle.notify_all();
    }
  }
};

EngineReaper::EngineReaper(size_t max_pending)
    : queue_(std::make_shared<Queue>(max_pending == 0 ? 1 : max_pending)) {
  try {
    thread_ = std::thread([queue = queue_] {
      // Linux keeps a niceness per thread: closing gives way to the requests, as a reload does.
      const pid_t tid = ::gettid();
      errno = 0;
      const int nice = ::getpriority(PRIO_PROCESS, id_t(tid));
      if (errno == 0) (void)::setpriority(PRIO_PROCESS, id_t(tid), nice + kLowPriorityNice);
      queue->run();
    });
  } catch (const std::system_error&) {
    // No thread: engines close where they are let go of, as they would without a reaper.
    queue_->open = false;
  }
}

EngineReaper::~EngineReaper() {
  {
    std::lock_guard<std::mutex> lock(queue_->mu);
    queue_->open = false;
    queue_->wake.notify_one();
  }
  // Never the reaper's own thread: engines hold no handle to the reaper, only to its queue.
  if (thread_.joinable()) thread_.join();
}

EnginePtr EngineReaper::adopt(std::unique_ptr<query::Engine> engine) {
  if (!engine) return nullptr;
  // The deleter holds the queue, not the reaper: it may run after the reaper is gone.
  return EnginePtr(engine.release(),
                   [queue = queue_](const query::Engine* e) { queue->release(e); });
}

void EngineReaper::wait_idle() {
  std::unique_lock<std::mutex> lock(queue_->mu);
  queue_->idle.wait(
      lock, [&] { return (queue_->pending.empty() && !queue_->closing_one) || !queue_->open; });
}

EngineReaper::Counts EngineReaper::counts() const {
  std::lock_guard<std::mutex> lock(queue_->mu);
  return queue_->counts;
}

void EngineReaper::set_before_close_for_testing(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(queue_->mu);
  queue_->before_close = std::move(hook);
}

}  // namespace korvane::serve
