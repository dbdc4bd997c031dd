#include "app/source_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "app/test_process.h"
#include "ingest/listing_stand_in.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;

class SourceCommandsTest : public testing::CommandTest {
 protected:
  // Canonical paths, so the expected output matches the paths the commands store and print.
  std::string folder(const std::string& rel) { return fs::canonical(tmp_.sub(rel)).string(); }
};

TEST_F(SourceCommandsTest, AddSourcesRemove) {
  std::string code = folder("code");
  auto added = korvane({"add", code, "--no-sync", "--full-clone", "--pdf-text", "--exclude",
                        "vendor", "--exclude", "build"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "added source " + code + "\n");
  // The second add updates the same source. The listing below shows its excludes merged as
  // vendor,build and no full-clone flag, since this add left that option out.
  auto updated = korvane({"add", code, "--no-sync", "--pdf-text", "--exclude", "vendor"});
  EXPECT_EQ(updated.out, "updated source " + code + "\n");
  ASSERT_EQ(korvane({"add", "github:acme", "--no-sync", "--include-forks", "--dest", "/c"}).status,
            0);
  auto listed = korvane({"sources"});
  EXPECT_EQ(listed.status, 0);
  // Sources are listed in the order they were added, with lowercased kinds padded to 12
  // characters.
  EXPECT_EQ(listed.out,
            "sources (2):\n"
            "  localdir     " +
                code +
                "  [pdf-text, exclude=vendor,build]\n"
                "  githubowner  github:acme  [forks, dest=/c]\n"
                "registered repos (0):\n");

  // An unknown spec fails with status 1, and the error goes to stderr.
  auto missing = korvane({"remove", "github:nobody"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: no such source: github:nobody (see `korvane sources`)\n");
  // The bare owner name is enough to remove github:acme, and the message echoes it as given.
  auto removed = korvane({"remove", "acme"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "removed source acme\n");
  EXPECT_EQ(korvane({"remove", code}).status, 0);
  EXPECT_EQ(korvane({"sources"}).out, "sources (0):\nregistered repos (0):\n");

  // A URL carrying credentials is refused with status 1.
  auto bad = korvane({"add", "https://me:pw@github.com/acme"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "error: credentials in a source URL are not stored; use a token variable or a git "
            "credential helper\n");
}

TEST_F(SourceCommandsTest, AddAndSyncAFolder) {
  // With no sources, sync succeeds and only prints a hint.
  auto nothing = korvane({"sync"});
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.out,
            "nothing to sync: add a source first, e.g. `korvane add ~/code` or `korvane add "
            "github:my-org`\n");

  std::string code = folder("code");
  // A git checkout plus a loose file: the folder yields two repos, app and the folder itself as a
  // plain folder.
  ASSERT_TRUE(testing::make_git_repo(code + "/app", {{"main.rs", "fn main() {}\n"}}));
  testing::write_file(code + "/notes.md", "# notes\n");
  auto added = exe({"add", code});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out.rfind("added source " + code + "\n" + code +
                                ": 2 repos (0 skipped), 2 files added, 0 deleted, 0 unchanged\n"
                                "  app                          +1 -0 =0  ",
                            0),
            0u)
      << added.out;
  EXPECT_NE(added.out.find("\n  code                         +1 -0 =0  "), std::string::npos);
  EXPECT_NE(added.out.find("\nready. try:\n"), std::string::npos);

  // Nothing changed, so both repos report 2 unchanged, and sync prints no ready hint.
  auto synced = korvane({"sync", "--no-embed"});
  EXPECT_EQ(synced.status, 0) << synced.err;
  EXPECT_EQ(
      synced.out.rfind(code + ": 2 repos (0 skipped), 0 files added, 0 deleted, 2 unchanged\n", 0),
      0u)
      << synced.out;
  EXPECT_EQ(synced.out.find("ready. try:"), std::string::npos);
  auto listed = korvane({"sources"});
  EXPECT_NE(listed.out.find("registered repos (2):\n  app                          " + code +
                            "/app  (indexed "),
            std::string::npos)
      << listed.out;
  EXPECT_NE(
      listed.out.find("  code                         " + code + "  [plain folder]  (indexed "),
      std::string::npos);
}

TEST_F(SourceCommandsTest, FailedRepositoriesFailTheCommandAfterTheReport) {
  ingest::testing::ListingStandIn server([](const ingest::testing::ListingStandIn::Request& r)
                                             -> ingest::testing::ListingStandIn::Reply {
    if (r.target.find("/orgs/acme/") != 0) return {404, "{}"};
    return {200, R"([{"name":"..","clone_url":"file:///nowhere"},
                        {"name":"gone","clone_url":"file:///nowhere/gone.git"}])"};
  });
  ::setenv("KORVANE_GITHUB_API", server.base_url().c_str(), 1);
  auto added = korvane({"add", "github:acme", "--dest", tmp_ / "clones"});
  // Both repositories fail, yet the report and the ready hint are printed before the status-1
  // error.
  EXPECT_EQ(added.status, 1);
  EXPECT_NE(added.out.find("github:acme: 0 repos (0 skipped), 0 files added, 0 deleted, 0 "
                           "unchanged, 2 FAILED\n  FAILED ..: clone: repository name '..' cannot "
                           "be used as a folder name\n  FAILED gone: clone: git exited with "),
            std::string::npos)
      << added.out;
  EXPECT_NE(added.out.find("ready. try:"), std::string::npos);
  EXPECT_NE(added.err.find("error: 2 of 2 repositories failed (see FAILED lines above)\n"),
            std::string::npos)
      << added.err;

  // The stored source fails the same way on a later sync.
  auto synced = korvane({"sync"});
  EXPECT_EQ(synced.status, 1);
  EXPECT_NE(synced.err.find("error: 2 of 2 repositories failed"), std::string::npos);

  auto org = korvane({"org-sync", "--org", "acme", "--dest", tmp_ / "mirror"});
  EXPECT_EQ(org.status, 1);
  EXPECT_EQ(org.out.rfind("org sync: 2 listed, 0 cloned/updated, 0 skipped\n  FAILED ..: ", 0), 0u)
      << org.out;
  // bob is not served, so the 404 from the listing request surfaces in the error.
  auto user = korvane({"org-sync", "--org", "bob"});
  EXPECT_EQ(user.status, 1);
  EXPECT_NE(user.err.find("/orgs/bob/repos?per_page=100&page=1 failed: HTTP status 404"),
            std::string::npos);
  // .. is refused as a folder name before org-repos is created.
  auto dots = korvane({"org-sync", "--org", ".."});
  EXPECT_EQ(dots.status, 1);
  EXPECT_FALSE(fs::exists(data_ + "/org-repos"));
  ::unsetenv("KORVANE_GITHUB_API");
}

// `sync` brings the semantic plane up to date whatever its own run changed: documents an earlier
// run indexed but never embedded (its embed step killed or failed) are embedded, and a plane it
// cannot read fails every run, not only the first.
TEST_F(SourceCommandsTest, SyncCatchesUpThePlaneAndFailsWhileItCannotReadIt) {
  // One scenario: how it damages or delays the plane, the expected status, whether the first sync
  // embeds, and the final indexed count.
  struct Case {
    std::string_view name;
    // Leaves the plane behind the shards, or unreadable; `code` is the source folder.
    std::function<void(const std::string& code)> leave;
    int status;
    bool embeds;     // the first sync prints a "semantic plane:" table
    size_t indexed;  // files indexed in the end, each with a vector row when the status is 0
  };
  // Adds two documents and indexes them with embedding switched off, leaving three indexed files,
  // two of them without vectors.
  auto unembedded = [&](const std::string& code) {
    testing::write_file(code + "/notes/b.md", "# beta\nthe batch writer opens a database\n");
    testing::write_file(code + "/c.md", "# gamma\nretry the upload\n");
    ASSERT_EQ(korvane({"sync", "--no-embed"}).status, 0);
  };
  // Exactly one .vrvec segment exists after the add; a garbage .tomb file beside it makes the
  // plane unreadable.
  auto damaged_side = [&](const std::string&) {
    std::vector<std::string> segments;
    for (const auto& e : fs::directory_iterator(data_ + "/vec")) {
      if (e.path().extension() == ".vrvec") segments.push_back(e.path().string());
    }
    ASSERT_EQ(segments.size(), 1u);
    testing::write_file(segments.front() + ".tomb", "not a side file");
  };
  const Case cases[] = {
      {"documents indexed without their embed step", unembedded, 0, true, 3},
      {"a damaged side file", damaged_side, 1, false, 1},
      {"nothing left undone", [](const std::string&) {}, 0, false, 1},
  };
  // Each case starts from an empty data directory and a fresh source folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::remove_all(tmp_ / "code");
    const std::string code = folder("code");
    testing::write_file(code + "/a.md", "# alpha\nparse the config file\n");
    auto added = korvane({"add", code});
    ASSERT_EQ(added.status, 0) << added.err;
    // The add embeds its one document, so every case begins with a plane in step.
    ASSERT_NE(added.out.find("semantic plane:\n"), std::string::npos) << added.out;
    c.leave(code);
    // Two runs each: the catch-up embeds only on the first, while an unreadable plane fails both
    // and names the .tomb file.
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      auto synced = exe({"sync"});
      EXPECT_EQ(synced.status, c.status) << synced.out << synced.err;
      EXPECT_EQ(synced.out.find("semantic plane:\n") != std::string::npos, c.embeds && run == 0)
          << synced.out;
      if (c.status != 0) {
        EXPECT_NE(synced.err.find(".vrvec.tomb"), std::string::npos) << synced.err;
      }
    }
    // When sync succeeded, every indexed file must have a vector row.
    if (c.status == 0) {
      auto coverage = korvane({"embcas-stats", "--coverage"});
      ASSERT_EQ(coverage.status, 0) << coverage.err;
      EXPECT_NE(coverage.out.find("total: 0 of " + std::to_string(c.indexed) +
                                  " indexed files have no vector row\n"),
                std::string::npos)
          << coverage.out;
    }
  }
}

// A checkout called like korvane's own transcripts repository is registered under another name,
// so that importing sessions neither re-indexes it nor loses the transcripts: `recall` finds them.
TEST_F(SourceCommandsTest, CheckoutNamedSessionsKeepsTranscriptsSearchable) {
  const std::string code = folder("code");
  ASSERT_TRUE(testing::make_git_repo(code + "/sessions", {{"notes.md", "quuxwidget plans\n"}}));
  ASSERT_TRUE(testing::make_git_repo(code + "/runs", {{"r.md", "zorblatt results\n"}}));
  // Embedding is skipped, so this test exercises only naming and indexing.
  auto added = korvane({"add", code, "--no-embed"});
  ASSERT_EQ(added.status, 0) << added.err;
  // No state file exists under the plain names sessions or runs.
  EXPECT_FALSE(fs::exists(data_ + "/repos/sessions.json"));
  EXPECT_FALSE(fs::exists(data_ + "/repos/runs.json"));
  auto listed = korvane({"sources"});
  EXPECT_NE(listed.out.find("  sessions-repo                " + code + "/sessions  (indexed "),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("  runs-repo                    " + code + "/runs  (indexed "),
            std::string::npos)
      << listed.out;

  const std::string claude = tmp_ / "claude";
  testing::write_file(
      claude + "/projects/-w-app/s1.jsonl",
      R"({"type":"user","cwd":"/w/app","message":{"content":"why is the frobnicator slow?"}})"
      "\n");
  auto imported = korvane({"sessions", "--claude-dir", claude});
  ASSERT_EQ(imported.status, 0) << imported.err;
  // Only the text before the first parenthesis is compared.
  EXPECT_EQ(imported.out.substr(0, imported.out.find('(')), "sessions: 1 seen, 1 imported ");
  // A second sync keeps the names: the checkout is found again under the name it was given.
  ASSERT_EQ(korvane({"sync", "--no-embed"}).status, 0);
  // A repeated sync must not register the checkout a second time under a numbered name.
  EXPECT_FALSE(fs::exists(data_ + "/repos/sessions-repo-2.json"));

  struct Find {
    std::string word;
    std::string where;  // the start of the hit's location
  };
  for (const Find& f :
       {Find{"frobnicator", "sessions:-w-app/"}, Find{"quuxwidget", "sessions-repo:notes.md:1"},
        Find{"zorblatt", "runs-repo:r.md:1"}}) {
    SCOPED_TRACE(f.word);
    auto found = korvane({"search", f.word});
    ASSERT_EQ(found.status, 0) << found.err;
    ASSERT_FALSE(found.out.empty());
    // Every hit is where the word was put, and nowhere else.
    size_t at = 0;
    // Walks the output line by line. On the last line find returns npos, and npos + 1 wraps to 0,
    // which ends the loop.
    while (at < found.out.size()) {
      EXPECT_EQ(found.out.compare(at, f.where.size(), f.where), 0) << found.out;
      at = found.out.find('\n', at) + 1;
      if (at == 0) break;
    }
  }

  // The agent's way to the transcripts: the recall tool of the MCP server.
  const std::string calls =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"recall","arguments":{"query":"frobnicator","all_projects":true}}})"
      "\n";
  // Runs with HOME and the Claude config dir inside the temp tree, korvane's data and repo
  // variables unset, and leak detection off.
  auto mcp = testing::run_process(testing::korvane_bin(), {"mcp", "--data-dir", data_},
                                  {{"HOME", tmp_.path()},
                                   {"CLAUDE_CONFIG_DIR", claude},
                                   {"KORVANE_DATA_DIR", std::nullopt},
                                   {"KORVANE_REPO", std::nullopt},
                                   {"ASAN_OPTIONS", "detect_leaks=0"}},
                                  tmp_.path(), calls);
  ASSERT_EQ(mcp.status, 0) << mcp.err;
  // Only the reply to request 2, the recall call, is checked.
  const std::string reply = mcp.out.substr(mcp.out.find("\"id\":2"));
  EXPECT_NE(reply.find("frobnicator"), std::string::npos) << mcp.out;
  EXPECT_NE(reply.find("-w-app/"), std::string::npos) << mcp.out;
  EXPECT_EQ(reply.find("\"isError\":true"), std::string::npos) << mcp.out;
}

}  // namespace
}  // namespace korvane::app
