/*
 * Tests session_start_context against transcripts written to a temporary Claude folder, whose
 * project folder -w-app matches the cwd /w/app that every input gives, plus one run of the built
 * binary. Each transcript comes from jsonl, and add sets its modification time to decide which
 * transcripts count as recent and which is newest.
 */
#include "app/hooks/session_start.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <ctime>
#include <filesystem>

#include "app/test_process.h"

namespace korvane::hooks {
namespace {

using app::testing::write_file;

// A synthetic session: an optional title, the user's asks, one Edit per listed path and one git
// commit per message.
struct Transcript {
  std::string title;
  std::vector<std::string> asks;
  std::vector<std::string> edits;  // file paths, one Edit each
  std::vector<std::string> commits;
};

// Writes a title line when there is one, a user line per ask dated 09:05 and one assistant line
// dated 10:00 holding every tool use. The expected start and end times come from these two
// timestamps, and the users' cwd /w/app becomes the base directory.
std::string jsonl(const Transcript& t) {
  std::string out;
  if (!t.title.empty()) out += dump_json(Json{{"type", "ai-title"}, {"aiTitle", t.title}}) + "\n";
  std::string ts = "2025-03-04T09:05:00Z";
  for (const std::string& a : t.asks) {
    out += dump_json(Json{{"type", "user"},
                          {"cwd", "/w/app"},
                          {"timestamp", ts},
                          {"message", {{"content", a}}}}) +
           "\n";
  }
  Json uses = Json::array();
  for (const std::string& f : t.edits) {
    uses.push_back({{"type", "tool_use"}, {"name", "Edit"}, {"input", {{"file_path", f}}}});
  }
  for (const std::string& c : t.commits) {
    uses.push_back({{"type", "tool_use"},
                    {"name", "Bash"},
                    {"input", {{"command", "git commit -m '" + c + "'"}}}});
  }
  out += dump_json(Json{{"type", "assistant"},
                        {"timestamp", "2025-03-04T10:00:00Z"},
                        {"message", {{"content", uses}}}}) +
         "\n";
  return out;
}

class SessionStart : public ::testing::Test {
 protected:
  std::string project() const { return tmp_ / "claude/projects/-w-app"; }
  // Sets both access and modification time to age_seconds ago; a negative age puts the file in the
  // future.
  void add(const std::string& stem, const Transcript& t, long age_seconds = 3600) {
    std::string path = project() + "/" + stem + ".jsonl";
    write_file(path, jsonl(t));
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = std::time(nullptr) - age_seconds;
    tv[0].tv_usec = tv[1].tv_usec = 0;
    ::utimes(path.c_str(), tv);
  }
  // The running session is always "cur". The fallback "/elsewhere" never applies because the input
  // names a cwd, and keys in extra are added or override.
  std::optional<std::string> context(const Json& extra = Json::object()) {
    Json in = {{"session_id", "cur"}, {"cwd", "/w/app"}, {"hook_event_name", "SessionStart"}};
    for (auto& [k, v] : extra.items()) in[k] = v;
    return session_start_context(tmp_ / "claude", in, "/elsewhere");
  }

  TempDir tmp_;
};

const std::string kTail =
    ".\nIts summary (asks, files, commits, outcome): mcp__korvane__recall {brief:true, query:\"\"}";

TEST_F(SessionStart, PreviousSession) {
  // The newest transcript, but it belongs to the running session, so it is skipped.
  add("cur", {"Current", {"now"}, {}, {}}, 10);
  // Only /w/app/src/a.rs lies under the base, so one file is counted, and the token in the last
  // commit must come back redacted.
  add("prev", {"Fix the parser",
               {"why does parse fail"},
               {"/w/app/src/a.rs", "/tmp/x.rs"},
               {"First", "Second with token=abcdef0123456789abcdef0123"}});
  std::optional<std::string> c = context();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c,
            "korvane \xE2\x80\x94 previous session here: \"Fix the parser\" (2025-03-04 09:05 "
            "\xE2\x86\x92 2025-03-04 10:00), 1 file changed, 2 commits, last: \"Second with "
            "token=<redacted>\"" +
                kTail);
  EXPECT_EQ(context({{"source", "clear"}}), c);
  // resume is not among the sources that produce a note.
  EXPECT_EQ(context({{"source", "resume"}}), std::nullopt);
}

TEST_F(SessionStart, TitleFromTheFirstAsk) {
  std::string ask;
  while (ask.size() < 200) ask += "line of text\n";
  // Sixteen 13-byte lines make 208 bytes. The title is their first 80 bytes with newlines as
  // spaces, followed by cap's end marker.
  add("prev", {"", {ask}, {}, {}});
  std::optional<std::string> c = context();
  ASSERT_TRUE(c);
  std::string flat = ask.substr(0, 80);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  EXPECT_EQ(c->substr(0, c->find(" (2025")),
            "korvane \xE2\x80\x94 previous session here: \"" + flat + "\xE2\x80\xA6\"");
}

TEST_F(SessionStart, CandidatesAndAges) {
  add("cur", {"Current", {"now"}, {}, {}}, 10);
  EXPECT_EQ(context(), std::nullopt);  // only the current session
  // 15 days is past the 14-day limit.
  add("old", {"Old", {"ask"}, {}, {}}, 15 * 86400);
  EXPECT_EQ(context(), std::nullopt);
  // Four transcripts without asks, aged 100 to 103 seconds, take every candidate slot ahead of
  // "fifth".
  for (int i = 0; i < 4; ++i) add("silent" + std::to_string(i), {"S", {}, {}, {}}, 100 + i);
  add("fifth", {"Fifth", {"ask"}, {}, {}}, 1000);
  EXPECT_EQ(context(), std::nullopt);  // the four newest have no ask; the fifth is not read
  // A day ahead still passes the age check and sorts first.
  add("future", {"Future", {"ask"}, {}, {}}, -86400);
  std::optional<std::string> c = context();
  ASSERT_TRUE(c);
  EXPECT_NE(c->find("\"Future\""), std::string::npos);
}

TEST_F(SessionStart, Compaction) {
  Transcript t{"", {"go"}, {}, {}};
  // File fi gets i % 3 + 1 edits: f2, f5, f8, f11 and f14 three each, f1 to f13 in steps of three
  // two each, and the rest one each. The twelve listed end at f0 and f3, leaving three.
  for (int i = 0; i < 15; ++i) {
    std::string f = "/w/app/f" + std::to_string(i) + ".rs";
    for (int k = 0; k <= i % 3; ++k) t.edits.push_back(f);
  }
  // Outside /w/app, so it is never listed.
  t.edits.push_back("/tmp/outside.rs");
  // Seven commits, of which only c3 to c7 are shown.
  for (int i = 1; i <= 7; ++i) t.commits.push_back("c" + std::to_string(i));
  add("cur", t);
  std::optional<std::string> c = context({{"source", "compact"}});
  ASSERT_TRUE(c);
  EXPECT_EQ(*c,
            "korvane \xE2\x80\x94 this session before compaction:\nfiles changed: "
            "f2.rs \xC3\x97"
            "3, f5.rs \xC3\x97"
            "3, f8.rs \xC3\x97"
            "3, f11.rs \xC3\x97"
            "3, "
            "f14.rs \xC3\x97"
            "3, f1.rs \xC3\x97"
            "2, f4.rs \xC3\x97"
            "2, f7.rs \xC3\x97"
            "2, "
            "f10.rs \xC3\x97"
            "2, f13.rs \xC3\x97"
            "2, f0.rs, f3.rs, +3 more\n"
            "commits: c3 | c4 | c5 | c6 | c7");
  // Only an outside file and two commits: the note has a commits line and no files line.
  Transcript only_commits{"", {"go"}, {"/tmp/o.rs"}, {"a", "b"}};
  write_file(tmp_ / "t.jsonl", jsonl(only_commits));
  EXPECT_EQ(context({{"source", "compact"}, {"transcript_path", tmp_ / "t.jsonl"}}),
            "korvane \xE2\x80\x94 this session before compaction:\ncommits: a | b");
  // No in-project file and no commit yields no note at all.
  Transcript nothing{"", {"go"}, {"/tmp/o.rs"}, {}};
  write_file(tmp_ / "n.jsonl", jsonl(nothing));
  EXPECT_EQ(context({{"source", "compact"}, {"transcript_path", tmp_ / "n.jsonl"}}), std::nullopt);
}

// Feeds the input on stdin and checks the exact JSON the hook prints.
TEST_F(SessionStart, ThroughTheBinary) {
  add("prev", {"Fix the parser", {"why"}, {}, {}});
  app::testing::ProcessResult r = app::testing::run_process(
      app::testing::korvane_bin(), {"hook", "session-start", "--claude-dir", tmp_ / "claude"},
      {{"ASAN_OPTIONS", "detect_leaks=0"}}, tmp_.path(),
      "{\"session_id\":\"cur\",\"cwd\":\"/w/app\",\"source\":\"startup\"}");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"hookSpecificOutput\":{\"additionalContext\":" +
                       json_quote("korvane \xE2\x80\x94 previous session here: \"Fix the parser\" "
                                  "(2025-03-04 09:05 \xE2\x86\x92 2025-03-04 10:00)" +
                                  kTail) +
                       ",\"hookEventName\":\"SessionStart\"}}\n");
}

}  // namespace
}  // namespace korvane::hooks
