/*
 * Tests the remembered-sources file through its public calls: the exact bytes save_sources writes
 * and load_sources reads back, lenient and strict reading, merging in add_source, concurrent
 * writers under the lock, taking over a lock left by a dead process, and the ways remove_source
 * matches. Each test works in its own TempDir, so the data folder starts with no sources.json and
 * no sources.lock. Files are written and read whole with the test_util helpers, so assertions
 * compare raw bytes rather than parsed values.
 */
#include "ingest/sources.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "ingest/lock_file.h"
#include "ingest/lock_testing.h"
#include "ingest/test_util.h"

namespace korvane::ingest {
namespace {

using testing::read_whole;
using testing::TempDir;
using testing::write_file;

// Only kind and spec are set; every other field keeps the struct defaults (shallow true, flags
// false, dest absent, exclude empty), which the golden bytes and the merge test rely on.
Source make(SourceKind kind, std::string spec) {
  Source s;
  s.kind = kind;
  s.spec = std::move(spec);
  return s;
}

// The first entry keeps the defaults, so dest is written as null and no "exclude" or "pdf_text"
// key appears; the second sets every field, and its embedded quote must come out escaped as \".
TEST(SourcesFileTest, GoldenBytes) {
  TempDir tmp;
  Source plain = make(SourceKind::kGithubOwner, "acme");
  Source full = make(SourceKind::kLocalDir, "/src/co\"de");
  full.dest = "/clones";
  full.include_forks = true;
  full.include_archived = true;
  full.shallow = false;
  full.exclude = {"vendor", "build"};
  full.pdf_text = true;
  ASSERT_TRUE(save_sources(tmp.path(), {plain, full}).ok());
  EXPECT_EQ(read_whole(tmp / "sources.json"),
            "[\n"
            "  {\n"
            "    \"kind\": \"github_owner\",\n"
            "    \"spec\": \"acme\",\n"
            "    \"dest\": null,\n"
            "    \"include_forks\": false,\n"
            "    \"include_archived\": false,\n"
            "    \"shallow\": true\n"
            "  },\n"
            "  {\n"
            "    \"kind\": \"local_dir\",\n"
            "    \"spec\": \"/src/co\\\"de\",\n"
            "    \"dest\": \"/clones\",\n"
            "    \"include_forks\": true,\n"
            "    \"include_archived\": true,\n"
            "    \"shallow\": false,\n"
            "    \"exclude\": [\n"
            "      \"vendor\",\n"
            "      \"build\"\n"
            "    ],\n"
            "    \"pdf_text\": true\n"
            "  }\n"
            "]");
  // A round trip: the bytes just written load back as Source values equal field for field under
  // the defaulted operator==.
  auto loaded = load_sources(tmp.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(*loaded, (std::vector<Source>{plain, full}));

  // An empty list is written as "[]", and neither the temporary file nor the lock file is left
  // behind after the save.
  ASSERT_TRUE(save_sources(tmp.path(), {}).ok());
  EXPECT_EQ(read_whole(tmp / "sources.json"), "[]");
  EXPECT_FALSE(std::filesystem::exists(tmp / ".sources.json.tmp"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "sources.lock"));

  // Byte 0xff cannot occur in UTF-8, so serialising fails before anything is written and the
  // previous "[]" stays byte for byte.
  Source bad = plain;
  bad.dest = std::string("/x\xff");
  auto saved = save_sources(tmp.path(), {bad});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_whole(tmp / "sources.json"), "[]");
}

// An empty error means the text must load; otherwise the top message is "parsing <path>" and the
// full cause chain must contain the quoted fragment.
TEST(SourcesFileTest, Reading) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;  // empty: loads
  };
  const Case cases[] = {
      {"empty list", "[]", ""},
      {"only kind and spec", R"([{"kind":"git_url","spec":"git@h:x.git"}])", ""},
      {"unknown keys skipped", R"([{"kind":"git_url","spec":"u","colour":1,"dest":null}])", ""},
      {"empty file", "", "parsing"},
      {"trailing text", "[] x", "parsing"},
      {"missing spec", R"([{"kind":"git_url"}])", "missing field `spec`"},
      {"missing kind", R"([{"spec":"x"}])", "missing field `kind`"},
      {"duplicate key", R"([{"kind":"git_url","spec":"a","spec":"b"}])", "duplicate field `spec`"},
      {"unknown kind", R"([{"kind":"svn","spec":"a"}])", "unknown variant `svn`"},
      {"kind not a string", R"([{"kind":1,"spec":"a"}])", "expected variant identifier"},
      {"element not an object", R"(["x"])", "expected struct Source"},
      {"not an array", R"({})", "expected a sequence"},
      {"wrong flag type", R"([{"kind":"git_url","spec":"a","shallow":"yes"}])",
       "expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case, so one case's file or lock cannot affect the next.
    TempDir tmp;
    write_file(tmp / "sources.json", c.text);
    auto loaded = load_sources(tmp.path());
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
      continue;
    }
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), "parsing " + (tmp / "sources.json"));
    EXPECT_NE(loaded.error().to_string().find(c.error), std::string::npos)
        << loaded.error().to_string();
    // A malformed file is reported, never overwritten.
    EXPECT_FALSE(add_source(tmp.path(), make(SourceKind::kGithubOwner, "x")).ok());
    EXPECT_FALSE(remove_source(tmp.path(), "github:x").ok());
    // The text is unchanged, so neither the failed add nor the failed remove wrote anything.
    EXPECT_EQ(read_whole(tmp / "sources.json"), c.text);
  }

  // A minimal entry: every optional field takes its default, and a github_repo label is "github:"
  // followed by the spec.
  TempDir tmp;
  write_file(tmp / "sources.json", R"([{"kind":"github_repo","spec":"a/b"}])");
  auto loaded = load_sources(tmp.path());
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 1u);
  const Source& s = loaded->front();
  EXPECT_TRUE(s.shallow);
  EXPECT_FALSE(s.include_forks || s.include_archived || s.pdf_text);
  EXPECT_FALSE(s.dest.has_value());
  EXPECT_TRUE(s.exclude.empty());
  EXPECT_EQ(s.label(), "github:a/b");

  // No file: an empty list, and nothing is created.
  TempDir none;
  // The data folder does not exist: load gives an empty list, remove returns false without error,
  // and neither call creates the folder.
  std::string missing = none / "data";
  auto empty = load_sources(missing);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto removed = remove_source(missing, "github:x");
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(SourcesFileTest, AddMergesTheSameSource) {
  TempDir tmp;
  Source stored = make(SourceKind::kLocalDir, "/code");
  stored.exclude = {"A", "b"};
  stored.pdf_text = true;
  stored.dest = "/old";
  ASSERT_TRUE(*add_source(tmp.path(), stored));
  // A second, unrelated source, so the merged entry must stay at index 0 and the count must stay
  // 2.
  ASSERT_TRUE(*add_source(tmp.path(), make(SourceKind::kGithubOwner, "acme")));

  // Stored excludes {"A","b"} merged with new {"a"}: "a" comes from the new list, "A" is dropped
  // as the same name ignoring case, "b" is appended, giving {"a","b"}; pdf_text is true by OR;
  // dest follows the new source and is absent.
  Source again = make(SourceKind::kLocalDir, "/code");
  again.exclude = {"a"};
  auto added = add_source(tmp.path(), again);
  ASSERT_TRUE(added.ok());
  EXPECT_FALSE(*added);
  auto list = *load_sources(tmp.path());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].exclude, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(list[0].pdf_text);
  EXPECT_FALSE(list[0].dest.has_value());  // every other field comes from the new source

  // Letter case of the source text matters.
  EXPECT_TRUE(*add_source(tmp.path(), make(SourceKind::kLocalDir, "/Code")));
  // "/Code" and "/code" differ byte for byte, so same_source is false and the entry is appended as
  // a third.
  EXPECT_EQ(load_sources(tmp.path())->size(), 3u);
}

// Four threads each add five distinct owners, 4 × 5 = 20; an update lost between another writer's
// load and save would leave fewer.
TEST(SourcesFileTest, ConcurrentAddsLoseNothing) {
  TempDir tmp;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(add_source(tmp.path(), make(SourceKind::kGithubOwner,
                                                "o" + std::to_string(t) + "-" + std::to_string(i)))
                        .ok());
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_sources(tmp.path())->size(), 20u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "sources.lock"));
}

// A writer killed while it held the lock (a hook stopped for overrunning its time) leaves the
// file behind: the next writer takes it over at once instead of failing as busy for a minute.
// A live holder keeps it.
TEST(SourcesFileTest, LockOfAWriterThatIsGoneIsTakenOver) {
  // The lock text planted below pairs a pid from dead_pid() with the part of owner_text() from '@'
  // on, the same form this process would write.
  std::string owner = LockFile::owner_text();
  std::string host = owner.substr(owner.find('@'));
  TempDir tmp;
  write_file(tmp / "sources.lock", std::to_string(testing::dead_pid()) + host);
  // The add succeeds at once instead of reporting the lock as busy, and the stale lock file is
  // gone afterwards.
  ASSERT_TRUE(add_source(tmp.path(), make(SourceKind::kGithubOwner, "acme")).ok());
  EXPECT_EQ(load_sources(tmp.path())->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "sources.lock"));
}

TEST(SourcesFileTest, RemoveByLabelSpecOrPath) {
  TempDir tmp;
  std::string folder = tmp.sub("code");
  // A local_dir spec holds the canonical path, which is what the later differently spelled path
  // must resolve to.
  std::string canonical = std::filesystem::canonical(folder).string();
  std::string data = tmp / "data";
  ASSERT_TRUE(add_source(data, make(SourceKind::kGithubOwner, "acme")).ok());
  ASSERT_TRUE(add_source(data, make(SourceKind::kGithubOwner, "beta")).ok());
  ASSERT_TRUE(add_source(data, make(SourceKind::kAzdoProject, "org/proj")).ok());
  ASSERT_TRUE(add_source(data, make(SourceKind::kAzdoProject, "org/other")).ok());
  ASSERT_TRUE(add_source(data, make(SourceKind::kLocalDir, canonical)).ok());

  // A text that matches nothing returns false and leaves the file's bytes untouched.
  std::string before = read_whole(data + "/sources.json");
  EXPECT_FALSE(*remove_source(data, "github:nobody"));
  EXPECT_EQ(read_whole(data + "/sources.json"), before);

  EXPECT_TRUE(*remove_source(data, "github:acme"));
  EXPECT_TRUE(*remove_source(data, "beta"));
  // The azdo label matches one project only; "org/other" is then matched by its bare spec.
  EXPECT_TRUE(*remove_source(data, "azdo:org/proj"));
  EXPECT_TRUE(*remove_source(data, "org/other"));
  // Another spelling of the folder, through the parsed form.
  EXPECT_TRUE(*remove_source(data, tmp.path() + "/./code/"));
  // All five entries were removed, each by a different form of text.
  EXPECT_TRUE(load_sources(data)->empty());
}

}  // namespace
}  // namespace korvane::ingest
