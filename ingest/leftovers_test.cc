/*
 * Tests both sweeps on folders of files with chosen names, writer status and ages, then checks
 * which files survive. The shard test keeps claims and an unclaimed writable descriptor open
 * across the first sweep, then lets them go and sweeps again. The state test uses its own pid as a
 * live writer and dead_pid() as a gone one.
 */
#include "ingest/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "gtest/gtest.h"
#include "index/claimed_file.h"
#include "ingest/lock_testing.h"
#include "ingest/test_util.h"

namespace korvane::ingest {
namespace {

using testing::dead_pid;

using testing::TempDir;
using testing::write_file;

// Sets both access and modification times to secs before now. An age of 3700 is past the
// 3600-second limit, and 0 leaves the file fresh.
void age(const std::string& path, int64_t secs) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= secs;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

TEST(Leftovers, ShardTemporariesGoOnceNoLiveWriterHoldsThem) {
  TempDir dir;
  struct Case {
    std::string_view name;
    std::string file;
    enum { kNone, kClaimed, kOpenForWriting } writer;
    int64_t age_secs;
    bool removed;
  };
  // The first sweep should remove 01A (no writer) and 01F (open but unclaimed), which is 2. 01C
  // stays despite its age because its claim is live. The last three names do not end in
  // ".vrsk.tmp".
  const Case cases[] = {
      {"left by a killed writer", "shard-01A.vrsk.tmp", Case::kNone, 0, true},
      {"being written", "shard-01B.vrsk.tmp", Case::kClaimed, 0, false},
      {"being written for over an hour", "shard-01C.vrsk.tmp", Case::kClaimed, 3700, false},
      {"open for writing, claimed by no one", "shard-01F.vrsk.tmp", Case::kOpenForWriting, 0, true},
      {"a shard", "shard-01D.vrsk", Case::kNone, 7200, false},
      {"a merge's parked file", "shard-01E.vrsk.stale", Case::kNone, 7200, false},
      {"another temporary", "notes.tmp", Case::kNone, 7200, false},
  };
  std::vector<index::ClaimedFile> claims;
  std::vector<int> fds;
  for (const Case& c : cases) {
    std::string path = dir / c.file;
    if (c.writer == Case::kClaimed) {
      auto claim = index::ClaimedFile::create(path);
      ASSERT_TRUE(claim.ok());
      claims.push_back(std::move(*claim));
    } else {
      write_file(path, std::string(100, 'x'));
    }
    age(path, c.age_secs);
    // The descriptor is opened after the file is written and aged. This shows that an open file
    // with no claim is still removed.
    if (c.writer == Case::kOpenForWriting)
      fds.push_back(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  }
  EXPECT_EQ(sweep_shard_leftovers(dir.path()), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exists(dir / c.file), !c.removed);
  }
  for (index::ClaimedFile& claim : claims) claim.release();
  for (int fd : fds) ::close(fd);
  // Let go of: nobody writes them any more.
  EXPECT_EQ(sweep_shard_leftovers(dir.path()), 2u);
  EXPECT_FALSE(exists(dir / "shard-01B.vrsk.tmp"));
  // A folder that cannot be opened gives an empty listing, so the count is 0.
  EXPECT_EQ(sweep_shard_leftovers(dir / "missing"), 0u);
}

TEST(Leftovers, StateTemporariesGoOnceTheirWriterIsGone) {
  TempDir dir;
  std::string me = std::to_string(::getpid());
  std::string dead = std::to_string(dead_pid());
  struct Case {
    std::string_view name;
    std::string file;
    int64_t age_secs;
    bool removed;
  };
  // Three files should go: the dead writer's, the live writer's file older than an hour (age
  // wins), and the old file without a pid. "abc" gives zero digits, so the recent one stays.
  const Case cases[] = {
      {"writer gone", "rg.json.tmp." + dead + ".0.123", 0, true},
      {"writer alive", "rg.json.tmp." + me + ".1.456", 0, false},
      {"writer alive, over an hour old", "web.json.tmp." + me + ".2.789", 3700, true},
      {"no process id, recent", "x.json.tmp.abc", 0, false},
      {"no process id, old", "y.json.tmp.abc", 3700, true},
      {"a state", "rg.json", 7200, false},
      {"a lock", "rg.lock", 7200, false},
  };
  for (const Case& c : cases) {
    write_file(dir / c.file, "{}");
    age(dir / c.file, c.age_secs);
  }
  EXPECT_EQ(sweep_state_leftovers(dir.path()), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exists(dir / c.file), !c.removed);
  }
}

}  // namespace
}  // namespace korvane::ingest
