#include "app/sessions/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "app/test_process.h"
#include "types/json.h"

namespace korvane::sessions {
namespace {

namespace fs = std::filesystem;
using app::testing::CommandTest;
using app::testing::korvane_bin;
using app::testing::run_process;

class SessionsCommand : public CommandTest {
 protected:
  app::testing::ProcessResult sessions(std::vector<std::string> args) {
    args.insert(args.begin(), "sessions");
    args.push_back("--data-dir");
    args.push_back(data_);
    return run_process(korvane_bin(), args,
                       {{"HOME", tmp_.path()},
                        {"CLAUDE_CONFIG_DIR", std::nullopt},
                        {"KORVANE_DATA_DIR", std::nullopt},
                        {"KORVANE_RETAIN_DAYS", std::nullopt},
                        {"ASAN_OPTIONS", "detect_leaks=0"}});
  }
};

TEST_F(SessionsCommand, ImportsIndexesAndStoresNoSecret) {
  std::string dir = tmp_ / ".claude/projects/-w-app";
  fs::create_directories(dir);
  std::ofstream(dir + "/s1.jsonl")
      << R"({"type":"user","cwd":"/w/app","message":{"content":"why is the frobnicator slow? my key is AKIAIOSFODNN7EXAMPLE"}})"
      << "\n"
      << R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"curl -H 'Authorization: Bearer abcdefghijklmnopqrstuvwxyz' x"}}]}})"
      << "\n";
  auto r = sessions({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('(')), "sessions: 1 seen, 1 imported ");
  EXPECT_NE(r.out.find("indexed: +"), std::string::npos) << r.out;

  auto again = sessions({});
  EXPECT_EQ(again.out, "sessions: 1 seen, 0 imported (0 parts, 0 KB)\n");
  EXPECT_EQ(sessions({"--quiet"}).out, "");

  auto found = exe({"search", "frobnicator"});
  EXPECT_NE(found.out.find("sessions"), std::string::npos) << found.out << found.err;
  for (auto& e : fs::recursive_directory_iterator(data_ + "/sessions")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos) << e.path();
    EXPECT_EQ(text.find("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << e.path();
  }
}

// A private key as `cat` prints it: its end line far below the first lines a tool result keeps.
std::string long_private_key() {
  std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (int i = 0; i < 25; ++i) {
    std::string line = "PlantedPemLine" + std::to_string(10 + i);
    key += line + std::string(70 - line.size(), 'Q') + "\n";
  }
  return key + "-----END OPENSSH PRIVATE KEY-----";
}

// Every shape of secret the redaction knows, each with the part that must never be stored.
struct Secret {
  std::string text;
  std::string kept_out;
  bool unclosed = false;  // a private key whose end line never comes: a later end line closes it
};

std::vector<Secret> planted_secrets() {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJwbGFudGVkMSJ9.c2lnbmF0dXJlcGxhbnRlZA";
  return {
      {"AWS_ACCESS_KEY_ID=AKIAPLANTED0000KEY1", "AKIAPLANTED0000KEY1"},
      {"DB_PASSWORD=plantedpass42", "plantedpass42"},
      {"https://alice:Pl4ntedUrlPass@git.example.com/r.git", "Pl4ntedUrlPass"},
      {"Authorization: Bearer plantedBearerCredential0001", "plantedBearerCredential0001"},
      {"sk-proj-PlantedProviderKey0000x", "PlantedProviderKey0000x"},
      {"id AKIAPLANTEDIDKEY0002 here", "AKIAPLANTEDIDKEY0002"},
      {"ghp_plantedGithubToken000000000001", "plantedGithubToken000000000001"},
      {"xoxb-1111111111-plantedSlack", "1111111111-plantedSlack"},
      {"AIzaSyPlantedGoogleKey00000000000000001", "PlantedGoogleKey00000000000000001"},
      {"npm_plantedNpmToken000000000000000000001", "plantedNpmToken000000000000000000001"},
      {"pypi-plantedPypiToken" + std::string(30, '0') + "1", "plantedPypiToken"},
      {"glpat-plantedGitlab00001", "plantedGitlab00001"},
      {"dop_v1_" + std::string(63, 'a') + "f", std::string(63, 'a') + "f"},
      {jwt, "c2lnbmF0dXJlcGxhbnRlZA"},
      {"-----BEGIN PRIVATE KEY-----\nMIIplantedPemBody0001\n-----END PRIVATE KEY-----",
       "MIIplantedPemBody0001"},
      {"temporary id ASIAPLANTEDTMPKEY003 here", "ASIAPLANTEDTMPKEY003"},
      {"git clone https://bob:Pl@nted@ss@host.example.com/r.git", "nted@ss"},
      {"https://bob:Pl4nted%2FSl4shPass@host.example.com:8443/x", "Sl4shPass"},
      {"curl 'https://h.example.com/login?password=Tr0ub4dor&3xyzPlanted&next=1'", "3xyzPlanted"},
      // Quoted, as commands and files write them (in a tool call's input, JSON-escaped).
      {R"(export DB_PASSWORD="Kv9PlantedQuotedPw1" && make migrate)", "Kv9PlantedQuotedPw1"},
      {R"(mysql -u root -p"Kv9PlantedMysqlPw2" shop)", "Kv9PlantedMysqlPw2"},
      {R"(mysqldump --password "Kv9PlantedDumpPw3" shop)", "Kv9PlantedDumpPw3"},
      {R"(curl -d '{"password":"Kv9PlantedCurlPw4"}' http://127.0.0.1:9/login)",
       "Kv9PlantedCurlPw4"},
      {R"(API_KEY="Kv9PlantedEnvKey5")", "Kv9PlantedEnvKey5"},
      {R"("token": "Kv9PlantedJsonTok6")", "Kv9PlantedJsonTok6"},
      {long_private_key(), "PlantedPemLine"},
      // URL passwords holding '?' or '#'.
      {"psql postgres://admin:Pl?nted7Pw@db/app", "nted7Pw"},
      {"mysql://root:Hx#Planted91@10.0.0.5:3306/prod", "Planted91"},
      // JSON held in a JSON string, its quotes escaped once and twice.
      {R"("SecretString": "{\"username\": \"app\", \"password\": \"Kv9PlantedEscPw7\"}")",
       "Kv9PlantedEscPw7"},
      {R"("log": "{\\\"api_key\\\": \\\"Kv9PlantedEscKey8\\\"}")", "Kv9PlantedEscKey8"},
      // Two options of one kind in one clause, and option values quoted with quotes escaped
      // twice (a JSON log in a JSON string).
      {"Try curl -u admin:Kv9PlantedCurlA https://a.example.com first, then curl -u "
       "bob:Kv9PlantedCurlB https://b.example.com",
       "Kv9PlantedCurl"},
      {"curl -s -u admin:Kv9PlantedCurlC https://x/a -o out.json -u bob:Kv9PlantedCurlD https://y",
       "Kv9PlantedCurl"},
      {"docker login -p Kv9PlantedDockA r1.example.com or docker login -p Kv9PlantedDockB "
       "r2.example.com",
       "Kv9PlantedDock"},
      {R"("log": "{\"cmd\": \"sshpass -p \\\"Kv9PlantedSshQ\\\" ssh h\"}")", "Kv9PlantedSshQ"},
      {R"("log": "{\"cmd\": \"curl -u \\\"admin:Kv9PlantedCurlQ\\\" http://h\"}")",
       "Kv9PlantedCurlQ"},
      // Commands read as the shell reads them: separators and line breaks inside quotes before
      // the option, options quoted whole with their values.
      {R"(curl -s -H "Content-Type: application/json; charset=utf-8" -u admin:Kv9PlantedSemiPw h)",
       "Kv9PlantedSemiPw"},
      {R"(mysql -h db -e "USE app; SELECT 1" -pKv9PlantedMyE)", "Kv9PlantedMyE"},
      {"+ curl -X POST -d '{\n  \"name\": \"release\"\n}' -u admin:Kv9PlantedBodyPw h",
       "Kv9PlantedBodyPw"},
      {"mysql -u root '-pKv9Planted#Q1' app_db", "Kv9Planted#Q1"},
      {"+ curl '-uadmin:Kv9Planted#Q2' https://h/", "Kv9Planted#Q2"},
      {"+ docker login -u ci '-pKv9Planted#Q3' reg", "Kv9Planted#Q3"},
      // Last: blocks that never close lose their bodies; what follows each stays. One in a JSON
      // log line, its last body line followed by the string's quote and other members.
      {R"({"level":"error","msg":"bad key: -----BEGIN PRIVATE KEY-----\n)"
       "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj"
       R"(\nMzEfPlantedTail02Evu","ts":1})",
       "PlantedTail02", true},
      {"-----BEGIN RSA PRIVATE "
       "KEY-----"
       "\nMIIEplantedOpenBlock01AAAAB3NzaC1yc2EAAAADAQABAAABAQC7VJTUt9Us8c\nAAAAB3NzaC1yc2EAAAADAQ"
       "\n",
       "plantedOpenBlock01", true},
  };
}

// The text of every file under `dir`, each checked to hold no part of a secret that must go.
std::vector<std::string> files_without(const std::string& dir, const std::vector<Secret>& secrets) {
  std::vector<std::string> texts;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    for (const Secret& s : secrets) {
      EXPECT_EQ(texts.back().find(s.kept_out), std::string::npos) << e.path() << ": " << s.text;
    }
  }
  return texts;
}

// Secrets planted in every field an import reads (the title, the working directory, the stamps,
// summaries, messages, tool names, inputs and results, thinking, subagent lines) are in no file
// the import writes, in no search result, and in no note of the SessionStart hook.
TEST_F(SessionsCommand, NoPlantedSecretIsStoredFoundOrShown) {
  const std::vector<Secret> secrets = planted_secrets();
  std::string all;
  for (const Secret& s : secrets) all += " " + s.text + " ;\n";
  // Two secrets without a capital T become the stamp (the text before the first "T").
  const std::string stamp = secrets[6].text + " " + secrets[5].text + "T09:05:00Z";
  const Json commit = {{"type", "tool_use"},
                       {"name", "Bash"},
                       {"input", {{"command", "git commit -m '" + secrets[1].text + "'"}}}};
  const Json edit = {{"type", "tool_use"},
                     {"name", "Edit"},
                     {"input", {{"file_path", "/w/app/" + secrets[6].text + ".rs"}}}};
  auto message = [](Json content) { return Json{{"content", std::move(content)}}; };
  const Json user_blocks = Json::array(
      {Json{{"type", "text"}, {"text", "and the second ask" + all}},
       Json{{"type", "tool_result"}, {"content", long_private_key() + "\n"}},
       Json{{"type", "tool_result"},
            {"content", Json::array({Json{{"type", "text"}, {"text", long_private_key()}}})}},
       Json{{"type", "tool_result"}, {"content", all}},
       Json{{"type", "tool_result"},
            {"content", Json::array({Json{{"type", "text"}, {"text", all}}})}}});
  Json assistant_blocks = Json::array(
      {Json{{"type", "thinking"}, {"thinking", all}},
       Json{{"type", "thinking"}, {"thinking", long_private_key()}},
       Json{{"type", "text"}, {"text", "done" + all}},
       Json{{"type", "tool_use"}, {"name", secrets[6].text}, {"input", Json{{"x", all}}}}, commit,
       edit});
  // Each secret alone as a command: within the part of a tool call's input that is kept.
  for (const Secret& s : secrets) {
    assistant_blocks.push_back(
        Json{{"type", "tool_use"}, {"name", "Bash"}, {"input", Json{{"command", s.text}}}});
  }
  const Json lines[] = {
      Json{{"type", "ai-title"}, {"aiTitle", "deploy export" + all}},
      Json{{"type", "summary"}, {"summary", all}},
      Json{{"type", "user"},
           {"cwd", "/w/app" + all},
           {"timestamp", stamp},
           {"message", message("why is the frobnicator slow?" + all + "and the quuxinator?")}},
      Json{{"type", "user"}, {"timestamp", stamp}, {"message", message(user_blocks)}},
      Json{{"type", "assistant"}, {"timestamp", stamp}, {"message", message(assistant_blocks)}},
      Json{{"type", "assistant"},
           {"isSidechain", true},
           {"message", message(Json::array({Json{{"type", "text"}, {"text", all}}}))}},
  };
  std::string project = tmp_ / ".claude/projects/-w-app";
  fs::create_directories(project);
  std::string transcript;
  for (const Json& line : lines) transcript += dump_json(line) + "\n";
  for (const char* stem : {"s1", "s2"})
    std::ofstream(project + "/" + stem + ".jsonl") << transcript;

  auto r = sessions({});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.substr(0, r.out.find('(')), "sessions: 2 seen, 2 imported ");
  // Two sessions, two cards, the state and the marker.
  EXPECT_GE(files_without(data_ + "/sessions", secrets).size(), 4u);
  EXPECT_NE(korvane({"search", "frobnicator"}).out.find("sessions"), std::string::npos);
  EXPECT_NE(korvane({"search", "quuxinator"}).out.find("sessions"), std::string::npos);
  for (const Secret& s : secrets) {
    SCOPED_TRACE(s.text);
    EXPECT_EQ(korvane({"search", s.kept_out}).out, "") << "found by search";
  }
  // The SessionStart hook: the previous session's title, and after a compaction the files and
  // commits.
  const std::string hook_inputs[] = {
      dump_json(Json{{"session_id", "s2"}, {"cwd", "/w/app"}, {"source", "startup"}}),
      dump_json(Json{{"session_id", "s1"},
                     {"cwd", "/w/app"},
                     {"source", "compact"},
                     {"transcript_path", project + "/s1.jsonl"}}),
  };
  for (const std::string& in : hook_inputs) {
    SCOPED_TRACE(in);
    auto h = run_process(korvane_bin(), {"hook", "session-start", "--claude-dir", tmp_ / ".claude"},
                         {{"ASAN_OPTIONS", "detect_leaks=0"}}, "", in);
    ASSERT_EQ(h.status, 0) << h.err;
    EXPECT_NE(h.out, "");
    for (const Secret& s : secrets) {
      EXPECT_EQ(h.out.find(s.kept_out), std::string::npos) << h.out;
    }
  }
}

// The same secrets in the long output of `korvane run`: in the first lines, in error lines of the
// middle and in the last lines. None is in the log, in the digest or found once the logs are
// indexed.
TEST_F(SessionsCommand, NoPlantedSecretInARunLogOrDigest) {
  const std::vector<Secret> secrets = planted_secrets();
  std::string out;
  // The blocks that never close only at the very end: before, the next end line closes them.
  auto plant = [&](const std::string& lead, bool last) {
    for (const Secret& s : secrets) {
      if (last || !s.unclosed) out += lead + s.text + "\n";
    }
  };
  plant("", false);
  for (int i = 0; i < 80; ++i) out += "step " + std::to_string(i) + " ok\n";
  plant("error: ", false);
  for (int i = 0; i < 80; ++i) out += "step " + std::to_string(i) + " ok\n";
  plant("", true);
  out += "step 80 ok\n";
  const std::string file = tmp_ / "out.txt";
  std::ofstream(file) << out;
  auto r = run_process(korvane_bin(), {"run", "--data-dir", data_, "--", "cat", file},
                       {{"ASAN_OPTIONS", "detect_leaks=0"}});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.rfind("[korvane run] exit 0", 0), 0u) << r.out;
  for (const Secret& s : secrets) {
    EXPECT_EQ(r.out.find(s.kept_out), std::string::npos) << "in the digest: " << s.text;
  }
  std::vector<std::string> logs = files_without(data_ + "/runs", secrets);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("step 79 ok"), std::string::npos);
  EXPECT_NE(logs[0].find("step 80 ok"), std::string::npos);
  EXPECT_NE(r.out.find("step 80 ok"), std::string::npos) << r.out;
  ASSERT_EQ(exe({"index", data_ + "/runs"}).status, 0);
  EXPECT_NE(korvane({"search", "step 80 ok"}).out, "");
  for (const Secret& s : secrets) {
    SCOPED_TRACE(s.text);
    EXPECT_EQ(korvane({"search", s.kept_out}).out, "") << "found by search";
  }
}

// The password shapes as a run's log and a session file store them, each line of the output
// and each command of a transcript (as the command of a Bash call and in a message) alike, and
// none found by search once both are indexed; the near misses stay as they were.
TEST_F(SessionsCommand, PasswordWordsAndLoginOptionsAsStored) {
  struct Case {
    std::string_view name;
    std::string line;
    std::string stored;
  };
  const Case cases[] = {
      {"shlex apostrophe", R"(mysql -u root -p'It'"'"'sMyS3cretTail' shop)",
       "mysql -u root -p<redacted> shop"},
      {"quoted user", R"(curl -u "bob":'S3cretPw99' https://x)",
       R"(curl -u "bob":<redacted> https://x)"},
      {"bare and quoted", R"(mysql -pAb"Tail Of"Pass99 shop)", "mysql -p<redacted> shop"},
      {"--password=", R"(app --password='a'"'"'bS3cret9' -v)", "app --password=<redacted> -v"},
      {"sshpass", R"(sshpass -p 'ab'"cd"Tail99x ssh -p 22 h)", "sshpass -p <redacted> ssh -p 22 h"},
      {"docker login", R"(docker login -p 'a'"'"'bS3cret9' reg.io)",
       "docker login -p <redacted> reg.io"},
      {"--context", "docker --context prod login -u ci -p Kx9LoginPw reg.io",
       "docker --context prod login -u ci -p <redacted> reg.io"},
      {"podman --remote", "podman --remote login -p Kx9LoginPw quay.io",
       "podman --remote login -p <redacted> quay.io"},
      {"-H", "docker -H tcp://10.0.0.5:2375 login -p Kx9LoginPw reg.io",
       "docker -H tcp://10.0.0.5:2375 login -p <redacted> reg.io"},
      {"--config", "docker --config /home/ci/.docker-ci login -p Kx9LoginPw reg.io",
       "docker --config /home/ci/.docker-ci login -p <redacted> reg.io"},
      {"-D", "docker -D login -p Kx9LoginPw reg.io", "docker -D login -p <redacted> reg.io"},
      {"docker run", "docker run -p 8080:80 -u 1000 img", "docker run -p 8080:80 -u 1000 img"},
      {"another subcommand", "docker --context prod ps", "docker --context prod ps"},
      {"ssh -p", "ssh -p 22 'deploy'@host", "ssh -p 22 'deploy'@host"},
      {"sort -u", "sort -u 'a'\"b\" list", "sort -u 'a'\"b\" list"},
      {"mysql prompts", "mysql -u root -p shop", "mysql -u root -p shop"},
      {"password stdin", "docker --context prod login -u ci --password-stdin reg.io",
       "docker --context prod login -u ci --password-stdin reg.io"},
  };
  // `korvane run` of a file of 70 ordinary lines, then the lines.
  std::string out;
  for (int i = 0; i < 70; ++i) out += "step " + std::to_string(i) + " ok\n";
  for (const Case& c : cases) out += c.line + "\n";
  const std::string file = tmp_ / "out.txt";
  std::ofstream(file) << out;
  auto r = run_process(korvane_bin(), {"run", "--data-dir", data_, "--", "cat", file},
                       {{"ASAN_OPTIONS", "detect_leaks=0"}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string log;
  for (auto& e : fs::recursive_directory_iterator(data_ + "/runs")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The same lines in a transcript.
  Json calls = Json::array();
  std::string said = "I ran:";
  for (const Case& c : cases) {
    calls.push_back(Json{{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", c.line}}}});
    said += "\n" + c.line;
  }
  const std::string project = tmp_ / ".claude/projects/-w-app";
  fs::create_directories(project);
  std::ofstream(project + "/s1.jsonl")
      << dump_json(Json{{"type", "user"}, {"cwd", "/w/app"}, {"message", {{"content", said}}}})
      << "\n"
      << dump_json(Json{{"type", "assistant"}, {"message", {{"content", calls}}}}) << "\n";
  auto imported = sessions({});
  ASSERT_EQ(imported.status, 0) << imported.err;
  std::string md;
  for (auto& e : fs::recursive_directory_iterator(data_ + "/sessions")) {
    if (e.path().extension() != ".md") continue;
    std::ifstream in(e.path(), std::ios::binary);
    md += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_EQ(exe({"index", data_ + "/runs"}).status, 0);
  EXPECT_NE(korvane({"search", "step 69 ok"}).out, "");
  for (std::string_view secret : {"MyS3cretTail", "S3cretPw99", "Pass99", "bS3cret9", "Tail99x",
                                  "Kx9LoginPw"}) {
    EXPECT_EQ(korvane({"search", std::string(secret)}).out, "") << secret << " found by search";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(log.find("\n" + c.stored + "\n"), std::string::npos) << log;
    EXPECT_NE(md.find("\n" + c.stored + "\n"), std::string::npos) << md;
    // In the Bash call, its quotes escaped as JSON escapes them.
    const std::string escaped = dump_json(Json(c.stored));
    EXPECT_NE(md.find(escaped.substr(1, escaped.size() - 2)), std::string::npos) << md;
  }
}

// A transcript of one ask naming `word`.
void write_transcript(const std::string& path, const std::string& word) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << R"({"type":"user","cwd":"/w/app","message":{"content":"where is )" << word
                      << R"( defined?"}})"
                      << "\n";
}

// A run that rendered transcripts and stopped before its index took effect leaves them counted
// as imported in the import state; the next plain run indexes them all the same, whether the
// folder was registered before or not, and the run after it finds nothing left to index.
TEST_F(SessionsCommand, NextRunIndexesWhatAStoppedRunRendered) {
  enum class Stop { kNoIndex, kIndexFails, kKilledAtTheLock };
  struct Case {
    const char* name;
    bool registered;  // an earlier run indexed another transcript
    Stop stop;
  };
  const Case cases[] = {
      {"--no-index, first import", false, Stop::kNoIndex},
      {"--no-index, later import", true, Stop::kNoIndex},
      {"index failed", true, Stop::kIndexFails},
      {"killed as the first index takes the lock", false, Stop::kKilledAtTheLock},
      {"killed as the re-index takes the lock", true, Stop::kKilledAtTheLock},
  };
  const bool have_strace = ::access("/usr/bin/strace", X_OK) == 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stop == Stop::kKilledAtTheLock && !have_strace) GTEST_SKIP() << "strace is not installed";
    const std::string root = tmp_.sub("case" + std::to_string(n++));
    data_ = root + "/data";
    const std::string claude = root + "/claude";
    const std::string word = "quuxwidget" + std::to_string(n);
    if (c.registered) {
      write_transcript(claude + "/projects/-w-app/s0.jsonl", "earlierword");
      ASSERT_EQ(sessions({"--claude-dir", claude}).status, 0);
    }
    write_transcript(claude + "/projects/-w-app/s1.jsonl", word);
    write_transcript(claude + "/projects/-w-web/s2.jsonl", word + "x");

    switch (c.stop) {
      case Stop::kNoIndex: {
        auto r = sessions({"--claude-dir", claude, "--no-index"});
        ASSERT_EQ(r.status, 0) << r.err;
        break;
      }
      case Stop::kIndexFails: {
        // The extraction cache cannot be opened: the index fails after the import.
        fs::rename(data_ + "/cas", data_ + "/cas.aside");
        std::ofstream(data_ + "/cas") << "not a folder";
        auto r = sessions({"--claude-dir", claude});
        ASSERT_EQ(r.status, 1) << r.out;
        fs::remove(data_ + "/cas");
        fs::rename(data_ + "/cas.aside", data_ + "/cas");
        break;
      }
      case Stop::kKilledAtTheLock: {
        // SIGKILL at the link(2) that would take repos/sessions.lock: the first step of the index.
        auto r =
            run_process("/usr/bin/strace",
                        {"-f", "-qq", "-o", "/dev/null", "-P", data_ + "/repos/sessions.lock", "-e",
                         "trace=link,linkat", "-e", "inject=link,linkat:signal=KILL", korvane_bin(),
                         "sessions", "--claude-dir", claude, "--data-dir", data_},
                        {{"KORVANE_DATA_DIR", std::nullopt},
                         {"KORVANE_RETAIN_DAYS", std::nullopt},
                         {"ASAN_OPTIONS", "detect_leaks=0"}});
        ASSERT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
        ASSERT_TRUE(fs::exists(data_ + "/sessions/-w-web/s2.md"));
        break;
      }
    }
    EXPECT_EQ(korvane({"search", word}).out, "") << "indexed before the next run";

    auto next = sessions({"--claude-dir", claude});
    ASSERT_EQ(next.status, 0) << next.err;
    const std::string seen = c.registered ? "3" : "2";
    EXPECT_EQ(next.out.substr(0, next.out.find('\n') + 1),
              "sessions: " + seen + " seen, 0 imported (0 parts, 0 KB)\n");
    // Each transcript gives its Markdown and its card.
    EXPECT_NE(next.out.find("\nindexed: +4 -0 ="), std::string::npos) << next.out;
    EXPECT_NE(korvane({"search", word}).out.find("-w-app/s1.md"), std::string::npos);
    EXPECT_NE(korvane({"search", word + "x"}).out.find("-w-web/s2.md"), std::string::npos);

    EXPECT_EQ(sessions({"--claude-dir", claude}).out,
              "sessions: " + seen + " seen, 0 imported (0 parts, 0 KB)\n");
  }
}

TEST_F(SessionsCommand, NoClaudeDirectory) {
  auto r = run_process(korvane_bin(), {"sessions", "--data-dir", data_},
                       {{"HOME", std::nullopt},
                        {"USERPROFILE", std::nullopt},
                        {"CLAUDE_CONFIG_DIR", std::nullopt},
                        {"ASAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: cannot locate the Claude config dir; pass --claude-dir\n");
}

TEST_F(SessionsCommand, RunAndUsageThroughTheBinary) {
  auto r =
      run_process(korvane_bin(), {"run", "--data-dir", data_, "--", "sh", "-c", "echo hi; exit 3"},
                  {{"SHELL", "/usr/bin/fish"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "hi\n[korvane run] exit 3\n");
  r = run_process(korvane_bin(), {"run", "--data-dir", data_, "--", "kill -9 $$"},
                  {{"ASAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_EQ(r.status, 1);
  r = exe({"usage", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 22), R"({"days":7,"repos":[],")");
}

}  // namespace
}  // namespace korvane::sessions
