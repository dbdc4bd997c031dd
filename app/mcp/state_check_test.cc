#include "app/mcp/state_check.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/temp_dir.h"
#include "ingest/repo_state.h"

namespace korvane::mcp {
namespace {

namespace fs = std::filesystem;

int64_t real_now_ns() {
  struct timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void save(const std::string& data, const std::string& name) {
  ingest::RepoState st;
  st.name = name;
  st.path = "/nowhere/" + name;
  st.indexed_at = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(ingest::save_state(data, st).ok());
}

// Runs `change` until the file's stamp differs from what it was (a change within the same tick of
// the file system's clock may leave it as it was); bounded in count and time.
void change_stamp(const std::string& path, const std::function<void()>& change) {
  const std::optional<FileStamp> before = file_stamp(path);
  for (int i = 0; i < 2000; ++i) {
    change();
    if (file_stamp(path) != before) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the stamp of " << path << " did not change";
}

// The verdict follows the state file through every way it changes, whether the file has settled
// (the verdict is kept between changes) or was just written (it is read on every call).
TEST(RegistrationCheckTest, FollowsTheStateFile) {
  for (const bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "settled" : "fresh");
    TempDir data;
    const std::string path = ingest::state_path(data.path(), "r");
    RegistrationCheck check;
    // A settled file is one the clock has long passed; a fresh one was just written.
    auto ask = [&] {
      return check.registered_at(data.path(), "r",
                                 real_now_ns() + (settled ? int64_t(3600) * 1'000'000'000 : 0));
    };
    std::string good;
    struct Step {
      std::string_view name;
      std::function<void()> change;
      bool registered;
    };
    const Step steps[] = {
        {"no state file", [] {}, false},
        {"registered",
         [&] {
           save(data.path(), "r");
           good = read_all(path);
         },
         true},
        {"damaged in place, same size",
         [&] {
           std::string bad = good;
           bad[0] = 'x';
           std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
         },
         false},
        {"repaired in place",
         [&] { std::ofstream(path, std::ios::binary | std::ios::trunc) << good; }, true},
        {"replaced by another repository's file",
         [&] {
           save(data.path(), "q");
           fs::rename(ingest::state_path(data.path(), "q"), path);
         },
         false},
        {"registered again (a re-index writes it anew)", [&] { save(data.path(), "r"); }, true},
        {"removed", [&] { fs::remove(path); }, false},
        {"registered once more", [&] { save(data.path(), "r"); }, true},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      if (settled && fs::exists(path)) {
        change_stamp(path, s.change);
      } else {
        s.change();
      }
      EXPECT_EQ(ask(), s.registered);
      // Asked again without a change: the same answer; a settled file is not read again.
      const uint64_t reads = check.reads();
      EXPECT_EQ(ask(), s.registered);
      if (settled && fs::exists(path)) {
        EXPECT_EQ(check.reads(), reads);
      } else {
        EXPECT_EQ(check.reads(), reads + 1);
      }
    }
  }
}

// A verdict kept for one data folder or name is not given for another.
TEST(RegistrationCheckTest, KeepsOneFile) {
  TempDir a, b;
  save(a.path(), "r");
  save(a.path(), "s");
  RegistrationCheck check;
  const int64_t later = real_now_ns() + int64_t(3600) * 1'000'000'000;
  EXPECT_TRUE(check.registered_at(a.path(), "r", later));
  EXPECT_FALSE(check.registered_at(b.path(), "r", later));
  EXPECT_TRUE(check.registered_at(a.path(), "s", later));
  EXPECT_FALSE(check.registered_at(a.path(), "t", later));
  EXPECT_FALSE(check.registered_at(a.path(), "../r", later));
  EXPECT_TRUE(check.registered_at(a.path(), "r", later));
}

}  // namespace
}  // namespace korvane::mcp
