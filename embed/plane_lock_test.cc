/*
 * Exercises PlaneLock across threads and processes: while a lock is held, a second thread times
 * out with kBusy, and it succeeds once the lock is released; the same thread taking it again fails
 * at once; and a forked child's lock blocks the parent until the child is killed, after which the
 * lock is free.
 */
#include "embed/plane_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/temp_dir.h"
#include "gtest/gtest.h"

namespace korvane::embed {
namespace {

using std::chrono::milliseconds;

TEST(PlaneLock, ExcludesOtherThreadsUntilReleasedAndKeepsItsFile) {
  TempDir dir;
  std::string data = dir / "data";  // created by the first taker
  auto first = PlaneLock::acquire(data, milliseconds(50));
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(data + "/planes.lock"));

  std::optional<Result<PlaneLock>> other;
  // Runs on another thread because the same thread would hit the nesting check before any flock
  // attempt.
  std::thread([&] { other.emplace(PlaneLock::acquire(data, milliseconds(100))); }).join();
  ASSERT_FALSE(other->ok());
  EXPECT_EQ(other->error().message(), "semantic planes busy; retry");
  EXPECT_EQ(other->error().kind(), ErrorKind::kBusy);

  // A waiter gets the lock once the holder lets it go.
  std::optional<Result<PlaneLock>> waiter;
  std::thread t([&] { waiter.emplace(PlaneLock::acquire(data, milliseconds(5000))); });
  // The 30 ms sleep lets the waiter start polling before the release, and its 5 s budget covers
  // the handoff.
  std::this_thread::sleep_for(milliseconds(30));
  first->release();
  t.join();
  ASSERT_TRUE(waiter->ok());
  EXPECT_TRUE(std::filesystem::exists(data + "/planes.lock"));
}

TEST(PlaneLock, NestingOnOneThreadFailsAtOnce) {
  TempDir dir;
  auto first = PlaneLock::acquire(dir.path(), milliseconds(50));
  ASSERT_TRUE(first.ok());
  // A ten-minute wait still returns at once, since the nesting check comes first, and its error
  // kind is not kBusy.
  auto second = PlaneLock::acquire(dir.path(), std::chrono::minutes(10));
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().kind(), ErrorKind::kBusy);
  first->release();
  EXPECT_TRUE(PlaneLock::acquire(dir.path(), milliseconds(50)).ok());
}

TEST(PlaneLock, ExcludesAnotherProcessAndDiesWithItsHolder) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = PlaneLock::acquire(dir.path(), milliseconds(1000));
    char c = lock.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();  // held until killed
    ::_exit(0);
  }
  char c = 0;
  // The pipe holds the parent back until the child has the lock or reports 'n', so the busy check
  // below does not race the child.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto busy = PlaneLock::acquire(dir.path(), milliseconds(100));
  EXPECT_FALSE(busy.ok());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // SIGKILL gives the child no chance to release; the lock is free only because the kernel closes
  // the dead process's descriptor.
  auto after = PlaneLock::acquire(dir.path(), milliseconds(1000));
  EXPECT_TRUE(after.ok());
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace korvane::embed
