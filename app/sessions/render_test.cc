#include "app/sessions/render.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/sessions/card.h"
#include "app/sessions/redact.h"
#include "core/temp_dir.h"

namespace korvane::sessions {
namespace {

std::string write_transcript(const TempDir& dir, const std::vector<std::string>& lines) {
  std::string path = dir / "s.jsonl";
  std::ofstream out(path, std::ios::binary);
  for (const auto& l : lines) out << l << "\n";
  return path;
}

TEST(CleanUserText, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  # /clear", ""},
      {"hi <system-reminder>secret\nstuff</system-reminder>there", "hi there"},
      {"keep <system-reminder>open to the end", "keep"},
      {"<command-name>/clear</command-name>\n<command-message>clear</command-message>\n"
       "<command-args></command-args>",
       "command: /clear\nclear"},
      {"a  \n\n\n\nb\r\n", "a\n\nb"},
      {"\n\n  x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_user_text(c.in), c.want);
  }
}

TEST(Cap, CharacterBoundaries) {
  std::string two(600, '\0');
  for (size_t i = 0; i < 600; i += 2) {
    two[i] = '\xC3';
    two[i + 1] = '\xA9';
  }
  EXPECT_EQ(cap(two, 4000), two);
  EXPECT_EQ(cap(two, 299), two.substr(0, 298) + "\xE2\x80\xA6");
  EXPECT_EQ(cap(std::string(4001, 'a'), 4000), std::string(4000, 'a') + "\xE2\x80\xA6");
}

TEST(Card, AsksTurnsAndHeadlines) {
  Card c;
  c.note_ask("Caveat: generated");
  c.note_ask("[Request interrupted by user]");
  c.note_ask("command: /clear\nclear");
  c.note_ask("command: /review src/lib");
  c.note_ask("fix the build");
  c.note_ask("fix the build");
  c.note_ask("| a | b |\n\xE2\x94\x80\xE2\x94\x80 box\nPlease explain this table");
  c.note_ask(std::string(1000, 'q'));
  EXPECT_EQ(c.turns, 5u);
  ASSERT_EQ(c.asks.size(), 4u);
  EXPECT_EQ(c.asks[0], "command: /review src/lib");
  EXPECT_EQ(c.asks[1], "fix the build");
  EXPECT_EQ(c.asks[2], "Please explain this table");
  EXPECT_EQ(c.asks[3], std::string(440, 'q') + "\xE2\x80\xA6");
  // A secret across the ask limit is redacted before the cut.
  Card s;
  s.note_ask(std::string(420, 'x') + " api_key=abcdef0123456789abcdef");
  EXPECT_EQ(s.asks[0].find("abcdef0123"), std::string::npos);
}

TEST(Card, CommitSubjects) {
  struct Case {
    const char* command;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"(git commit -m "Fix login" && git push)", "Fix login"},
      {"git commit --amend -m 'Tidy'", "Tidy"},
      {"git commit -am 'x'", std::nullopt},
      {"git commit -m \"$(cat <<'EOF'\nAdd cards\n\nBody\nEOF\n)\"", "Add cards"},
      {"git status", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(commit_subject(c.command), c.want);
  }
}

TEST(Card, RenderFilesAsksCommits) {
  Card c;
  c.started = "2025-03-04 09:05";
  c.ended = "2025-03-04 10:00";
  for (int i = 1; i <= 10; ++i) c.note_ask("ask number " + std::to_string(i));
  Json edit_a = {{"file_path", "/users/ann/app/src/a.rs"}};
  Json edit_b = {{"file_path", "/Users/Ann/App/b.rs"}};
  Json outside = {{"file_path", "/tmp/y.rs"}};
  c.note_tool_use("Edit", &edit_b);
  for (int i = 0; i < 3; ++i) c.note_tool_use("Edit", &edit_a);
  c.note_tool_use("Write", &outside);
  for (int i = 1; i <= 13; ++i) {
    Json cmd = {{"command", "git commit -m 'c" + std::to_string(i) + "'"}};
    c.note_tool_use("Bash", &cmd);
  }
  c.outcome = "All done.";
  std::string got = c.render("abc", "Title", "/Users/Ann/App", "-Users-Ann-App");
  std::string want =
      "# card abc \xE2\x80\x94 Title\nproject: /Users/Ann/App (-Users-Ann-App)\n"
      "when: 2025-03-04 09:05 \xE2\x86\x92 2025-03-04 10:00; 10 turns, 18 tool calls\n"
      "\n## asked\n- ask number 1\n- ask number 2\n- ask number 3\n- ask number 4\n"
      "- \xE2\x80\xA6 2 more\n- ask number 7\n- ask number 8\n- ask number 9\n- ask number 10\n"
      "\n## changed\n- src/a.rs \xC3\x97"
      "3\n- b.rs\n- (1 file outside the project)\n"
      "\n## commits\n";
  for (int i = 2; i <= 13; ++i) want += "- c" + std::to_string(i) + "\n";
  want += "\n## ended with\nAll done.\n";
  EXPECT_EQ(got, want);
  EXPECT_EQ(under("/Users/Ann/App/", "/users/ann/app/src/x.rs"), "src/x.rs");
  EXPECT_EQ(under("", "/x"), std::nullopt);
  EXPECT_EQ(under("C:\\Code", "c:\\code\\a\\b.rs"), "a/b.rs");
}

TEST(RenderFull, TranscriptShapes) {
  TempDir dir;
  std::string big(1 << 20, 'r');
  std::vector<std::string> lines = {
      R"({"type":"ai-title","aiTitle":"Fix the parser"})",
      R"({"type":"user","cwd":"/w/app","timestamp":"2025-03-04T09:05:59.123Z","message":{"content":"Why does parse fail?"}})",
      R"({"type":"assistant","timestamp":"2025-03-04T09:06:10Z","message":{"content":[)"
      R"({"type":"thinking","thinking":"  hmm  "},)"
      R"({"type":"text","text":"Looking."},)"
      R"({"type":"tool_use","name":"Bash","input":{"command":"grep -n parse src","b":1}}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":[{"type":"text","text":"Shell cwd was reset\n\nsrc/p.rs:1: fn parse\n"}]}]}})",
      "{\"type\":\"user\",\"message\":{\"content\":\"bad \xff utf8\"}}",
      "not json at all",
      R"({"type":"assistant","isSidechain":true,"timestamp":"2025-03-04T09:07:00Z","message":{"content":[{"type":"text","text":"sub work"}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":")" + big +
          R"("}]}})",
      R"({"type":"summary","summary":"Compacted."})",
      R"({"type":"assistant","timestamp":"2025-03-04T09:08:00Z","message":{"content":"   "}})",
  };
  auto r = render_full(write_transcript(dir, lines), "-w-app", "s1");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->title, "Fix the parser");
  EXPECT_EQ(r->cwd, "/w/app");
  EXPECT_EQ(r->card.started, "2025-03-04 09:05");
  EXPECT_EQ(r->card.ended, "2025-03-04 09:08");  // a blank body still moves the end
  EXPECT_EQ(r->card.outcome, "Looking.");
  EXPECT_EQ(r->card.tools, 1u);
  ASSERT_EQ(r->parts.size(), 1u);
  std::string want =
      "# session s1 \xE2\x80\x94 Fix the parser\nproject: /w/app (-w-app)\n\n"
      "## 2025-03-04 09:05 user\nWhy does parse fail?\n\n"
      "## 2025-03-04 09:06 assistant\n~ hmm\nLooking.\n"
      "-> Bash {\"b\":1,\"command\":\"grep -n parse src\"}\n\n"
      "##  user\n<- src/p.rs:1: fn parse\n\n"
      "## 2025-03-04 09:07 assistant (subagent)\nsub work\n\n"
      "##  user\n<- " +
      std::string(400, 'r') +
      "\xE2\x80\xA6\n\n"
      "## compaction summary\nCompacted.\n\n";
  EXPECT_EQ(r->parts[0], want);
}

TEST(RenderFull, PartsAndSecrets) {
  TempDir dir;
  std::vector<std::string> lines;
  std::string text(3900, 'a');
  for (int i = 0; i < 120; ++i) {
    lines.push_back(R"({"type":"assistant","message":{"content":")" + text + R"("}})");
  }
  // A private key body across the 4000-byte cut: redacted first, so no part of it survives.
  lines.push_back(R"({"type":"user","message":{"content":")" + std::string(3980, 'b') +
                  R"( token=AKIAIOSFODNN7EXAMPLE9"}})");
  auto r = render_full(write_transcript(dir, lines), "p", "s");
  ASSERT_TRUE(r.ok());
  ASSERT_GE(r->parts.size(), 3u);
  for (const auto& p : r->parts) EXPECT_LE(p.size(), kPartBytes + 1);
  EXPECT_EQ(r->parts[1].substr(0, 27), "# session s (part 2)\nprojec");
  EXPECT_EQ(r->parts.back().find("AKIAIOSF"), std::string::npos);
}

// Passwords given to curl, docker login and sshpass, a URL whose user is empty and a webhook
// secret, in a title, an ask, a tool call's command, its result and a reply: none is stored in
// the session's Markdown or card, and what surrounds them stays readable.
TEST(RenderFull, CommandPasswordsAreRedactedEverywhere) {
  TempDir dir;
  const std::string secret = "S3cretPassw0rd";
  const std::string whsec = "whsec_" + std::string("a1B2c3D4e5F6g7H8i9J0kLmNoPqRsTuV");
  std::vector<std::string> lines = {
      R"({"type":"ai-title","aiTitle":"Deploy with sshpass -p )" + secret + R"("})",
      R"({"type":"user","cwd":"/w/app","timestamp":"2025-03-04T09:05:00Z","message":{"content":"log in with docker login -u bob -p )" +
          secret + R"( then curl --user admin:)" + secret + R"("}})",
      R"({"type":"assistant","timestamp":"2025-03-04T09:06:00Z","message":{"content":[)"
      R"({"type":"tool_use","name":"Bash","input":{"command":"sshpass -p )" +
          secret + R"( ssh -p 22 bob@127.0.0.1 && curl -u \"admin:)" + secret +
          R"(\" http://h"}}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"connecting to redis://:)" +
          secret + R"(@cache:6379\nsigning secret )" + whsec + R"("}]}})",
      R"({"type":"assistant","timestamp":"2025-03-04T09:07:00Z","message":{"content":[{"type":"text","text":"Done: curl -u admin:)" +
          secret + R"( works."}]}})",
  };
  auto r = render_full(write_transcript(dir, lines), "-w-app", "s1");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->parts.size(), 1u);
  const std::string& md = r->parts[0];
  for (std::string_view kept :
       {"# session s1 \xE2\x80\x94 Deploy with sshpass -p <redacted>\n",
        "docker login -u bob -p <redacted> then curl --user admin:<redacted>\n",
        R"(sshpass -p <redacted> ssh -p 22 bob@127.0.0.1 && curl -u \"admin:<redacted>\" http://h)",
        "<- connecting to redis://:<redacted>@cache:6379\nsigning secret <redacted>\n",
        "Done: curl -u admin:<redacted> works.\n"}) {
    EXPECT_NE(md.find(kept), std::string::npos) << kept << "\nin:\n" << md;
  }
  // The card as the import stores it: redacted whole, its title included.
  std::string card = redact(r->card.render("s1", r->title, r->cwd, "-w-app")).str();
  for (const std::string& stored : {md, card}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << stored;
    EXPECT_EQ(stored.find(whsec), std::string::npos) << stored;
  }
}

// Tool calls as a transcript carries them: the input is JSON, so a command's quotes and a file's
// line breaks arrive escaped. Each secret that the same text in the clear loses is gone from the
// rendered call, and the rest of the call (command, file path, URL, the other lines of a file)
// stays as it was; likewise in tool results and messages.
TEST(RenderFull, QuotedSecretsInToolCallsResultsAndMessages) {
  struct Case {
    const char* name;
    Json block;  // a tool call's, a tool result's or a message's content
    std::string secret;
    std::string want;  // the rendered line
  };
  auto use = [](const char* tool, Json input) {
    return Json{{"type", "tool_use"}, {"name", tool}, {"input", std::move(input)}};
  };
  auto result = [](std::string text) {
    return Json{{"type", "tool_result"}, {"content", std::move(text)}};
  };
  const std::string filler(259, 'x');
  const Case cases[] = {
      {"quoted export",
       use("Bash", {{"command", R"(export DB_PASSWORD="Kv9TrQuotedPw1" && make migrate)"}}),
       "Kv9TrQuotedPw1",
       R"(-> Bash {"command":"export DB_PASSWORD=\"<redacted>\" && make migrate"})"},
      {"mysql -p quoted",
       use("Bash", {{"command", R"(mysql -u root -p"Kv9TrMysqlPw2" shop < dump.sql)"},
                    {"description", "Load the dump"}}),
       "Kv9TrMysqlPw2",
       R"(-> Bash {"command":"mysql -u root -p<redacted> shop < dump.sql","description":"Load the dump"})"},
      {"mysqldump --password quoted",
       use("Bash", {{"command", R"(mysqldump --password "Kv9TrDumpPw3" shop > shop.sql)"}}),
       "Kv9TrDumpPw3", R"(-> Bash {"command":"mysqldump --password <redacted> shop > shop.sql"})"},
      {"curl JSON body",
       use("Bash",
           {{"command",
             R"(curl -s -d '{"user":"ann","password":"Kv9TrCurlPw4"}' http://127.0.0.1:9/login)"}}),
       "Kv9TrCurlPw4",
       R"(-> Bash {"command":"curl -s -d '{\"user\":\"ann\",\"password\":\"<redacted>\"}' http://127.0.0.1:9/login"})"},
      {"env file",
       use("Write",
           {{"file_path", "/w/app/.env"}, {"content", "API_KEY=\"Kv9TrEnvKey5\"\nDEBUG=true\n"}}),
       "Kv9TrEnvKey5",
       R"(-> Write {"content":"API_KEY=\"<redacted>\"\nDEBUG=true\n","file_path":"/w/app/.env"})"},
      {"JSON config",
       use("Write", {{"file_path", "/w/app/config.json"},
                     {"content", "{\n  \"token\": \"Kv9TrJsonTok6\",\n  \"port\": 8080\n}\n"}}),
       "Kv9TrJsonTok6",
       R"(-> Write {"content":"{\n  \"token\": \"<redacted>\",\n  \"port\": 8080\n}\n","file_path":"/w/app/config.json"})"},
      {"edited source",
       use("Edit", {{"file_path", "/w/app/src/client.ts"},
                    {"new_string", "const apiToken = \"Kv9TrEditTok7\";"},
                    {"old_string", "const apiToken = readToken();"}}),
       "Kv9TrEditTok7",
       R"(-> Edit {"file_path":"/w/app/src/client.ts","new_string":"const apiToken = \"<redacted>\";","old_string":"const apiToken = readToken();"})"},
      {"member named as a secret",
       use("mcp__db__connect", {{"host", "127.0.0.1"}, {"password", "hunter2x"}, {"user", "app"}}),
       "hunter2x",
       R"(-> mcp__db__connect {"host":"127.0.0.1","password":"<redacted>","user":"app"})"},
      // The line break after a plain value ends it: the next line is not read as part of it.
      {"plain value before an escaped line break",
       use("Write",
           {{"file_path", "/w/app/.env"}, {"content", "SECRET_KEY=changeme\nPORT=3000\n"}}),
       "", R"(-> Write {"content":"SECRET_KEY=changeme\nPORT=3000\n","file_path":"/w/app/.env"})"},
      // Redacted before the 300-byte cut: no beginning of the secret survives it.
      {"secret across the cut",
       use("Bash", {{"command", filler + R"( && export DB_PASSWORD="Kv9TrAcrossTheCut8")"}}),
       "Kv9T",
       R"(-> Bash {"command":")" + filler + R"( && export DB_PASSWORD=\"<red)" + "\xE2\x80\xA6"},
      // A tool's result and a message are text: JSON held in a JSON string has its quotes
      // escaped, once or twice.
      {"escaped members in a tool result",
       result(R"({"SecretString": "{\"username\": \"app\", \"password\": \"Kv9TrEscPw9\"}"})"),
       "Kv9TrEscPw9",
       R"(<- {"SecretString": "{\"username\": \"app\", \"password\": \"<redacted>\"}"})"},
      {"escaped twice in a tool result",
       result(R"({"log": "{\"msg\": \"{\\\"token\\\": \\\"Kv9TrEscTok10\\\"}\"}"})"),
       "Kv9TrEscTok10", R"(<- {"log": "{\"msg\": \"{\\\"token\\\": \\\"<redacted>\\\"}\"}"})"},
      {"URL password with ? and # in a tool result",
       result("Connecting to amqp://guest:Zz9?x#y8Ww@rabbit:5672/ failed"), "Zz9?x#y8Ww",
       "<- Connecting to amqp://guest:<redacted>@rabbit:5672/ failed"},
      {"a key cut short in a tool result",
       result("-----BEGIN RSA PRIVATE "
              "KEY-----\nMIIEpAIBAAKCAQEAplantedCutShortAAAAB3NzaC1yc2EAAAADAQABAAABAQC7V\nAAAA\n["
              "exit 141]"),
       "plantedCutShort", "<- -----BEGIN RSA PRIVATE KEY-----\n<redacted>\n[exit 141]"},
      // Two options of one kind in one clause: each value goes.
      {"curl -u twice",
       use("Bash", {{"command",
                     "curl -s -u admin:Kv9TrCurlA https://x/a -o out.json -u bob:Kv9TrCurlB "
                     "https://y"}}),
       "Kv9TrCurl",
       R"(-> Bash {"command":"curl -s -u admin:<redacted> https://x/a -o out.json -u bob:<redacted> https://y"})"},
      {"two docker logins in a message",
       Json{{"type", "text"},
            {"text",
             "Run docker login -p Kv9TrDockA r1.example.com or docker login -p "
             "Kv9TrDockB r2.example.com"}},
       "Kv9TrDock",
       "Run docker login -p <redacted> r1.example.com or docker login -p <redacted> "
       "r2.example.com"},
      // A command quoted in JSON in a command: in the call's input its quotes are escaped twice.
      {"mysql -p with quotes escaped twice",
       use("Bash", {{"command", R"(echo '{"cmd":"mysql -p\"Kv9Tr Quoted\" shop"}' | jq .)"}}),
       "Kv9Tr", R"(-> Bash {"command":"echo '{\"cmd\":\"mysql -p<redacted> shop\"}' | jq ."})"},
      {"sshpass -p with quotes escaped twice in a tool result",
       result(R"({"log": "{\"cmd\": \"sshpass -p \\\"Kv9Tr Ssh\\\" ssh h\"}"})"), "Kv9Tr",
       R"(<- {"log": "{\"cmd\": \"sshpass -p <redacted> ssh h\"}"})"},
      // A JSON log line with a key cut short: its last body line is followed by the string's
      // quote and other members.
      {"a key cut short in a JSON log line",
       result(R"({"level":"error","msg":"bad key: -----BEGIN PRIVATE KEY-----\n)"
              "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj"
              R"(\nMzEfPlantedTailEvu","ts":1})"),
       "PlantedTail",
       R"(<- {"level":"error","msg":"bad key: -----BEGIN PRIVATE KEY-----\n<redacted>","ts":1})"},
      {"an unclosed begin line in a message",
       Json{{"type", "text"},
            {"text",
             "The loader rejects\n-----BEGIN RSA PRIVATE KEY-----\nas a fixture. Fix "
             "tests/keys.rs"}},
       "", "-----BEGIN RSA PRIVATE KEY-----\nas a fixture. Fix tests/keys.rs"},
      // Commands read as the shell reads them: a separator inside quotes, an option quoted whole
      // with its value, a command continued over lines; a flag that takes no value takes none.
      {"curl with a ';' in a header",
       use("Bash",
           {{"command",
             R"(curl -s -H "Content-Type: application/json; charset=utf-8" -u admin:Kv9TrSemiPw https://x)"}}),
       "Kv9TrSemiPw",
       R"(-> Bash {"command":"curl -s -H \"Content-Type: application/json; charset=utf-8\" -u admin:<redacted> https://x"})"},
      {"mysql '-pS'", use("Bash", {{"command", "mysql -u root '-pH5#qKv9Tr' app_db"}}), "H5#qKv9Tr",
       R"(-> Bash {"command":"mysql -u root '-p<redacted>' app_db"})"},
      {"curl continued over lines",
       use("Bash", {{"command",
                     "curl -X POST \\\n  -H 'Accept: a;b' \\\n  -u admin:Kv9TrContPw https://x"}}),
       "Kv9TrContPw",
       R"(-> Bash {"command":"curl -X POST \\\n  -H 'Accept: a;b' \\\n  -u admin:<redacted> https://x"})"},
      {"psql --no-password",
       use("Bash", {{"command", "psql --no-password postgresql://app@db.internal:5432/app_test"}}),
       "",
       R"(-> Bash {"command":"psql --no-password postgresql://app@db.internal:5432/app_test"})"},
      {"a traced body over lines in a tool result",
       result("+ curl -X POST -d '{\n  \"name\": \"release\"\n}' -u admin:Kv9TrBodyPw https://x"),
       "Kv9TrBodyPw",
       "<- + curl -X POST -d '{\n  \"name\": \"release\"\n}' -u admin:<redacted> https://x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Json line = {{"type", c.block["type"] == "tool_use" ? "assistant" : "user"},
                       {"timestamp", "2025-03-04T09:06:00Z"},
                       {"message", {{"content", Json::array({c.block})}}}};
    auto r = render_full(write_transcript(dir, {dump_json(line)}), "-w-app", "s1");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->parts.size(), 1u);
    const std::string& md = r->parts[0];
    EXPECT_NE(md.find("\n" + c.want + "\n"), std::string::npos) << md;
    if (!c.secret.empty()) {
      EXPECT_EQ(md.find(c.secret), std::string::npos) << md;
    }
  }
}

}  // namespace
}  // namespace korvane::sessions
