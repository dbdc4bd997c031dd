#include "app/repo_containing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/temp_dir.h"
#include "ingest/repo_state.h"

namespace korvane::app {
namespace {

void register_repo(const std::string& data, const std::string& name, const std::string& path) {
  ingest::RepoState s;
  s.name = name;
  s.path = path;
  s.indexed_at = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(ingest::save_state(data, s).ok());
}

TEST(RepoContainingTest, DeepestFolderWinsComponentByComponent) {
  TempDir data, root;
  const std::string app = root.sub("src/app"), lib = root.sub("src/app/vendor/lib");
  root.sub("src/application");
  root.sub("src/app/vendor/lib/x");
  register_repo(data.path(), "zapp", app);
  register_repo(data.path(), "lib", lib);
  register_repo(data.path(), "same-b", root.sub("twin"));
  register_repo(data.path(), "same-a", root.path() + "/twin/");

  struct Case {
    std::string dir;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {lib + "/x", "lib"},
      {app, "zapp"},
      {app + "/vendor", "zapp"},
      {root / "src/application", std::nullopt},
      {root / "src", std::nullopt},
      {root / "twin", "same-a"},  // equal folders: the name first in byte order
  };
  for (const Case& c : cases) EXPECT_EQ(repo_containing(data.path(), c.dir), c.want) << c.dir;

  // A directory reached through a symbolic link belongs to the link target's repository.
  const std::string link = root / "link";
  ASSERT_EQ(::symlink(lib.c_str(), link.c_str()), 0);
  EXPECT_EQ(repo_containing(data.path(), link + "/x"), "lib");
  // No registered repositories, or a missing data folder: none.
  TempDir empty;
  EXPECT_EQ(repo_containing(empty.path(), lib), std::nullopt);
  EXPECT_EQ(repo_containing(empty / "missing", lib), std::nullopt);
}

}  // namespace
}  // namespace korvane::app
