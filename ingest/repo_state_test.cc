/*
 * Tests for the repository state record and its file under <data>/repos/<name>.json. They pin the
 * exact JSON the writer emits and how tolerant the reader is, and check save/load round trips.
 * Saves must replace the file whole, skip the write when the bytes already match, and cope with
 * concurrent writers. The tests also cover the two repository-name rules, the error texts for
 * damaged, missing and already-registered states, and the Unix-seconds-to-ISO conversion. Most
 * tests are tables of cases under SCOPED_TRACE, and each file test works in its own TempDir.
 */
#include "ingest/repo_state.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "gtest/gtest.h"
#include "ingest/test_util.h"

namespace korvane::ingest {
namespace {

using testing::read_whole;
using testing::TempDir;
using testing::write_file;

// Fields come out in a fixed order with two-space indents, and the quotes inside path are escaped.
// plain and worktree are written even when false, while skip and pdf_text are left out at their
// defaults here; the next test sets them.
TEST(RepoStateText, GitStateHasSixMembersInOrder) {
  RepoState s;
  s.name = "core";
  s.path = "/src/core \"x\"";
  s.last_commit = std::string(40, 'a');
  s.indexed_at = "2024-01-02T03:04:05Z";
  auto text = state_to_json(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n"
            "  \"name\": \"core\",\n"
            "  \"path\": \"/src/core \\\"x\\\"\",\n"
            "  \"last_commit\": \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n"
            "  \"indexed_at\": \"2024-01-02T03:04:05Z\",\n"
            "  \"plain\": false,\n"
            "  \"worktree\": false\n"
            "}");
}

TEST(RepoStateText, PlainStateWithSkipAndPdfText) {
  RepoState s;
  s.name = "docs";
  s.path = "/home/u/docs\\x\ty";
  s.indexed_at = "2024-01-02T03:04:05Z";
  s.plain = true;
  s.skip = {"old", "Über/2"};
  s.pdf_text = true;
  auto text = state_to_json(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n"
            "  \"name\": \"docs\",\n"
            "  \"path\": \"/home/u/docs\\\\x\\ty\",\n"
            "  \"last_commit\": null,\n"
            "  \"indexed_at\": \"2024-01-02T03:04:05Z\",\n"
            "  \"plain\": true,\n"
            "  \"worktree\": false,\n"
            "  \"skip\": [\n"
            "    \"old\",\n"
            "    \"Über/2\"\n"
            "  ],\n"
            "  \"pdf_text\": true\n"
            "}");
  // Equality with the original shows the reader restores every field, skip and pdf_text included.
  auto back = state_from_json(*text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, s);
}

TEST(RepoStateText, ReaderIsTolerantButStrictWhereItMatters) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;  // start of the message; empty: accepted
  };
  // Key order does not matter, unknown keys with nested values are ignored and trailing whitespace
  // is allowed. Trailing text, a repeated key, a value of the wrong type or a top-level array is
  // refused.
  const Case cases[] = {
      {"minimal", R"({"indexed_at":"t","path":"/p","name":"n"})", ""},
      {"null commit and unknown keys",
       "{ \"name\": \"n\", \"path\": \"/p\", \"indexed_at\": \"t\", \"last_commit\": null,\n"
       "  \"extra\": {\"nested\": [1, 2]}, \"more\": 3 }\n\t ",
       ""},
      {"missing indexed_at", R"({"name":"n","path":"/p"})", "missing field `indexed_at`"},
      {"missing name", R"({"path":"/p","indexed_at":"t"})", "missing field `name`"},
      {"repeated key", R"({"name":"n","path":"/p","indexed_at":"t","name":"m"})",
       "duplicate field `name`"},
      {"trailing text", R"({"name":"n","path":"/p","indexed_at":"t"} x)", "syntax error"},
      {"not json", "name = n", "syntax error"},
      {"wrong type", R"({"name":"n","path":"/p","indexed_at":"t","plain":"yes"})", "invalid type"},
      {"array", "[]", "invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = state_from_json(c.text);
    // Every accepted case uses name n and path /p; any field left out must come back at its
    // default.
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().to_string();
      EXPECT_EQ(s->name, "n");
      EXPECT_EQ(s->path, "/p");
      EXPECT_FALSE(s->last_commit);
      EXPECT_FALSE(s->plain);
      EXPECT_FALSE(s->worktree);
      EXPECT_TRUE(s->skip.empty());
      EXPECT_FALSE(s->pdf_text);
    } else {
      ASSERT_FALSE(s.ok());
      // Syntax and type failures alike are kInvalidData, and each message carries its position ("
      // at line ").
      EXPECT_EQ(s.error().kind(), ErrorKind::kInvalidData);
      EXPECT_TRUE(s.error().message().starts_with(c.error)) << s.error().message();
      EXPECT_NE(s.error().message().find(" at line "), std::string::npos);
    }
  }
}

TEST(RepoStateFile, SaveLoadRoundTripAndErrors) {
  TempDir dir;
  RepoState s;
  s.name = "web";
  s.path = "/srv/web";
  s.last_commit = std::string(40, '1');
  s.indexed_at = iso_now();
  // The save creates repos/ under the data folder itself.
  ASSERT_TRUE(save_state(dir.path(), s).ok());
  EXPECT_EQ(state_path(dir.path(), "web"), dir / "repos/web.json");
  auto back = load_state(dir.path(), "web");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
  // Only the state file is left in repos/: the temporary name went away with the rename.
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir / "repos"))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"web.json"});
  // repos/ is created for its owner only: rwx for the owner, nothing for group or others.
  EXPECT_EQ(std::filesystem::status(dir / "repos").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  auto missing = load_state(dir.path(), "nope");
  ASSERT_FALSE(missing.ok());
  // A missing state keeps errno ENOENT, which is what later tells "not registered" apart from
  // damage.
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);

  s.path = std::string("/srv/\xff\xfe");
  auto bad = save_state(dir.path(), s);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(load_state(dir.path(), "web")->path, "/srv/web");  // the old file is untouched
}

TEST(RepoStateFile, ASaveOfTheBytesTheFileHoldsKeepsItAnythingElseReplacesIt) {
  namespace fs = std::filesystem;
  RepoState s;
  s.name = "web";
  s.path = "/srv/web";
  s.indexed_at = "2026-01-02T03:04:05Z";
  const std::string text = *state_to_json(s);
  // The inode tells whether a save replaced the file (a new file renamed over it) or left it in
  // place. lstat gives a link its own inode, and 0 stands for a failed call.
  auto inode = [](const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path& file, const fs::path& dir)> before;
    bool kept;
  };
  // Only the first case keeps the file: the same bytes, owner-only permissions and a regular file.
  // Any change of content, length, mode or file type makes the next save replace it.
  const std::vector<Case> cases = {
      {"the same bytes, saved by a save", [&](const fs::path&, const fs::path&) {}, true},
      {"other bytes of the same length",
       [&](const fs::path& f, const fs::path&) {
         std::string other = text;
         // One digit changes and the length stays, so the size alone cannot reveal the difference.
         other[other.find("03:04:05")] = '1';
         write_file(f, other);
         fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
       },
       false},
      {"the same bytes and one more",
       [&](const fs::path& f, const fs::path&) {
         write_file(f, text + "\n");
         fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
       },
       false},
      {"the same bytes readable by others",
       [&](const fs::path& f, const fs::path&) {
         fs::permissions(f, fs::perms::others_read, fs::perm_options::add);
       },
       false},
      {"a link to a file of the same bytes",
       [&](const fs::path& f, const fs::path& dir) {
         // The state file becomes a link to an identical file elsewhere; the save must put a
         // regular file in the link's place (checked at 195).
         fs::rename(f, dir / "elsewhere.json");
         fs::create_symlink(dir / "elsewhere.json", f);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path file = dir / "repos/web.json";
    ASSERT_TRUE(save_state(dir.path(), s).ok());
    c.before(file, dir.path());
    // The inode is read after the case's change, so only the second save is judged.
    const uint64_t before = inode(file);
    ASSERT_TRUE(save_state(dir.path(), s).ok());
    EXPECT_EQ(inode(file) == before, c.kept);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(read_whole(file), text);
    // Whatever the case did, the file ends up readable and writable by its owner alone.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // A state that differs is written, whatever the file held.
  TempDir dir;
  ASSERT_TRUE(save_state(dir.path(), s).ok());
  // One changed field is enough for the save to write, even right after a save.
  s.indexed_at = "2026-01-02T03:04:06Z";
  ASSERT_TRUE(save_state(dir.path(), s).ok());
  EXPECT_EQ(load_state(dir.path(), "web")->indexed_at, "2026-01-02T03:04:06Z");
}

TEST(RepoStateFile, ConcurrentSavesOfOneRepositoryAllLand) {
  // Writers of one repository never share a temporary file: every save succeeds and the file is
  // always one whole state.
  TempDir dir;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      RepoState s;
      s.name = "shared";
      // The four threads use paths of 3, 303, 603 and 903 bytes, so the states differ in size, and
      // a torn or mixed read would fail to parse or lose the "/p/" prefix.
      s.path = "/p/" + std::string(size_t(t) * 300, 'x');
      s.indexed_at = iso_now();
      for (int i = 0; i < 40; ++i) {
        // Failures from all threads go into one atomic counter, checked once after every thread
        // has joined.
        if (!save_state(dir.path(), s).ok()) ++failures;
        auto back = load_state(dir.path(), "shared");
        if (!back.ok() || !back->path.starts_with("/p/")) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir / "repos")) {
    (void)e;
    ++files;
  }
  // Exactly one file remains in repos/, so no save left a temporary file behind.
  EXPECT_EQ(files, 1u);
}

TEST(RepoName, UnsafeNamesAreRefusedWithTheRule) {
  struct Case {
    std::string_view name;
    std::string_view rule;  // empty: accepted
  };
  // The look-up rule refuses an empty name, path separators, NUL, a leading dot and invalid UTF-8;
  // dots inside a name are fine, as "a..b" shows.
  const Case cases[] = {
      {"core", ""},
      {"my-repo_2.x", ""},
      {"a..b", ""},
      {"", "empty"},
      {"../etc/passwd", "path separator"},
      {"a/b", "path separator"},
      {std::string_view("a\0b", 3), "NUL"},
      {".hidden", "dot"},
      {"caf\xe9", "UTF-8"},
      {"..", "dot"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Status st = validate_repo_name(c.name);
    if (c.rule.empty()) {
      EXPECT_TRUE(st.ok());
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(c.rule), std::string::npos) << st.error().message();
    RepoState s;
    s.name = std::string(c.name);
    s.path = "/x";
    s.indexed_at = "t";
    // A refused name also makes save_state and load_state fail, so no file path is built from it.
    EXPECT_FALSE(save_state(dir.path(), s).ok());
    EXPECT_FALSE(load_state(dir.path(), c.name).ok());
  }
  // "../etc/passwd" created nothing outside repos/.
  EXPECT_FALSE(std::filesystem::exists(dir / "etc"));
}

// Registration is stricter than look-up: a name must also fit a lock file's name, print on one
// line and be addressable as REPO:PATH.
TEST(RepoName, NewNamesFollowTheRegistrationRule) {
  // 200 bytes is the limit: 200 passes and 201 fails. A name with valid multi-byte UTF-8 passes,
  // while DEL and multi-byte control characters are refused like newline and tab.
  struct Case {
    std::string name;
    std::string_view rule;  // empty: accepted
  };
  const Case cases[] = {
      {std::string(200, 'a'), ""},
      {"caf\xc3\xa9", ""},
      {std::string(201, 'a'), "at most 200 bytes"},
      {std::string(300, 'a'), "at most 200 bytes"},
      {"two\nlines", "control characters"},
      {"tab\there", "control characters"},
      {"del\x7f", "control characters"},
      {"next\xc2\x85line", "control characters"},
      {"host:repo", "must not contain ':'"},
      {"a/b", "path separator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = validate_new_repo_name(c.name);
    if (c.rule.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().to_string();
      continue;
    }
    ASSERT_FALSE(st.ok());
    // Every registration refusal is kInvalidInput and begins "invalid repository name ".
    EXPECT_EQ(st.error().kind(), ErrorKind::kInvalidInput);
    // rfind at position 0 is a prefix test: it is 0 only when the message starts with the text.
    EXPECT_EQ(st.error().message().rfind("invalid repository name ", 0), 0u);
    EXPECT_NE(st.error().message().find(c.rule), std::string::npos) << st.error().message();
  }
}

// A damaged state: the state file of "x" at `path` holds `file`, or is a folder for "<dir>".
Result<RepoState> load_written_state(const std::string& data, const std::string& path,
                                     std::string_view file) {
  // Removed first, so the file or folder left by the previous case cannot linger; the result is
  // the loader's verdict on name "x".
  std::filesystem::remove_all(path);
  if (file == "<dir>") {
    std::filesystem::create_directories(path);
  } else {
    write_file(path, std::string(file));
  }
  return load_state(data, "x");
}

// A state that cannot be used is reported as damaged, naming its file; only a missing file means
// the name is not registered.
TEST(RepoStateFile, DamagedStatesNameTheirFile) {
  TempDir dir;
  RepoState rg;
  rg.name = "rg";
  rg.path = "/src/rg";
  rg.indexed_at = iso_now();
  ASSERT_TRUE(save_state(dir.path(), rg).ok());
  // A real saved file, for "rg", is the template the damaged cases are made from.
  std::string good = read_whole(dir / "repos/rg.json");
  struct Case {
    std::string_view name;
    std::string file;  // content of repos/x.json; "<dir>" makes it a folder
    std::string want;  // the whole error text; "" for a prefix check only
  };
  const std::string path = dir / "repos/x.json";
  // Only the first case checks the whole text. A file for another name names both names and the
  // command with --name x.
  const Case cases[] = {
      {"copied under another name", good,
       "damaged state file " + path +
           ": it is for repository \"rg\", not \"x\" (to replace it, index the repository "
           "again: korvane index PATH --name x)"},
      {"cut short", good.substr(0, 20), ""},
      {"not an object", "[]", ""},
      {"missing field", "{\"name\": \"x\", \"path\": \"/p\"}", ""},
      {"a folder", "<dir>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = load_written_state(dir.path(), path, c.file);
    ASSERT_FALSE(got.ok());
    // A damaged file must never pass for a name that is not registered.
    EXPECT_NE(got.error().kind(), ErrorKind::kNotFound);
    std::string text = got.error().to_string();
    EXPECT_EQ(text.rfind("damaged state file " + path + ": ", 0), 0u) << text;
    if (!c.want.empty()) {
      EXPECT_EQ(text, c.want);
    }
    // What a run reports: the damage, not "not registered".
    EXPECT_EQ(state_load_error("x", got.error()).to_string(), text);
  }
  auto missing = load_state(dir.path(), "absent");
  ASSERT_FALSE(missing.ok());
  // ENOENT becomes "not registered", followed by the suggested command and the reading error.
  EXPECT_EQ(
      state_load_error("absent", missing.error()).to_string(),
      "repo 'absent' is not registered (run korvane index PATH --name absent first): reading " +
          (dir / "repos/absent.json") + ": No such file or directory");
  // Where the caller knows the folder, the command names it; both words quoted for a shell.
  EXPECT_EQ(state_load_error("my lvl", missing.error(), "/src/level db").message(),
            "repo 'my lvl' is not registered (run korvane index '/src/level db' --name 'my lvl' "
            "first): reading " +
                (dir / "repos/absent.json") + ": No such file or directory");
  // A 300-byte name is reported as kNotFound, not as damage.
  auto too_long = load_state(dir.path(), std::string(300, 'n'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(already_registered_error("rg").to_string(),
            "repo 'rg' is already registered; use korvane reindex --repo rg");
}

// A state file whose content is damaged ends its error with the command that replaces it: the
// repository's folder when the file still holds it whole before the damage, else PATH. A file
// that cannot be read at all is not taken for damaged content, and names no command.
TEST(RepoStateFile, DamagedStatesNameTheCommandThatReplacesThem) {
  TempDir dir;
  RepoState x;
  x.name = "x";
  // The space in the folder forces quoting wherever the command names it.
  x.path = "/src/my repo";
  x.indexed_at = iso_now();
  ASSERT_TRUE(save_state(dir.path(), x).ok());
  const std::string path = dir / "repos/x.json";
  const std::string good = read_whole(path);
  // Keeps the bytes before the first occurrence of text, cutting the file just ahead of it.
  auto cut_after = [&](std::string_view text) { return good.substr(0, good.find(text)); };
  std::string quote_in_path = good;
  // A raw quote ends the JSON string early, so the path is never read whole.
  quote_in_path.replace(quote_in_path.find("my repo"), 7, "my\"repo");
  std::string wrong_type = good;
  // The boolean becomes a number: the syntax stays readable but the type is wrong.
  wrong_type.replace(wrong_type.find("\"plain\": false"), 15, "\"plain\": 1");
  struct Case {
    std::string_view name;
    std::string file;   // content of repos/x.json; "<dir>" makes it a folder
    std::string shown;  // the folder in the command; "" when none is named
  };
  // The folder is named only once the path was read whole and the following key began; otherwise
  // PATH is used. A file for another name also gets PATH, and a folder is not damage and names no
  // command.
  const Case cases[] = {
      {"cut inside the name", good.substr(0, 12), "PATH"},
      {"cut inside the path", cut_after("repo\","), "PATH"},
      {"cut before the next key is read", cut_after("last_commit\""), "PATH"},
      {"cut after the next key", cut_after("null"), "'/src/my repo'"},
      {"a quote put inside the path", quote_in_path, "PATH"},
      {"a field of the wrong type", wrong_type, "'/src/my repo'"},
      {"the state of another name", std::string(good).replace(good.find("\"x\""), 3, "\"y\""),
       "PATH"},
      {"a folder", "<dir>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = load_written_state(dir.path(), path, c.file);
    ASSERT_FALSE(got.ok());
    const std::string text = got.error().to_string();
    EXPECT_EQ(text.rfind("damaged state file " + path + ": ", 0), 0u) << text;
    // is_damaged_state holds exactly for the cases whose error names a command.
    EXPECT_EQ(is_damaged_state(got.error()), !c.shown.empty()) << text;
    // For a damaged file, existing_state_error gives the same text as the load.
    EXPECT_EQ(existing_state_error(dir.path(), "x").to_string(), text);
    const std::string command =
        " (to replace it, index the repository again: korvane index " + c.shown + " --name x)";
    if (c.shown.empty()) {
      EXPECT_EQ(text.find("korvane index"), std::string::npos) << text;
    } else {
      ASSERT_GE(text.size(), command.size());
      EXPECT_EQ(text.substr(text.size() - command.size()), command) << text;
    }
  }
  // With the intact file back, the name counts as already registered.
  std::filesystem::remove_all(path);
  write_file(path, good);
  EXPECT_EQ(existing_state_error(dir.path(), "x").to_string(),
            "repo 'x' is already registered; use korvane reindex --repo x");
}

TEST(Timestamps, CivilDatesFromUnixSeconds) {
  struct Case {
    uint64_t secs;
    std::string_view iso;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(unix_to_iso(c.secs), c.iso);
    EXPECT_EQ(unix_to_iso_date(c.secs), c.iso.substr(0, 10));
  }
  // The date form is the first ten characters even when the year has five digits.
  EXPECT_EQ(unix_to_iso_date(253402300800), "10000-01-0");
  // Twenty characters is "YYYY-MM-DDTHH:MM:SSZ" for a four-digit year.
  EXPECT_EQ(iso_now().size(), 20u);
}

}  // namespace
}  // namespace korvane::ingest
