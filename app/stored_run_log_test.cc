#include "app/stored_run_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/temp_dir.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;

// Only files below <data>/runs are read, by plain names, never through a link.
TEST(StoredRunLog, ReadsOnlyLogsBelowRuns) {
  TempDir data, outside;
  fs::create_directories(data / "runs/web/deep");
  fs::create_directories(data / "runs/.partial");
  std::ofstream(data / "runs/web/20260101-000000-make.log")
      << "# make\n# cwd /w  exit 0  1 s\nok\n";
  std::ofstream(data / "runs/web/deep/x.log") << "deep\n";
  std::ofstream(data / "runs/.partial/x.log") << "unfinished\n";
  std::ofstream(data / "runs/web/.hidden.log") << "hidden\n";
  std::ofstream(outside / "secret.txt") << "outside\n";
  std::ofstream(data / "secret.txt") << "data folder\n";
  fs::create_symlink(outside / "secret.txt", data / "runs/web/link.log");
  fs::create_directory_symlink(outside.path(), data / "runs/linked");
  { std::ofstream big(data / "runs/web/big.log"); }
  ASSERT_EQ(::truncate((data / "runs/web/big.log").c_str(), kStoredRunLogMax + 1), 0);

  struct Case {
    std::string_view name;
    std::string repo;
    std::string path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a log", "runs", "web/20260101-000000-make.log", "# make\n# cwd /w  exit 0  1 s\nok\n"},
      {"a deeper file", "runs", "web/deep/x.log", "deep\n"},
      {"another repository", "web", "web/20260101-000000-make.log", std::nullopt},
      {"a missing log", "runs", "web/none.log", std::nullopt},
      {"a folder", "runs", "web", std::nullopt},
      {"up and out", "runs", "../secret.txt", std::nullopt},
      {"up inside the path", "runs", "web/../../secret.txt", std::nullopt},
      {"absolute", "runs", (outside / "secret.txt"), std::nullopt},
      {"current folder", "runs", "./web/deep/x.log", std::nullopt},
      {"empty component", "runs", "web//deep/x.log", std::nullopt},
      {"trailing slash", "runs", "web/deep/", std::nullopt},
      {"hidden folder", "runs", ".partial/x.log", std::nullopt},
      {"hidden file", "runs", "web/.hidden.log", std::nullopt},
      {"a link to a file", "runs", "web/link.log", std::nullopt},
      {"through a linked folder", "runs", "linked/secret.txt", std::nullopt},
      {"over the size", "runs", "web/big.log", std::nullopt},
      {"empty path", "runs", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stored_run_log(data.path(), c.repo, c.path), c.want);
  }
  EXPECT_EQ(stored_run_log(data / "no-data", "runs", "web/x.log"), std::nullopt);
}

}  // namespace
}  // namespace korvane::app
