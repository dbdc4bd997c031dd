#pragma once
// Data-parallel loops on the process-wide worker pool: at most one std::thread per processor
// this process may run on (the caller counts as one), each started when a loop first needs it. A
// loop's pieces are claimed by the thread that started it and by the pool threads that join it; the
// starter waits only for pieces already claimed, so loops nest freely.

#include <cstddef>
#include <functional>

namespace korvane::parallel {

// How for_ranges cuts its range: into pieces the scheduler sizes (at least the grain each), or
// into pieces of at most the grain each.
enum class Split { kAuto, kGrain };

namespace detail {
void run(size_t begin, size_t end, size_t grain, Split split,
         const std::function<void(size_t, size_t)>& body);
int max_concurrency();
void start_threads();
void with_concurrency(int threads, const std::function<void()>& fn);
}  // namespace detail

// Runs body(i) for every i in [begin, end), in parallel; returns when all have run.
template <typename F>
void for_each(size_t begin, size_t end, const F& body) {
  detail::run(begin, end, 1, Split::kAuto, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i != hi; ++i) body(i);
  });
}

// Runs body(lo, hi) over pieces that cover [begin, end) once, in parallel.
template <typename F>
void for_ranges(size_t begin, size_t end, size_t grain, const F& body, Split split = Split::kAuto) {
  detail::run(begin, end, grain, split, body);
}

// Runs every function, in parallel; returns when all have run.
template <typename... F>
void invoke(const F&... fs) {
  const std::function<void()> calls[] = {std::cref(fs)...};
  detail::run(0, sizeof...(fs), 1, Split::kGrain, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i != hi; ++i) calls[i]();
  });
}

// The number of threads a loop started here may use (the caller's included).
inline int max_concurrency() { return detail::max_concurrency(); }

// Starts every pool thread not started yet, at the calling thread's priority (a thread starts at
// the niceness of the thread that starts it): a server calls this before it lowers a thread's
// priority for work whose loops would otherwise start pool threads at the lowered one.
inline void start_threads() { detail::start_threads(); }

// Limits the loops started through it, nested ones included, to a number of threads.
class Arena {
 public:
  explicit Arena(int threads) : threads_(threads) {}

  // Runs fn here, with the loops it starts held to the arena's threads.
  template <typename F>
  void execute(const F& fn) {
    detail::with_concurrency(threads_, std::cref(fn));
  }

 private:
  int threads_;
};

}  // namespace korvane::parallel
