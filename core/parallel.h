#pragma once
// Data-parallel loops on the process-wide worker pool. Normal builds run them on oneTBB, whose
// templates inline into the caller. The ThreadSanitizer build runs them on a pool of std::threads
// instead: Debian's oneTBB is not instrumented, so the sanitizer would see neither its hand-offs
// nor, through them, the races in the loop bodies.

#include <cstddef>
#include <functional>

#if defined(__SANITIZE_THREAD__)
#define KORVANE_PARALLEL_STD_THREADS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVANE_PARALLEL_STD_THREADS 1
#endif
#endif

#ifndef KORVANE_PARALLEL_STD_THREADS
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#endif

namespace korvane::parallel {

// How for_ranges cuts its range: into pieces the scheduler sizes (at least the grain each), or
// into pieces of at most the grain each.
enum class Split { kAuto, kGrain };

#ifdef KORVANE_PARALLEL_STD_THREADS
namespace detail {
void run(size_t begin, size_t end, size_t grain, Split split,
         const std::function<void(size_t, size_t)>& body);
int max_concurrency();
void with_concurrency(int threads, const std::function<void()>& fn);
}  // namespace detail
#endif

// Runs body(i) for every i in [begin, end), in parallel; returns when all have run.
template <typename F>
void for_each(size_t begin, size_t end, const F& body) {
#ifdef KORVANE_PARALLEL_STD_THREADS
  detail::run(begin, end, 1, Split::kAuto, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i != hi; ++i) body(i);
  });
#else
  tbb::parallel_for(begin, end, body);
#endif
}

// Runs body(lo, hi) over pieces that cover [begin, end) once, in parallel.
template <typename F>
void for_ranges(size_t begin, size_t end, size_t grain, const F& body, Split split = Split::kAuto) {
#ifdef KORVANE_PARALLEL_STD_THREADS
  detail::run(begin, end, grain, split, body);
#else
  auto piece = [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); };
  const tbb::blocked_range<size_t> range(begin, end, grain);
  if (split == Split::kGrain) {
    tbb::parallel_for(range, piece, tbb::simple_partitioner());
  } else {
    tbb::parallel_for(range, piece);
  }
#endif
}

// Runs every function, in parallel; returns when all have run.
template <typename... F>
void invoke(const F&... fs) {
#ifdef KORVANE_PARALLEL_STD_THREADS
  const std::function<void()> calls[] = {std::cref(fs)...};
  detail::run(0, sizeof...(fs), 1, Split::kGrain, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i != hi; ++i) calls[i]();
  });
#else
  tbb::parallel_invoke(fs...);
#endif
}

// The number of threads a loop started here may use (the caller's included).
inline int max_concurrency() {
#ifdef KORVANE_PARALLEL_STD_THREADS
  return detail::max_concurrency();
#else
  return tbb::this_task_arena::max_concurrency();
#endif
}

// Limits the loops started through it to a number of threads (a oneTBB task arena).
class Arena {
 public:
  explicit Arena(int threads)
#ifdef KORVANE_PARALLEL_STD_THREADS
      : threads_(threads){}
#else
      : arena_(threads) {
  }
#endif

        // Runs fn here, with the loops it starts held to the arena's threads.
        template <typename F>
        void execute(const F& fn) {
#ifdef KORVANE_PARALLEL_STD_THREADS
    detail::with_concurrency(threads_, std::cref(fn));
#else
    arena_.execute(fn);
#endif
  }

 private:
#ifdef KORVANE_PARALLEL_STD_THREADS
  int threads_;
#else
  tbb::task_arena arena_;
#endif
};

}  // namespace korvane::parallel
