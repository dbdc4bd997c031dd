/*
 * Exercises CompactLock on real files in a temporary folder: taking, holding and releasing the
 * lock, taking over files judged stale by age, by a holder gone from this host or by an empty
 * file, and the refresher that keeps a held file recent. Ages are faked by rewinding a file's
 * times with set_age, and the captured standard error tells which takeover path ran. One test
 * races a thread that takes and releases the lock against a reader, to show the file never appears
 * without its owner.
 */
#include "embed/compact_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "gtest/gtest.h"
#include "ingest/lock_file.h"
#include "ingest/lock_testing.h"

namespace korvane::embed {
namespace {

// Sets both access and modification time to now less `seconds`; a negative value dates the file in
// the future, e.g. -3600 puts it an hour ahead.
void set_age(const std::string& path, int64_t seconds) {
  struct timespec t[2];
  ::clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= seconds;
  t[1] = t[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// Seconds between now and the file's modification time, by the wall clock.
int64_t age_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return int64_t(::time(nullptr)) - int64_t(st.st_mtim.tv_sec);
}

TEST(CompactLock, TakesHoldsAndReleases) {
  TempDir dir;
  std::string path = dir / "compact.lock";
  {
    auto lock = CompactLock::try_acquire(dir.path());
    ASSERT_TRUE(lock);
    EXPECT_EQ(*read_file(path), ingest::LockFile::owner_text());
    // The file is held by a live process and is fresh, so a second attempt gets nothing, even from
    // the holder's own process.
    EXPECT_FALSE(CompactLock::try_acquire(dir.path()));
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  // Leaving the scope destroys the lock, which releases it and removes the file.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CompactLock, StaleAndFutureFilesAreTakenOverFreshOnesNever) {
  struct Case {
    std::string_view name;
    int64_t age;
    bool taken;
  } cases[] = {{"1000 s old", 1000, true}, {"future", -3600, true}, {"10 s old", 10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "compact.lock";
    // "other" names no "<pid>@<host>", so only the file's age can decide.
    ASSERT_TRUE(atomic_write(path, "other").ok());
    set_age(path, c.age);
    testing::internal::CaptureStderr();
    auto lock = CompactLock::try_acquire(dir.path());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bool(lock), c.taken);
    EXPECT_EQ(err.find("taking over a stale compaction lock") != std::string::npos, c.taken);
    EXPECT_EQ(*read_file(path), c.taken ? ingest::LockFile::owner_text() : "other");
  }
  TempDir dir;
  testing::internal::CaptureStderr();
  // The lock file cannot be created in a folder that does not exist; try_acquire logs that and
  // returns nothing, and the captured warning is dropped.
  EXPECT_FALSE(CompactLock::try_acquire(dir / "missing"));
  testing::internal::GetCapturedStderr();
}

TEST(CompactLock, ALockOfAProcessGoneFromThisHostIsTakenOverAtOnce) {
  std::string host = ingest::LockFile::owner_text();
  // Keeps "@" and the host of this process's owner text, so each case can pair it with any pid.
  host = host.substr(host.find('@'));
  const std::string dead = std::to_string(ingest::testing::dead_pid());
  const std::string gone = "taking over the compaction lock of a process that is gone";
  struct Case {
    std::string_view name;
    std::string content;
    bool taken;
    std::string warning;
  } cases[] = {
      {"dead pid of this host", dead + host, true, gone},
      {"live pid of this host", std::to_string(::getppid()) + host, false, ""},
      {"dead pid of another host", dead + "@elsewhere.invalid", false, ""},
      {"bare pid (no host)", dead, false, ""},
      // Left by a crash between the exclusive create and the write of the owner.
      {"empty file", "", true, "taking over a compaction lock that names no holder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "compact.lock";
    ASSERT_TRUE(atomic_write(path, c.content).ok());
    // Every file is only 10 s old, so a takeover here comes only from a dead holder or an empty
    // file, never from age.
    set_age(path, 10);
    testing::internal::CaptureStderr();
    auto lock = CompactLock::try_acquire(dir.path());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bool(lock), c.taken);
    if (c.taken) {
      EXPECT_NE(err.find(c.warning), std::string::npos) << err;
    } else {
      // A refusal logs nothing.
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(*read_file(path), c.taken ? ingest::LockFile::owner_text() : c.content);
  }
}

// The owner is in the file before the file appears: a process looking at the lock while others
// take and release it never finds it empty (which it would take for one left by a crash).
TEST(CompactLock, ALockFileIsNeverSeenWithoutItsOwner) {
  TempDir dir;
  const std::string path = dir / "compact.lock";
  std::atomic<bool> done{false};
  std::thread taker([&] {
    // Each lock is released at once as its optional goes out of scope, so the file keeps appearing
    // and vanishing.
    for (int i = 0; i < 400; ++i) {
      auto lock = CompactLock::try_acquire(dir.path());
    }
    done = true;
  });
  int seen = 0, empty = 0;
  while (!done) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Between holds the file is absent; such attempts are retried without counting.
    if (fd < 0) continue;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    ++seen;
    // A read of zero bytes would be a file seen before its owner was written.
    empty += n == 0;
  }
  taker.join();
  EXPECT_EQ(empty, 0) << "of " << seen;
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CompactLock, HolderRefreshesItsFileAndATakenOverLockIsNotRemoved) {
  TempDir dir;
  std::string path = dir / "compact.lock";
  // A 20 ms refresh keeps the test from waiting on the 60 s default.
  auto lock = CompactLock::try_acquire(dir.path(), std::chrono::milliseconds(20));
  ASSERT_TRUE(lock);
  // Backdated past the stale limit; the refresher must make it recent again within about 2 s (200
  // waits of 10 ms).
  set_age(path, 1000);
  for (int i = 0; i < 200 && age_of(path) > 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(age_of(path), 5);
  // Refreshed, the file is fresh again and is not taken over.
  EXPECT_FALSE(CompactLock::try_acquire(dir.path()));

  // Another process judged it stale and took it over: our release leaves its file.
  ASSERT_TRUE(atomic_write(path, "new holder").ok());
  lock->release();
  EXPECT_EQ(*read_file(path), "new holder");
}

}  // namespace
}  // namespace korvane::embed
