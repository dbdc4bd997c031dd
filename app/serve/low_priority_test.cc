#include "app/serve/low_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>

#include "core/parallel.h"

namespace korvane::serve {
namespace {

// The work runs once, before the call returns, on another thread whose niceness is lowered by
// kLowPriorityNice (or as far as the system allows), and the caller's niceness is left as it was.
TEST(LowPriority, RunsTheWorkLoweredOnAThreadOfItsOwn) {
  errno = 0;
  const int before = ::getpriority(PRIO_PROCESS, id_t(::gettid()));
  ASSERT_EQ(errno, 0);
  int runs = 0;
  pid_t worker = 0;
  int nice = before;
  run_at_low_priority([&] {
    ++runs;
    worker = ::gettid();
    nice = ::getpriority(PRIO_PROCESS, id_t(worker));
  });
  EXPECT_EQ(runs, 1);
  EXPECT_NE(worker, ::gettid());
  EXPECT_EQ(nice, std::min(before + kLowPriorityNice, 19));
  EXPECT_EQ(::getpriority(PRIO_PROCESS, id_t(::gettid())), before);
}

// In a fresh process whose first parallel loop runs inside the lowered work, the pool threads
// that loop starts keep the server's niceness: a later loop outside it runs on no lowered thread.
TEST(LowPriority, PoolThreadsStartedByTheWorkAreNotLowered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, its pool not yet started
  EXPECT_EXIT(
      {
        errno = 0;
        const int before = ::getpriority(PRIO_PROCESS, id_t(::gettid()));
        // Pieces long enough for the pool's threads to take some of them.
        auto loop = [](const std::function<void()>& each) {
          parallel::for_ranges(0, 4096, 1, [&](size_t, size_t) {
            each();
            volatile int spin = 0;
            for (int i = 0; i < 20000; ++i) spin = spin + i;
          });
        };
        run_at_low_priority([&] { loop([] {}); });
        std::atomic<int> lowered{0};
        loop([&] {
          if (::getpriority(PRIO_PROCESS, id_t(::gettid())) != before) ++lowered;
        });
        std::exit(lowered.load() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvane::serve
