#include "core/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace korvane::parallel::detail {
namespace {

// The limit with_concurrency set on this thread (0: none). A pool thread working on a loop takes
// the limit of the thread that started it, so that nested loops keep it.
thread_local int t_limit = 0;

// One loop: its pieces are claimed by the thread that started it and by the pool threads that
// join it, until none is left. The starter waits for the pieces that were claimed, never for a
// helper to begin, so nested loops cannot deadlock on busy pool threads.
struct Loop {
  size_t begin = 0, end = 0, piece = 1;
  const std::function<void(size_t, size_t)>* body = nullptr;
  int limit = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex mu;
  std::condition_variable finished;
  std::exception_ptr error;

  // Claims and runs pieces until none is left.
  void work() {
    const int outer = t_limit;
    t_limit = limit;
    for (;;) {
      const size_t lo = next.fetch_add(piece);
      if (lo >= end) break;
      const size_t hi = std::min(end, lo + piece);
      try {
        (*body)(lo, hi);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu);
        if (!error) error = std::current_exception();
      }
      if (done.fetch_add(hi - lo) + (hi - lo) == end - begin) {
        std::lock_guard<std::mutex> lock(mu);
        finished.notify_all();
      }
    }
    t_limit = outer;
  }
};

#if defined(__SANITIZE_THREAD__)
#define KORVANE_PARALLEL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVANE_PARALLEL_TSAN 1
#endif
#endif

// The processors this process may run on (its affinity mask, as taskset or a container's cpuset
// sets it), at least one. Under ThreadSanitizer at least four, so that a loop spreads over
// threads on a small machine too: the sanitizer finds races by the order of accesses, not by
// their timing.
int processors() {
  int n = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n < 1) n = int(std::thread::hardware_concurrency());
  n = std::max(n, 1);
#ifdef KORVANE_PARALLEL_TSAN
  n = std::max(n, 4);
#endif
  return n;
}

// The process's pool threads, started as loops first need them (a process that runs one small
// loop starts the threads it uses, not one per processor). They live until the process ends: a
// loop may still be running on another thread while static objects are destroyed.
class Pool {
 public:
  static Pool& get() {
    static Pool* pool = new Pool();
    return *pool;
  }

  int threads() const { return int(threads_) + 1; }

  // Offers the loop to `helpers` pool threads. Only idle threads are woken, and threads are
  // started for the helpers no idle thread serves, as long as the pool has fewer than its
  // number; a busy thread takes the offer when it finishes its piece, and finds nothing left to
  // do if the loop is done.
  void post(const std::shared_ptr<Loop>& loop, size_t helpers) {
    size_t wake = 0, start = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = 0; i < helpers; ++i) queue_.push_back(loop);
      wake = std::min(helpers, idle_);
      start = std::min(helpers - wake, threads_ - started_);
      started_ += start;
    }
    for (size_t i = 0; i < wake; ++i) ready_.notify_one();
    start_threads(start);
  }

  // Starts every thread not started yet.
  void start_all() {
    size_t start = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      start = threads_ - started_;
      started_ = threads_;
    }
    start_threads(start);
  }

 private:
  Pool() : threads_(size_t(processors()) - 1) {}

  // Starts `n` threads, counted in started_ already. A thread that cannot start is taken off the
  // count again: the loops it was offered are run by their starters and the threads that are.
  void start_threads(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(mu_);
        started_ -= n - i;
        return;
      }
    }
  }

  void serve() {
    for (;;) {
      std::shared_ptr<Loop> loop;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ++idle_;
        ready_.wait(lock, [&] { return !queue_.empty(); });
        --idle_;
        loop = std::move(queue_.front());
        queue_.pop_front();
      }
      loop->work();
    }
  }

  const size_t threads_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Loop>> queue_;
  size_t idle_ = 0;     // threads waiting for a loop
  size_t started_ = 0;  // threads started (or being started)
};

}  // namespace

int max_concurrency() {
  const int all = Pool::get().threads();
  return t_limit > 0 ? std::min(t_limit, all) : all;
}

void run(size_t begin, size_t end, size_t grain, Split split,
         const std::function<void(size_t, size_t)>& body) {
  if (begin >= end) return;
  const size_t n = end - begin;
  const size_t threads = size_t(max_concurrency());
  size_t piece = std::max<size_t>(grain, 1);
  if (split == Split::kAuto) piece = std::max(piece, n / (4 * threads));
  const size_t pieces = (n + piece - 1) / piece;
  if (pieces == 1 || threads == 1) {
    body(begin, end);
    return;
  }
  auto loop = std::make_shared<Loop>();
  loop->begin = begin;
  loop->end = end;
  loop->piece = piece;
  loop->body = &body;
  loop->limit = t_limit;
  loop->next.store(begin);
  Pool::get().post(loop, std::min(pieces, threads) - 1);
  loop->work();
  {
    std::unique_lock<std::mutex> lock(loop->mu);
    loop->finished.wait(lock, [&] { return loop->done.load() == n; });
  }
  if (loop->error) std::rethrow_exception(loop->error);
}

void start_threads() { Pool::get().start_all(); }

void with_concurrency(int threads, const std::function<void()>& fn) {
  struct Restore {
    int outer;
    ~Restore() { t_limit = outer; }
  } restore{t_limit};
  t_limit = std::max(1, threads);
  fn();
}

}  // namespace korvane::parallel::detail
