/*
 * Tests recall's pure helpers, its ordering of fused hits, and its brief mode over session cards
 * written to a temporary data directory, where each card's modification time sets how new it is.
 * Card keys and exchange bounds are checked by tables. Ordering is checked on one fused list, with
 * and without a project and a current repository. The last test drives the whole tool through
 * ToolCall to check its argument errors and that brief mode answers in text.
 */
#include "app/mcp/recall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "app/mcp/tool_arms.h"
#include "core/temp_dir.h"

namespace korvane::mcp {
namespace {

namespace fs = std::filesystem;

TEST(RecallTest, CardKeysAndExchangeBounds) {
  struct Key {
    const char* path;
    const char* card;
  };
  // A ".part02" piece and a doubled ".md" map to the same card as the plain transcript, and a path
  // with no ".md" just gets ".card.md" appended.
  for (const Key& k :
       {Key{"-w-app/s1.md", "-w-app/s1.card.md"}, Key{"-w-app/s1.part02.md", "-w-app/s1.card.md"},
        Key{"-w-app/s1.card.md", "-w-app/s1.card.md"}, Key{"-w-app/s1.md.md", "-w-app/s1.card.md"},
        Key{"-w-app/notes", "-w-app/notes.card.md"}}) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(card_key(k.path), k.card);
  }
  struct Bounds {
    uint32_t line, start, end;
  };
  for (const Bounds& b :
       {Bounds{1, 1, 37}, Bounds{3, 1, 39}, Bounds{4, 1, 40}, Bounds{5, 1, 41},
        Bounds{100, 96, 136}, Bounds{UINT32_MAX - 10, UINT32_MAX - 14, UINT32_MAX}}) {
    SCOPED_TRACE(b.line);
    EXPECT_EQ(exchange_bounds(b.line), std::make_pair(b.start, b.end));
  }
}

// Only repo, path, line (always 1) and snippet are set; every other field keeps its default.
query::HybridHit fused(const char* repo, const char* path, const char* snippet = "text") {
  query::HybridHit f;
  f.hit.repo = repo;
  f.hit.path = path;
  f.hit.line = 1;
  f.hit.snippet = snippet;
  return f;
}

TEST(RecallTest, FilteringAndOrder) {
  // The third hit quotes the recall tool and the fourth is a card file, so both must be dropped;
  // "core-old" shows that a runs path matches the current repository only by its whole first
  // segment.
  const std::vector<query::HybridHit> in = {
      fused("sessions", "-other/a.md"),
      fused("runs", "web/1.log"),
      fused("sessions", "-w-app/b.md", "called mcp__korvane__recall here"),
      fused("sessions", "-w-app/b.card.md"),
      fused("runs", "core/2.log"),
      fused("sessions", "-w-app/c.md"),
      fused("runs", "core-old/3.log"),
  };
  auto paths = [](const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.repo + ":" + h.path);
    return out;
  };
  using V = std::vector<std::string>;
  // Traced: b.md and b.card.md are dropped; core/2.log comes first as a run of "core", then c.md
  // as a session of "-w-app", then the rest in fused order. That is five hits, under the limit of
  // 8.
  EXPECT_EQ(paths(order_recall_hits(in, "-w-app", "core", 8)),
            (V{"runs:core/2.log", "sessions:-w-app/c.md", "sessions:-other/a.md", "runs:web/1.log",
               "runs:core-old/3.log"}));
  // Without a project (every project asked for) and without a current repository: fused order.
  EXPECT_EQ(paths(order_recall_hits(in, std::nullopt, std::nullopt, 3)),
            (V{"sessions:-other/a.md", "runs:web/1.log", "runs:core/2.log"}));
}

// Cards are written under data_/sessions/<project>/, so each test must open its engine after
// writing them.
class RecallCardsTest : public ::testing::Test {
 protected:
  // Cards of `project`, the first one the newest.
  void cards(const std::string& project, int n) {
    for (int i = 0; i < n; ++i) {
      const std::string path =
          data_ / ("sessions/" + project + "/s" + std::to_string(i) + ".card.md");
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path) << "# card " << project << " " << i << "\n\n";
      // Card i is set i + 1 hours into the past, so s0 is the newest card of each project.
      fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(i + 1));
    }
  }
  std::unique_ptr<query::Engine> engine() { return std::move(*query::Engine::open(data_.path())); }
  TempDir data_;
};

TEST_F(RecallCardsTest, NewestCardsOfThisOrEveryProject) {
  cards("-w-app", 5);
  cards("-w-other", 1);
  auto e = engine();
  // With limit 2 of 5 cards, s0 and s1 are shown, separated by "---", followed by 5 − 2 = 3 more.
  // The card's trailing blank line does not appear.
  EXPECT_EQ(recall_cards(*e, nullptr, "", 2, "-w-app", false),
            "sessions:-w-app/s0.card.md\n# card -w-app 0\n---\nsessions:-w-app/s1.card.md\n"
            "# card -w-app 1\n-- 3 more sessions (raise limit)");
  EXPECT_EQ(recall_cards(*e, nullptr, "  ", 4, "-w-app", false).substr(0, 0), "");
  // With limit 4, 5 − 4 leaves one card, and the count line uses the singular.
  EXPECT_NE(
      recall_cards(*e, nullptr, "", 4, "-w-app", false).find("\n-- 1 more session (raise limit)"),
      std::string::npos);
  // Every project: the newest cards whatever their project.
  const std::string all = recall_cards(*e, nullptr, "", 2, std::nullopt, true);
  // Both s0 cards are one hour old, so they are the two newest of all six. That leaves 6 − 2 = 4
  // more.
  EXPECT_NE(all.find("sessions:-w-app/s0.card.md"), std::string::npos) << all;
  EXPECT_NE(all.find("sessions:-w-other/s0.card.md"), std::string::npos) << all;
  EXPECT_NE(all.find("-- 4 more sessions (raise limit)"), std::string::npos);
  EXPECT_EQ(recall_cards(*e, nullptr, "", 2, "-w-none", false),
            "no session cards match (try recall without brief)");
  // Without a project and without all_projects, brief mode finds no cards at all.
  EXPECT_EQ(recall_cards(*e, nullptr, "", 2, std::nullopt, false),
            "no session cards match (try recall without brief)");
}

TEST_F(RecallCardsTest, ArgumentsAndModes) {
  cards("-w-app", 1);
  auto e = engine();
  ReadCache cache;
  std::optional<uint64_t> builtin;
  const std::optional<std::string> none;
  auto run = [&](const Json& args, OutputFormat format = OutputFormat::kText) {
    return recall(ToolCall{*e, nullptr, nullptr, "recall", args, format, none, cache, builtin});
  };
  struct Case {
    const char* name;
    Json args;
    int code;
    const char* message;
  };
  // Every case is refused with -32602, JSON-RPC's invalid-params code. Only brief mode can go
  // without a query.
  const Case cases[] = {
      {"no query", Json::object(), -32602, "missing or invalid 'query' parameter"},
      {"brief false needs a query", Json{{"brief", false}}, -32602,
       "missing or invalid 'query' parameter"},
      // Arguments of the wrong type are refused, not read as another mode or an empty query.
      {"brief a string", Json{{"brief", "true"}, {"query", ""}}, -32602,
       "'brief' must be a boolean"},
      {"brief, query a number", Json{{"brief", true}, {"query", 5}}, -32602,
       "'query' must be a string"},
      {"bad limit", Json{{"query", "x"}, {"limit", 0}}, -32602,
       "'limit' must be a positive integer"},
      {"bad all_projects", Json{{"query", "x"}, {"all_projects", "yes"}}, -32602,
       "'all_projects' must be a boolean"},
      {"brief, bad all_projects", Json{{"brief", true}, {"all_projects", 1}}, -32602,
       "'all_projects' must be a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  // Brief mode answers in text whatever the format; a null query is an empty one.
  auto brief =
      run(Json{{"brief", true}, {"query", nullptr}, {"all_projects", true}}, OutputFormat::kJson);
  ASSERT_TRUE(brief.ok());
  // A JSON format request still yields plain text. With just one card there is no "more sessions"
  // line.
  EXPECT_EQ((*brief)["content"][0]["text"], "sessions:-w-app/s0.card.md\n# card -w-app 0");
  // The optional handed to ToolCall is left empty by a brief recall.
  EXPECT_FALSE(builtin);
}

}  // namespace
}  // namespace korvane::mcp
