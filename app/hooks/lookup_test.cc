/*
 * Checks the lookup routines against real folders and an index built by the program itself:
 * textual path joining, deepest-root location through links and dot segments, the
 * registered-repository listing, and whether a file's real text is indexed. Each test builds its
 * own temporary tree, so none depends on another.
 */
#include "app/hooks/lookup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/hooks/hook_fixture.h"
#include "app/test_process.h"
#include "ingest/repo_state.h"
#include "query/outlines.h"

namespace korvane::hooks {
namespace {

// Joining is textual: an empty word still gains the separating '/', an empty cwd leaves the word
// as is, and '..' is kept rather than resolved.
TEST(Lookup, Resolve) {
  EXPECT_EQ(resolve("/w/app", "main.rs"), "/w/app/main.rs");
  EXPECT_EQ(resolve("/w/app", ""), "/w/app/");
  EXPECT_EQ(resolve("", "main.rs"), "main.rs");
  EXPECT_EQ(resolve("/w/app", "/etc/hosts"), "/etc/hosts");
  EXPECT_EQ(resolve("/w/app", "/c/Users/me"), "C:/Users/me");
  EXPECT_EQ(resolve("/w/app", "/c"), "/c");
  EXPECT_EQ(resolve("/w/app", "../x"), "/w/app/../x");
}

TEST(Lookup, LocateDeepestRootThroughLinks) {
  TempDir tmp;
  std::string outer = tmp / "outer", inner = tmp / "outer/vendor/inner";
  app::testing::write_file(outer + "/a.rs", "a");
  app::testing::write_file(inner + "/src/b.rs", "b");
  // The link points into the inner repository's src folder, so a path through it must come back as
  // that repository's file once canonicalised.
  std::filesystem::create_symlink(inner + "/src", tmp / "link");
  std::vector<RepoRoot> roots = {{"outer", outer}, {"inner", inner}};
  EXPECT_EQ(locate(roots, outer + "/a.rs"), Location({"outer", "a.rs"}));
  EXPECT_EQ(locate(roots, inner + "/src/b.rs"), Location({"inner", "src/b.rs"}));
  EXPECT_EQ(locate(roots, tmp / "link/b.rs"), Location({"inner", "src/b.rs"}));
  EXPECT_EQ(locate(roots, outer), Location({"outer", ""}));
  // Dot segments are resolved before matching, so the detour through vendor lands back on a.rs.
  EXPECT_EQ(locate(roots, outer + "/./vendor/../a.rs"), Location({"outer", "a.rs"}));
  // A sibling whose name only begins with "outer" is not under that root, so the prefix test must
  // stop at a path separator.
  EXPECT_EQ(locate(roots, tmp / "outerx/a.rs"), std::nullopt);
  EXPECT_EQ(locate(roots, "/etc/hosts"), std::nullopt);
  // Ties: the first in the list.
  EXPECT_EQ(locate({{"one", outer}, {"two", outer}}, outer + "/a.rs"), Location({"one", "a.rs"}));
}

// Three states are saved: "a" through a path with a '..' segment, "sessions", which the listing
// leaves out, and "runs", whose folder is never created; a malformed state file is added beside
// them.
TEST(Lookup, ReposSkipSessionsAndDamagedStates) {
  TempDir tmp;
  std::string data = tmp / "data";
  std::filesystem::create_directories(tmp / "b");
  for (const char* name : {"a", "sessions", "runs"}) {
    ingest::RepoState s;
    s.name = name;
    s.path = tmp / (std::string(name) == "a" ? "b/../b" : name);
    s.indexed_at = "2025-01-01T00:00:00Z";
    ASSERT_TRUE(ingest::save_state(data, s).ok());
  }
  app::testing::write_file(data + "/repos/broken.json", "{not json");
  std::vector<RepoRoot> r = repos(data);
  // Only a and runs remain: sessions and the unparsable file are dropped without failing the
  // listing.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].name, "a");
  EXPECT_EQ(r[0].root, std::filesystem::canonical(tmp / "b").string());
  EXPECT_EQ(r[1].name, "runs");
  EXPECT_EQ(r[1].root, tmp / "runs");  // does not exist: kept as stored
  EXPECT_TRUE(repos(tmp / "nothing").empty());
}

using ContentsIndexed = testing::IndexedRepo;
using testing::proj_files;

// Whether the index holds a file's real text is answered without outlining it, and agrees with
// whether it has an outline: every real text has one, a name-only entry's first line says so.
TEST_F(ContentsIndexed, AgreesWithTheOutline) {
  // A plain folder holds office documents by name only.
  const std::string plain = dir_->file("plain");
  app::testing::write_file(plain + "/plan.docx", proj_files().at("docs/plan.docx"));
  app::testing::write_file(plain + "/empty.py", "");
  // The plain folder is indexed by running the index command in-process against the same data
  // directory the fixture's repository uses.
  ASSERT_EQ(app::testing::run_in_process({"index", plain, "--data-dir", data_}).status, 0);
  Result<std::unique_ptr<query::Engine>> engine = query::Engine::open(data_);
  ASSERT_TRUE(engine.ok());
  const query::Engine& e = **engine;
  struct Case {
    std::string repo, path;
    bool indexed, outlined;
  };
  // Each case gives whether the text is indexed and whether an outline exists: the office document
  // in the plain folder is outlined but not indexed, an empty source file counts as indexed, and a
  // folder, a missing file or an unknown repository get neither.
  const Case cases[] = {
      {"proj", "src/lib.rs", true, true},       {"proj", "src/util.py", true, true},
      {"proj", "docs/guide.md", true, true},    {"proj", "notes.txt", true, true},
      {"plain", "plan.docx", false, true},      {"plain", "empty.py", true, true},
      {"proj", "docs/plan.docx", false, false}, {"proj", "src/nothing.rs", false, false},
      {"proj", "src", false, false},            {"other", "src/lib.rs", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo + ":" + c.path);
    EXPECT_EQ(contents_indexed(e.shards(), c.repo, c.path), c.indexed);
    EXPECT_EQ(query::outline_cached(e, c.repo, c.path) != nullptr, c.outlined);
  }
}

}  // namespace
}  // namespace korvane::hooks
