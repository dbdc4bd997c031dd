#include "app/serve/low_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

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

}  // namespace
}  // namespace korvane::serve
