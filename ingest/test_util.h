// Helpers shared by the ingest tests: scratch folders and a shell for building git fixtures.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <optional>

#include "gtest/gtest.h"
#include "core/temp_dir.h"
#include "ingest/cas.h"

namespace korvane::ingest::testing {


using korvane::TempDir;


inline void write_file(const std::string& path, std::string_view contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), std::streamsize(contents.size()));
}

inline std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command in `dir`; fails the test when it exits non-zero. Git identity and
// configuration are pinned so the fixture does not depend on the machine.
inline void sh(const std::string& dir, const std::string& cmd) {
  std::string full = "cd '" + dir + "' && export GIT_CONFIG_NOSYSTEM=1 HOME='" + dir +
                     "' GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
                     "GIT_COMMITTER_EMAIL=t@t && (" +
                     cmd + ") >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
}

// A test with a content cache in a fresh folder: dir_/cas.
class CasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = cas::Cas::open(dir_ / "cas");
    ASSERT_TRUE(c.ok());
    cache_.emplace(std::move(c).value());
  }
  TempDir dir_;
  std::optional<cas::Cas> cache_;
};

}  // namespace korvane::ingest::testing
