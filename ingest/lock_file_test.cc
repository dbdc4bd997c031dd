#include "ingest/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "ingest/lock_testing.h"
#include "ingest/test_util.h"

namespace korvane::ingest {
namespace {

using testing::dead_pid;

using namespace std::chrono_literals;
using testing::read_whole;
using testing::TempDir;
using testing::write_file;

// Sets a file's modification time to now + `offset` (negative: in the past).
void set_mtime(const std::string& path, std::chrono::milliseconds offset) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  int64_t ns = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec + offset.count() * 1000000;
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

int count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1))
    ++n;
  return n;
}

TEST(RepoLock, AcquireWritesPidAndReleaseRemovesTheFile) {
  TempDir dir;
  std::string path = dir / "repos/r.lock";
  {
    auto lock = testing::held_lock(RepoLock::acquire(dir.path(), "r", 5s));
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->path(), path);
    EXPECT_EQ(read_whole(path), LockFile::owner_text());
    // A second holder in the same process is refused at the deadline.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(RepoLock::acquire(dir.path(), "r", 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(RepoLock::acquire(dir.path(), "r", 0ms));
}

TEST(RepoLock, ExcludesAnotherProcessUntilItReleases) {
  TempDir dir;
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = testing::held_lock(RepoLock::acquire(dir.path(), "r", 5s));
    char c = lock ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    // Held until the parent has seen it refused (a fixed sleep failed under load).
    (void)::read(release[0], &c, 1);
    ::usleep(100 * 1000);
    lock.reset();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  std::string owner = LockFile::owner_text();
  EXPECT_EQ(read_whole(dir / "repos/r.lock"),
            std::to_string(child) + owner.substr(owner.find('@')));
  EXPECT_FALSE(RepoLock::acquire(dir.path(), "r", 50ms));
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  auto mine = RepoLock::acquire(dir.path(), "r", 5s);  // once the child lets go
  EXPECT_TRUE(mine);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST(RepoLock, StaleTestAtTheLimits) {
  struct Case {
    std::string_view name;
    std::chrono::milliseconds mtime_offset;
    bool taken;
  };
  const Case cases[] = {
      {"121 s old is stale", -121s, true},
      {"120 s old is fresh", -120s, false},  // whole seconds: fresh until 121 s
      {"just written is fresh", 0ms, false},
      {"in the future is stale", 3600s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "repos/r.lock";
    write_file(path, "999999");
    set_mtime(path, c.mtime_offset);
    ::testing::internal::CaptureStderr();
    auto lock = testing::held_lock(RepoLock::acquire(dir.path(), "r", 60ms));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(bool(lock), c.taken);
    EXPECT_EQ(count(err, "taking over a stale repo lock"), c.taken ? 1 : 0) << err;
    if (c.taken) {
      EXPECT_EQ(read_whole(path), LockFile::owner_text());
    }
  }
}

// A holder killed outright leaves its file behind; on this host a lock whose process is gone is
// taken over at once, whatever its age. Anything that does not prove the holder gone keeps the
// age rule.
TEST(RepoLock, LockOfAProcessThatIsGoneIsTakenOverAtOnce) {
  std::string owner = LockFile::owner_text();
  std::string host = owner.substr(owner.find('@'));
  std::string dead = std::to_string(dead_pid());
  struct Case {
    std::string_view name;
    std::string content;
    bool taken;
  };
  const Case cases[] = {
      {"dead process on this host", dead + host, true},
      {"live process on this host", std::to_string(::getpid()) + host, false},
      {"dead process on another host", dead + "@elsewhere-" + host.substr(1), false},
      {"process id alone", dead, false},
      {"empty file (holder still writing)", "", false},
      {"not a number", "12ab" + host, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "repos/r.lock";
    write_file(path, c.content);
    ::testing::internal::CaptureStderr();
    // No wait at all: with a deadline already passed, only a takeover can succeed.
    auto lock = testing::held_lock(RepoLock::acquire(dir.path(), "r", 0ms));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(bool(lock), c.taken);
    EXPECT_EQ(count(err, "taking over the repo lock of a process that is gone"), c.taken ? 1 : 0)
        << err;
    if (c.taken) {
      EXPECT_EQ(read_whole(path), owner);
    } else {
      EXPECT_EQ(read_whole(path), c.content);
    }
  }
  // The sync lock follows the same rule.
  TempDir dir;
  write_file(dir / "sync.lock", dead + host);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(SyncLock::try_acquire(dir.path()));
  EXPECT_EQ(count(::testing::internal::GetCapturedStderr(),
                  "taking over the sync lock of a process that is gone"),
            1);
}

TEST(RepoLock, TakenOverLockIsNotRemovedByItsOldHolder) {
  TempDir dir;
  std::string path = dir / "repos/r.lock";
  auto old_holder = testing::held_lock(RepoLock::acquire(dir.path(), "r", 0ms));
  ASSERT_TRUE(old_holder);
  set_mtime(path, -200s);  // the old holder has worked for longer than the limit
  ::testing::internal::CaptureStderr();
  auto new_holder = testing::held_lock(RepoLock::acquire(dir.path(), "r", 0ms));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(new_holder);
  old_holder.reset();
  EXPECT_TRUE(std::filesystem::exists(path)) << "the new holder's lock was deleted";
  EXPECT_FALSE(RepoLock::acquire(dir.path(), "r", 0ms));
  new_holder.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  // Releasing after someone else already removed the file does nothing more.
  auto again = testing::held_lock(RepoLock::acquire(dir.path(), "r", 0ms));
  ASSERT_TRUE(again);
  std::filesystem::remove(path);
  again.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Only a file that is there (EEXIST) is a lock someone holds, waited for until the deadline and
// then reported busy. Every other failure to create the file is reported at once, naming the
// file and the system's reason: waiting mends none of them. Errors a test cannot cause for real
// (a read-only or full file system; a folder root may not write) are injected.
TEST(RepoLock, OnlyAnExistingFileIsABusyLock) {
  struct Case {
    std::string_view name;
    void (*setup)(const TempDir&);
    int injected;             // 0: a real failure made by setup
    std::string_view reason;  // strerror of the failure; empty: the lock is busy
  };
  const Case cases[] = {
      {"EEXIST: held by a live process",
       [](const TempDir& d) { write_file(d / "repos/r.lock", LockFile::owner_text()); }, 0, ""},
      // An old, non-empty folder: always stale and never removed, so it stays there.
      {"EEXIST: a stale lock that cannot be removed",
       [](const TempDir& d) {
         write_file(d / "repos/r.lock/keep", "x");
         set_mtime(d / "repos/r.lock", -1000s);
       },
       0, ""},
      {"ENOTDIR: repos is a file", [](const TempDir& d) { write_file(d / "repos", "x"); }, 0,
       "Not a directory"},
      {"EROFS: a read-only file system", [](const TempDir&) {}, EROFS, "Read-only file system"},
      {"EACCES: a folder of another user", [](const TempDir&) {}, EACCES, "Permission denied"},
      {"ENOSPC: a full disk", [](const TempDir&) {}, ENOSPC, "No space left on device"},
      {"EEXIST, injected", [](const TempDir&) {}, EEXIST, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir);
    LockFile::fail_creates_for_testing(c.injected);
    const bool busy = c.reason.empty();
    auto t0 = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    // A failure that is no busy lock ends long before this deadline.
    auto lock = RepoLock::acquire(dir.path(), "r", busy ? 150ms : 60s);
    ::testing::internal::GetCapturedStderr();
    auto took = std::chrono::steady_clock::now() - t0;
    LockFile::fail_creates_for_testing(0);
    ASSERT_FALSE(lock.ok());
    const std::string text = lock.error().to_string();
    if (busy) {
      EXPECT_EQ(lock.error().kind(), ErrorKind::kBusy) << text;
      EXPECT_GE(took, 150ms);
    } else {
      EXPECT_NE(lock.error().kind(), ErrorKind::kBusy) << text;
      EXPECT_EQ(text,
                "creating lock file " + (dir / "repos/r.lock") + ": " + std::string(c.reason));
    }
    // The sync lock never waits, but says why it could not be taken.
    if (c.injected != 0 && !busy) {
      LockFile::fail_creates_for_testing(c.injected);
      ::testing::internal::CaptureStderr();
      EXPECT_FALSE(SyncLock::try_acquire(dir.path()));
      std::string err = ::testing::internal::GetCapturedStderr();
      LockFile::fail_creates_for_testing(0);
      EXPECT_NE(err.find("cannot take the sync lock"), std::string::npos) << err;
      EXPECT_NE(err.find(std::string(c.reason)), std::string::npos) << err;
    }
  }
}

TEST(RepoLock, InvalidNameIsNeverLocked) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(RepoLock::acquire(dir.path(), "../escape", 0ms));
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(dir / "escape.lock"));
}

TEST(SyncLock, FreshStaleAndUnremovable) {
  TempDir dir;
  std::string path = dir / "sync.lock";
  {
    auto lock = SyncLock::try_acquire(dir.path());
    ASSERT_TRUE(lock);
    EXPECT_EQ(read_whole(path), LockFile::owner_text());
    ::testing::internal::CaptureStderr();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(SyncLock::try_acquire(dir.path()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    set_mtime(path, -1801s);
    ::testing::internal::CaptureStderr();
    auto taken = SyncLock::try_acquire(dir.path());
    EXPECT_EQ(count(::testing::internal::GetCapturedStderr(), "taking over a stale sync lock"), 1);
    EXPECT_TRUE(taken);
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  write_file(dir / "sync.lock/keep", "x");
  set_mtime(path, -1801s);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(SyncLock::try_acquire(dir.path()));
  EXPECT_EQ(count(::testing::internal::GetCapturedStderr(), "taking over a stale sync lock"), 2);
}

// Holders that come and go all the time: a lock let go between another's failed create and its
// look at the file is tried again, never removed by name (which took away the lock a third one
// had just created, so that two held it at once).
TEST(RepoLock, OneHolderAtATimeWhileHoldersComeAndGo) {
  TempDir dir;
  ASSERT_TRUE(RepoLock::acquire(dir.path(), "r", 0ms).ok());  // makes repos/
  std::atomic<int> holders{0}, most{0}, busy{0};
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        auto lock = testing::held_lock(RepoLock::acquire(dir.path(), "r", 20s));
        if (!lock) {
          ++busy;
          continue;
        }
        int now = ++holders;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::yield();
        --holders;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(busy.load(), 0);
  EXPECT_EQ(count(err, "taking over"), 0) << err.substr(0, 2000);
}

}  // namespace
}  // namespace korvane::ingest
