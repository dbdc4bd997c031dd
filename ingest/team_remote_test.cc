#include "ingest/team_remote.h"

#include "gtest/gtest.h"
#include "ingest/repo_state.h"
#include "ingest/test_util.h"

namespace korvane::ingest {
namespace {

using testing::sh;
using testing::TempDir;

TEST(TeamRemote, NormalizeRemote) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case cases[] = {
      {"https with user, port, .git and slash",
       "  https://Bob:Secret@GitHub.com:8443/Acme/Core.git/ ", "github.com/acme/core"},
      {"scp form", "git@github.com:acme/core.git", "github.com/acme/core"},
      {"ssh url with user and port", "ssh://git@github.com:22/acme/core.git",
       "github.com/acme/core"},
      {"https", "https://github.com/acme/core", "github.com/acme/core"},
      {"already normalised", "github.com/acme/core", "github.com/acme/core"},
      {"scp form without user", "host:path/x", "host/path/x"},
      {"a bare .git goes too", ".git", ""},
      {"short name stays", "git", "git"},
      {"trailing slashes around .git", "https://h/x.git//", "h/x"},
      {"white space only", " \t", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_remote(c.in), c.want);
  }
}

class TeamRemoteRepos : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.sub("data");
    checkout("core", "git@github.com:acme/core.git");
    checkout("zz-core-copy", "https://github.com/acme/core-copy");
    checkout("shared-b", "https://git.example/team/shared.git");
    checkout("shared-a", "https://git.example/team/shared");
    checkout("no-origin", "");
    RepoState plain;
    plain.name = "notes";
    plain.path = dir_.sub("notes");
    plain.plain = true;
    plain.indexed_at = "2024-01-01T00:00:00Z";
    sh(plain.path, "git init -q . && git remote add origin https://github.com/acme/notes");
    ASSERT_TRUE(save_state(data_, plain).ok());
    RepoState broken;
    broken.name = "broken";
    broken.path = dir_.path() + "/missing";
    broken.indexed_at = "2024-01-01T00:00:00Z";
    ASSERT_TRUE(save_state(data_, broken).ok());
  }

  void checkout(const std::string& name, const std::string& origin) {
    RepoState s;
    s.name = name;
    s.path = dir_.sub("co/" + name);
    s.indexed_at = "2024-01-01T00:00:00Z";
    sh(s.path, "git init -q ." + (origin.empty() ? "" : " && git remote add origin " + origin));
    ASSERT_TRUE(save_state(data_, s).ok());
  }

  TempDir dir_;
  std::string data_;
};

TEST_F(TeamRemoteRepos, MapHoldsGitCheckoutsWithOrigin) {
  RemoteMap map = remote_map(data_);
  RemoteMap want = {
      {"github.com/acme/core", "core"},
      {"github.com/acme/core-copy", "zz-core-copy"},
      {"git.example/team/shared", "shared-b"},  // the later name of two with one remote
  };
  EXPECT_EQ(map, want);
  EXPECT_TRUE(remote_map(dir_.path() + "/nowhere").empty());
}

TEST_F(TeamRemoteRepos, ResolveRepo) {
  RemoteMap map = remote_map(data_);
  map["core"] = "zz-core-copy";  // a remote spelled like a registered name loses to the name
  map["x"] = "core";             // reached only through the map
  struct Case {
    std::string_view name, given;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"registered name", "core", "core"},
      {"name with white space", "  core\n", "core"},
      {"plain folder by name", "notes", "notes"},
      {"remote of a checkout", "https://GitHub.com/acme/core.git", "core"},
      {"scp remote", "git@github.com:acme/core-copy.git", "zz-core-copy"},
      {"unregistered name, mapped", "x", "core"},
      {"unknown remote", "https://github.com/acme/other", std::nullopt},
      {"plain folder's remote", "https://github.com/acme/notes", std::nullopt},
      {"white space only", "  ", std::nullopt},
      {"dot-dot path never a state file", "../data/repos/core", std::nullopt},
      {"leading dot", ".core", std::nullopt},
      {"backslash", "a\\core", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_repo(data_, map, c.given), c.want);
  }
}

}  // namespace
}  // namespace korvane::ingest
