#include "index/claimed_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "core/file_util.h"
#include "index/shard.h"
#include "index/shard_testing.h"
#include "index/shard_writer.h"

namespace korvane::index {
namespace {

using testing::make_doc;
using testing::TempDir;

bool exists(const std::string& path) { return std::filesystem::exists(path); }

void age(const std::string& path, int64_t secs) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= secs;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A file claimed by a process that then died without letting go of it.
void claim_and_die(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) ::flock(fd, LOCK_EX);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

constexpr uint64_t kHour = 3600;

TEST(ClaimedFile, OnlyFilesNoLiveWriterClaimsAreRemoved) {
  TempDir dir;
  struct Case {
    std::string_view name;
    std::string file;
    enum { kClaimed, kDied, kNoClaim, kOpenForWriting } writer;
    int64_t age_secs;
    bool removed;
  };
  const Case cases[] = {
      {"claimed by a live writer", "a.vrsk.tmp", Case::kClaimed, 0, false},
      {"claimed by a live writer for over an hour", "b.vrsk.tmp", Case::kClaimed, 7200, false},
      {"claimed by a writer that died", "c.vrsk.tmp", Case::kDied, 0, true},
      {"left by a writer that claimed nothing", "d.vrsk.tmp", Case::kNoClaim, 0, true},
      // An earlier release wrote without the claim: only the claim tells a live writer.
      {"written by a writer that claims nothing", "e.vrsk.tmp", Case::kOpenForWriting, 0, true},
  };
  std::vector<ClaimedFile> claims;
  std::vector<int> fds;
  for (const Case& c : cases) {
    const std::string path = dir / c.file;
    switch (c.writer) {
      case Case::kClaimed: {
        auto claim = ClaimedFile::create(path);
        ASSERT_TRUE(claim.ok()) << claim.error().to_string();
        claims.push_back(std::move(*claim));
        break;
      }
      case Case::kDied:
        claim_and_die(path);
        break;
      case Case::kNoClaim:
        std::ofstream(path) << "x";
        break;
      case Case::kOpenForWriting:
        fds.push_back(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        break;
    }
    age(path, c.age_secs);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remove_unclaimed(dir / c.file, kHour), c.removed);
    EXPECT_EQ(exists(dir / c.file), !c.removed);
  }
  // Let go of: the files are leftovers now.
  for (ClaimedFile& claim : claims) claim.release();
  for (int fd : fds) ::close(fd);
  for (const Case& c : cases) {
    if (c.removed) continue;
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(remove_unclaimed(dir / c.file, kHour));
  }
  EXPECT_FALSE(remove_unclaimed(dir / "missing.vrsk.tmp", kHour));
}

// Whether /proc/locks shows a process waiting for a flock on the file of inode `ino`.
bool flock_waited_for(ino_t ino) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string tail = ":" + std::to_string(ino) + " ";
  while (std::getline(locks, line))
    if (line.find("-> FLOCK") != std::string::npos && line.find(tail) != std::string::npos)
      return true;
  return false;
}

// A sweep that locked the file first and removes it while a writer waits for the lock: the writer
// then holds the lock of a file without a name, and must create the file again.
TEST(ClaimedFile, AWriterWhoseFileASweepRemovedCreatesItAgain) {
  if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see the writer wait";
  TempDir dir;
  const std::string path = dir / "shard-x.vrsk.tmp";
  const int sweep = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(sweep, 0);
  ASSERT_EQ(::flock(sweep, LOCK_EX), 0);
  struct stat st;
  ASSERT_EQ(::fstat(sweep, &st), 0);
  std::optional<Result<ClaimedFile>> claim;
  std::thread writer([&] { claim.emplace(ClaimedFile::create(path)); });
  // Bounded by count, not by time: the writer reaches its wait at once on any machine.
  bool waiting = false;
  for (int i = 0; i < 20000 && !waiting; ++i) {
    waiting = flock_waited_for(st.st_ino);
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ::close(sweep);
  writer.join();
  ASSERT_TRUE(waiting) << "the writer never waited for the lock";
  ASSERT_TRUE(claim->ok()) << claim->error().to_string();
  ASSERT_TRUE(exists(path));
  struct stat now;
  ASSERT_EQ(::stat(path.c_str(), &now), 0);
  struct stat held;
  ASSERT_EQ(::fstat((*claim)->fd(), &held), 0);
  EXPECT_EQ(now.st_ino, held.st_ino);
  // Claimed: a sweep leaves it.
  EXPECT_FALSE(remove_unclaimed(path, kHour));
}

// A writer that wants the name of a file another live writer claims (two merges naming their
// compound shard alike) waits for it and never opens it for writing: the other writer's bytes stay
// as they are until it publishes them, and only then is the name created anew. A file whose writer
// died is removed instead, whatever it holds.
TEST(ClaimedFile, AWriterNeverChangesAnotherWritersFile) {
  if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see the writer wait";
  TempDir dir;
  const std::string path = dir / "shard-y.vrsk.tmp";
  const std::string payload(70000, 'p');
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto claim = ClaimedFile::create(path);
    if (!claim.ok()) ::_exit(2);
    if (::write(claim->fd(), payload.data(), payload.size()) != ssize_t(payload.size())) ::_exit(3);
    char c = 0;
    if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(4);
    // Published under its final name; the claim goes with the process.
    ::_exit(::rename(path.c_str(), (path + ".done").c_str()) == 0 ? 0 : 5);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  struct stat theirs;
  ASSERT_EQ(::stat(path.c_str(), &theirs), 0);
  std::optional<Result<ClaimedFile>> ours;
  std::thread writer([&] { ours.emplace(ClaimedFile::create(path)); });
  bool waiting = false;
  for (int i = 0; i < 20000 && !waiting; ++i) {
    waiting = flock_waited_for(theirs.st_ino);
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(waiting) << "the second writer did not wait for the claim";
  EXPECT_FALSE(remove_unclaimed(path, kHour));
  auto now = read_file(path);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->size(), payload.size());
  EXPECT_EQ(*now, payload);
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  writer.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(ours->ok()) << ours->error().to_string();
  EXPECT_EQ(*read_file(path + ".done"), payload);
  struct stat mine;
  ASSERT_EQ(::fstat((*ours)->fd(), &mine), 0);
  EXPECT_NE(mine.st_ino, theirs.st_ino);
  EXPECT_EQ(mine.st_size, 0);
  (*ours)->remove();
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

  // Left by a writer that died: removed, and the name is this writer's.
  claim_and_die(path);
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "left", 4), 4);
    ::close(fd);
  }
  auto again = ClaimedFile::create(path);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  struct stat fresh;
  ASSERT_EQ(::fstat(again->fd(), &fresh), 0);
  EXPECT_EQ(fresh.st_size, 0);
  EXPECT_FALSE(remove_unclaimed(path, kHour));
}

// A shard writer's temporary file stays its own through every step of the writer's life, however
// often other runs sweep the folder meanwhile: also after it is synced and closed for writing,
// while the run records its deletions, right before the rename.
TEST(ClaimedFile, AShardWriterFinishesWhateverSweepsRunMeanwhile) {
  TempDir dir;
  auto sweep = [&] {
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = e.path().filename();
      if (name.ends_with(".vrsk.tmp")) remove_unclaimed(e.path(), kHour);
    }
  };
  auto w = ShardWriter::create(dir.path());
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  age(w->tmp_path(), 7200);  // a long first index
  sweep();
  const testing::TestDoc doc = make_doc("a.go", "package a\n");
  ASSERT_TRUE(w->add_doc(doc.meta, doc.content, doc.artifact).ok());
  sweep();
  bool swept_before_rename = false;
  w->set_before_publish([&]() -> Status {
    sweep();
    swept_before_rename = true;
    return ok_status();
  });
  const std::string tmp = w->tmp_path();
  auto path = std::move(*w).finish({"r"});
  ASSERT_TRUE(path.ok()) << path.error().to_string();
  EXPECT_TRUE(swept_before_rename);
  EXPECT_TRUE(Shard::open(*path).ok());
  EXPECT_FALSE(exists(tmp));
  // Once the writer is gone, a file of its name is a leftover again.
  claim_and_die(tmp);
  sweep();
  EXPECT_FALSE(exists(tmp));
}

}  // namespace
}  // namespace korvane::index
