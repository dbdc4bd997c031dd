#include "app/sessions/runs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/sessions/redact.h"
#include "app/sessions/run_signals.h"
#include "app/test_process.h"
#include "core/temp_dir.h"

namespace korvane::runs {
namespace {

namespace fs = std::filesystem;

std::string sessions_redacted(const std::string& s) { return sessions::redact(s).str(); }

struct Env {
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// `s` with the run's duration ("exit 0, 3 s," in the digest, "exit 0  3 s" in the log) written
// as 0 s: a loaded machine may take a second or more for the commands of these tests.
std::string zero_seconds(const std::string& s) {
  static const std::regex duration(R"((exit \d+,? +)\d+ s)");
  return std::regex_replace(s, duration, "$010 s", std::regex_constants::format_first_only);
}

// Runs through `run` with its output captured in a temporary file.
struct Captured {
  int code = 0;
  std::string out;
};
Captured capture(const std::string& data, const std::string& cwd, const std::string& cmd) {
  std::FILE* f = std::tmpfile();
  auto r = run(data, cwd, cmd, f);
  Captured c;
  if (!r.ok()) {
    ADD_FAILURE() << r.error().to_string();
    std::fclose(f);
    return c;
  }
  c.code = *r;
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) c.out.append(buf, n);
  std::fclose(f);
  return c;
}

std::vector<fs::path> logs(const std::string& data) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(data + "/runs", ec)) {
    if (e.path().extension() == ".log") out.push_back(e.path());
  }
  return out;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ShellJoin, Words) {
  EXPECT_EQ(shell_join({}), "");
  EXPECT_EQ(shell_join({"make test | tail"}), "make test | tail");
  EXPECT_EQ(shell_join({"npm", "run", "build:prod"}), "npm run build:prod");
  EXPECT_EQ(shell_join({"echo", "it's", ""}), "echo 'it'\\''s' ''");
  EXPECT_EQ(shell_join({"a b", "$HOME"}), "'a b' '$HOME'");
}

TEST(CapLineAndSlug, Cases) {
  EXPECT_EQ(cap_line(std::string(240, 'x')), std::string(240, 'x'));
  EXPECT_EQ(cap_line(std::string(241, 'x')), std::string(240, 'x') + "\xE2\x80\xA6");
  std::string accents;
  for (int i = 0; i < 241; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(cap_line(accents), accents.substr(0, 480) + "\xE2\x80\xA6");
  EXPECT_EQ(slug("cargo test --release -p core extra"), "cargo_test_--release_-p");
  EXPECT_EQ(slug("  Make  ALL "), "make_all");
  EXPECT_EQ(slug("caf\xC3\xA9 /x"), "caf-_-x");
  EXPECT_EQ(slug(""), "run");
  EXPECT_EQ(slug(std::string(60, 'a')).size(), 48u);
}

TEST(RetainDays, Parsing) {
  struct Case {
    const char* value;
    uint64_t want;
  };
  const Case cases[] = {{nullptr, 30},
                        {"", 30},
                        {" 7 ", 7},
                        {"+5", 5},
                        {"+", 30},
                        {"0", 0},
                        {"x1", 30},
                        {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", 30},
                        {"-1", 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    Env env("KORVANE_RETAIN_DAYS", c.value);
    EXPECT_EQ(retain_days(), c.want);
  }
}

TEST(ChooseShell, OnlyPosixShells) {
  struct Case {
    const char* value;
    const char* want;
  };
  const Case cases[] = {{"/bin/bash", "/bin/bash"}, {"/usr/bin/zsh", "/usr/bin/zsh"},
                        {"/usr/bin/fish", "bash"},  {"", "bash"},
                        {nullptr, "bash"},          {"/bin/dash", "/bin/dash"}};
  for (const Case& c : cases) {
    Env env("SHELL", c.value);
    EXPECT_EQ(choose_shell(), c.want);
  }
}

TEST(Run, ShortOutputEdges) {
  TempDir data, cwd;
  Env shell("SHELL", "/bin/sh");
  // Exactly 60 lines and 6,144 bytes: printed whole.
  // 59 lines of 102 bytes and a last line of 126 bytes without a line feed.
  std::string cmd =
      "i=0; while [ $i -lt 59 ]; do printf '%0101d\\n' 0; i=$((i+1)); done; printf '%0126d' 0";
  Captured c = capture(data.path(), cwd.path(), cmd);
  EXPECT_EQ(c.code, 0);
  EXPECT_EQ(c.out.size(), 6144u);
  EXPECT_TRUE(logs(data.path()).empty());

  // One more byte: a log and a digest.
  cmd = "i=0; while [ $i -lt 59 ]; do printf '%0101d\\n' 0; i=$((i+1)); done; printf '%0127d' 0";
  c = capture(data.path(), cwd.path(), cmd);
  EXPECT_EQ(logs(data.path()).size(), 1u);
  EXPECT_EQ(zero_seconds(c.out).substr(0, 37), "[korvane run] exit 0, 0 s, 60 lines, ");

  // Short output with a failing status: the exit line follows the output directly.
  c = capture(data.path(), cwd.path(), "printf 'no newline'; exit 3");
  EXPECT_EQ(c.code, 3);
  EXPECT_EQ(c.out, "no newline[korvane run] exit 3\n");
  c = capture(data.path(), cwd.path(), "kill -9 $$");
  EXPECT_EQ(c.code, -1);
  EXPECT_EQ(c.out, "[korvane run] exit -1\n");
  // Standard error is merged.
  c = capture(data.path(), cwd.path(), "echo out; echo err >&2");
  EXPECT_EQ(c.out, "out\nerr\n");
}

// The line of `text` numbered `number` (1-based), without its line feed.
std::string line_of(const std::string& text, uint64_t number) {
  size_t pos = 0;
  for (uint64_t i = 1; i < number; ++i) {
    pos = text.find('\n', pos);
    if (pos == std::string::npos) return "<no line " + std::to_string(number) + ">";
    ++pos;
  }
  return text.substr(pos, text.find('\n', pos) - pos);
}

// Every number the digest prints names the log line that holds the text it shows: the
// error-like lines ("N: text") and the heading of the last lines ("(from N)"). Returns how many
// numbers were checked.
int expect_digest_numbers_match_log(const std::string& digest, const std::string& log) {
  static const std::regex numbered(R"(^(\d+): (.*)$)");
  static const std::regex heading(R"(^--- last \d+ lines \(from (\d+)\)$)");
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < digest.size();) {
    size_t nl = digest.find('\n', pos);
    lines.push_back(digest.substr(pos, nl - pos));
    pos = nl == std::string::npos ? digest.size() : nl + 1;
  }
  int checked = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_match(lines[i], m, numbered)) {
      EXPECT_EQ(cap_line(line_of(log, std::stoull(m[1]))), m[2].str()) << lines[i];
      ++checked;
    } else if (std::regex_match(lines[i], m, heading) && i + 1 < lines.size()) {
      EXPECT_EQ(cap_line(line_of(log, std::stoull(m[1]))), lines[i + 1]) << lines[i];
      ++checked;
    }
  }
  return checked;
}

// The pointer of a digest's summary line: "runs:REPO/FILE".
std::string pointer_of(const std::string& digest) {
  static const std::regex summary(R"(-> (runs:\S+) \(read_span for the rest\))");
  std::smatch m;
  return std::regex_search(digest, m, summary) ? m[1].str() : "";
}

TEST(Run, DigestOfLongOutput) {
  TempDir data, cwd;
  Env shell("SHELL", nullptr);
  // 100 lines; lines 40 and 50 hold keywords, and a secret sits in line 20.
  std::string cmd =
      "i=1; while [ $i -le 100 ]; do "
      "if [ $i -eq 40 ]; then echo \"line $i: Error: boom\"; "
      "elif [ $i -eq 50 ]; then echo \"line $i warning: careful\"; "
      "elif [ $i -eq 20 ]; then echo \"export API_KEY=abcd1234efgh5678\"; "
      "else echo \"line $i\"; fi; i=$((i+1)); done";
  Captured c = capture(data.path(), cwd.path(), cmd);
  auto found = logs(data.path());
  ASSERT_EQ(found.size(), 1u);
  std::string name = found[0].filename().string();
  EXPECT_EQ(found[0].parent_path().filename(), "_");
  // The log starts with two header lines: output line N is log line N + 2.
  std::string expect = "[korvane run] exit 0, 0 s, 100 lines, 0 KB -> runs:_/" + name +
                       " (read_span for the rest)\n";
  for (int i = 1; i <= 12; ++i) expect += "line " + std::to_string(i) + "\n";
  expect += "\xE2\x80\xA6 27 lines\n42: line 40: Error: boom\n\xE2\x80\xA6 9 lines\n";
  expect += "52: line 50 warning: careful\n\xE2\x80\xA6 25 lines\n";
  expect += "--- last 25 lines (from 78)\n";
  for (int i = 76; i <= 100; ++i) expect += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(zero_seconds(c.out), expect);
  std::string log = zero_seconds(read(found[0]));
  EXPECT_EQ(
      log.substr(0, log.find('\n', log.find('\n') + 1) + 1),
      "# " + std::string(sessions_redacted(cmd)) + "\n# cwd " + cwd.path() + "  exit 0  0 s\n");
  EXPECT_NE(log.find("export API_KEY=<redacted>\n"), std::string::npos);
  EXPECT_EQ(log.find("abcd1234efgh5678"), std::string::npos);
  EXPECT_EQ(expect_digest_numbers_match_log(c.out, log), 3);

  // The same command again within the second gets its own log.
  capture(data.path(), cwd.path(), cmd);
  EXPECT_EQ(logs(data.path()).size(), 2u);
}

// A password on the command line reaches neither the log's header nor its file name: both are
// made from the redacted command; nor the log's body, where bash -x traces the command. What a
// flag that takes no value is followed by stays. The stand-ins on PATH keep the commands on this
// machine.
TEST(Run, PasswordsInTheCommandStayOutOfTheLogAndItsName) {
  TempDir stubs;
  for (const char* tool : {"curl", "docker", "sshpass", "mysql", "psql"}) {
    std::string path = stubs / tool;
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  const char* old_path = std::getenv("PATH");
  Env path("PATH", (stubs.path() + ":" + (old_path ? old_path : "/usr/bin:/bin")).c_str());
  Env shell("SHELL", nullptr);
  const std::string secret = "S3cretPassw0rd";
  const std::string rest = "; seq 1 3000; echo redis://:" + secret + "@cache:6379";
  const std::string rest_redacted = "; seq 1 3000; echo redis://:<redacted>@cache:6379";
  struct Case {
    std::string_view name;
    std::string command;
    std::string header;  // the command as the log's first line holds it
    std::string slug;
    std::string kept = "";  // text that stays, in the header and in the traced output
  };
  // Words with a shell-special character, quoted whole by the command line's join as bash -x
  // quotes them.
  const std::string special = "S3cr#t!" + secret;
  // An argument that holds line breaks: bash -x prints it quoted over lines.
  const std::string printed_body =
      R"x(set -x; curl -X POST -d "$(printf '{\n  \"name\": \"release\"\n}')")x";
  const Case cases[] = {
      {"curl -u", "curl -u admin:" + secret + " http://127.0.0.1:9" + rest,
       "curl -u admin:<redacted> http://127.0.0.1:9" + rest_redacted,
       "curl_-u_admin--redacted-_http---127.0.0.1-9-"},
      {"curl --user=", "curl --user=admin:" + secret + " http://127.0.0.1:9" + rest,
       "curl --user=admin:<redacted> http://127.0.0.1:9" + rest_redacted,
       "curl_--user-admin--redacted-_http---127.0.0.1-9-"},
      {"docker login", "docker login -p" + secret + " 127.0.0.1:5000" + rest,
       "docker login -p<redacted> 127.0.0.1:5000" + rest_redacted,
       "docker_login_-p-redacted-_127.0.0.1-5000-"},
      {"sshpass", "sshpass -p " + secret + " ssh -p 22 bob@127.0.0.1" + rest,
       "sshpass -p <redacted> ssh -p 22 bob@127.0.0.1" + rest_redacted,
       "sshpass_-p_-redacted-_ssh"},
      {"curl -u twice",
       "curl -s -u admin:" + secret + " http://127.0.0.1:9/a -o /dev/null -u bob:" + secret +
           " http://127.0.0.1:9/b" + rest,
       "curl -s -u admin:<redacted> http://127.0.0.1:9/a -o /dev/null -u bob:<redacted> "
       "http://127.0.0.1:9/b" +
           rest_redacted,
       "curl_-s_-u_admin--redacted-"},
      {"two docker logins",
       "docker login -p " + secret + " 127.0.0.1:5000 or docker login -p " + secret +
           " 127.0.0.1:5001" + rest,
       "docker login -p <redacted> 127.0.0.1:5000 or docker login -p <redacted> 127.0.0.1:5001" +
           rest_redacted,
       "docker_login_-p_-redacted-"},
      {"URL password with ? and #", "echo postgres://admin:Pa?x#" + secret + "@db/app" + rest,
       "echo postgres://admin:<redacted>@db/app" + rest_redacted,
       "echo_postgres---admin--redacted--db-app-_seq_1"},
      // Words quoted whole, and commands traced by bash -x (the trace in the output) whose
      // separators and line breaks inside quotes come before the password.
      {"mysql '-pS'", shell_join({"mysql", "-u", "root", "-p" + special, "app_db"}) + rest,
       "mysql -u root '-p<redacted>' app_db" + rest_redacted, "mysql_-u_root_--p-redacted--"},
      {"curl '-uUSER:S'", shell_join({"curl", "-uadmin:" + special, "http://127.0.0.1:9"}) + rest,
       "curl '-uadmin:<redacted>' http://127.0.0.1:9" + rest_redacted,
       "curl_--uadmin--redacted--_http---127.0.0.1-9-_se"},
      {"docker login '-pS'",
       shell_join({"docker", "login", "-u", "ci", "-p" + special, "127.0.0.1:5000"}) + rest,
       "docker login -u ci '-p<redacted>' 127.0.0.1:5000" + rest_redacted, "docker_login_-u_ci"},
      {"a traced curl, ';' in a header",
       "set -x; curl -H 'X: a; b' -u admin:" + secret + " http://127.0.0.1:9" + rest,
       "set -x; curl -H 'X: a; b' -u admin:<redacted> http://127.0.0.1:9" + rest_redacted,
       "set_-x-_curl_-h"},
      {"a traced curl, a body over lines",
       printed_body + " -u admin:" + secret + " http://127.0.0.1:9" + rest,
       printed_body + " -u admin:<redacted> http://127.0.0.1:9" + rest_redacted, "set_-x-_curl_-x"},
      {"a traced psql --no-password",
       "set -x; psql --no-password postgresql://app@127.0.0.1:9/app_test -c 'select 1'" + rest,
       "set -x; psql --no-password postgresql://app@127.0.0.1:9/app_test -c 'select 1'" +
           rest_redacted,
       "set_-x-_psql_--no-password", "--no-password postgresql://app@127.0.0.1:9/app_test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data, cwd;
    Captured out = capture(data.path(), cwd.path(), c.command);
    EXPECT_EQ(out.code, 0);
    auto found = logs(data.path());
    ASSERT_EQ(found.size(), 1u);
    std::string name = found[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{8}-\d{6}-)" + c.slug + R"(\.log)")))
        << name;
    std::string log = read(found[0]);
    EXPECT_EQ(log.substr(0, log.find('\n')), "# " + c.header);
    EXPECT_NE(out.out.find("runs:_/" + name), std::string::npos) << out.out;
    EXPECT_EQ(out.out.find(secret), std::string::npos) << out.out;
    if (!c.kept.empty()) {
      const size_t first = log.find(c.kept);
      EXPECT_LT(first, log.find('\n')) << log;
      EXPECT_NE(log.find(c.kept, first + 1), std::string::npos) << log;
    }
    // Nothing under the data folder holds the password: no name, no content.
    for (const auto& e : fs::recursive_directory_iterator(data.path())) {
      EXPECT_EQ(e.path().string().find(secret), std::string::npos) << e.path();
      if (e.is_regular_file()) {
        EXPECT_EQ(read(e.path()).find(secret), std::string::npos) << e.path();
      }
    }
  }
}

// The digest's numbers are the stored log's line numbers, also where redaction changes the
// number of lines (a PEM block becomes three lines) and where the log keeps only the head and
// the tail of the output.
TEST(Run, DigestLineNumbersAreTheLogs) {
  struct Case {
    std::string_view name;
    std::string command;
    int numbers;  // how many numbers the digest prints
  };
  const std::string pem =
      "printf -- '-----BEGIN PRIVATE KEY-----\\nA\\nB\\nC\\nD\\n-----END PRIVATE KEY-----\\n'; ";
  const Case cases[] = {
      {"error lines between head and tail",
       "i=1; while [ $i -le 300 ]; do if [ $((i % 50)) -eq 0 ]; then echo \"src/x.c:$i: error: "
       "bad\"; else echo \"step $i\"; fi; i=$((i+1)); done",
       6},
      {"a redacted PEM block before the error lines",
       "i=1; while [ $i -le 20 ]; do echo \"step $i\"; i=$((i+1)); done; " + pem +
           "i=1; while [ $i -le 60 ]; do echo \"test $i FAILED\"; i=$((i+1)); done",
       26},
      {"a command of two lines",
       "i=1; while [ $i -le 100 ]; do echo \"step $i\"; i=$((i+1)); done\necho 'error: late'; "
       "echo 'FAILED: x'; i=1; while [ $i -le 30 ]; do echo \"tail $i\"; i=$((i+1)); done",
       3},
      {"output cut to its head and tail",
       "i=1; while [ $i -le 120000 ]; do if [ $((i % 20000)) -eq 0 ]; then echo \"ERROR: at $i\"; "
       "else printf 'line %08d %s\\n' $i xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
       "xxxxxxxxxx; fi; i=$((i+1)); done; echo 'ERROR: the last line'",
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data, cwd;
    Captured out = capture(data.path(), cwd.path(), c.command);
    auto found = logs(data.path());
    ASSERT_EQ(found.size(), 1u);
    std::string log = read(found[0]);
    EXPECT_EQ(expect_digest_numbers_match_log(out.out, log), c.numbers) << out.out;
  }
}

TEST(Run, LongOutputKeepsItsHeadAndTail) {
  TempDir data, cwd;
  // About 12 MiB of output with a PEM-shaped block and assignments throughout, and the line
  // that matters at the very end.
  std::string file = cwd / "out.txt";
  {
    std::ofstream f(file, std::ios::binary);
    f << "first line\n";
    for (int i = 0; i < 2200; ++i) {
      f << std::string(4000, 'x') << "\nDB_PASSWORD=Sup3rS3cretValue99\n"
        << "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"
        << "-----END PRIVATE KEY-----\n";
    }
    f << "ERROR: the final line\n";
  }
  Captured c = capture(data.path(), cwd.path(), "cat " + file);
  auto found = logs(data.path());
  ASSERT_EQ(found.size(), 1u);
  std::string log = read(found[0]);
  EXPECT_EQ(log.find("Sup3rS3cretValue99"), std::string::npos);
  EXPECT_EQ(log.find("MIIEvQIBADANBgkqhkiG9w0BAQEFAASC"), std::string::npos);
  EXPECT_EQ(line_of(log, 3), "first line");
  EXPECT_EQ(log.substr(log.size() - 22), "ERROR: the final line\n");
  static const std::regex marker(
      R"(\n# \[truncated: \d+ lines, \d+ KB of the output left out\]\n)");
  EXPECT_TRUE(std::regex_search(log, marker));
  EXPECT_LE(log.size(), kLogCap + 4096);
  EXPECT_GE(log.size(), kLogCap - 8192);
  EXPECT_EQ(c.out.find("Sup3rS3cretValue99"), std::string::npos);
  EXPECT_NE(c.out.find("ERROR: the final line\n"), std::string::npos);
  EXPECT_GE(expect_digest_numbers_match_log(c.out, log), 1);
}

// A 12 MB output's last line is found through the route the digest names: `korvane span` on the
// runs repository path, at once, with nothing indexed.
TEST(Run, TheDigestsRouteReachesTheLastLineOfALargeOutput) {
  TempDir data, cwd;
  std::string cmd =
      "i=1; while [ $i -le 150000 ]; do printf 'line %08d of a long build output "
      "..........................................\\n' $i; i=$((i+1)); done; "
      "echo 'ERROR: linking failed at the end'";
  Captured c = capture(data.path(), cwd.path(), cmd);
  static const std::regex size(R"( lines, (\d+) KB)");
  std::smatch kb;
  ASSERT_TRUE(std::regex_search(c.out, kb, size)) << c.out.substr(0, 300);
  EXPECT_GE(std::stoull(kb[1]), 11700u);  // 150,000 lines of 80 bytes
  std::string pointer = pointer_of(c.out);
  ASSERT_FALSE(pointer.empty()) << c.out;
  static const std::regex heading(R"(--- last 25 lines \(from (\d+)\))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(c.out, m, heading));
  const uint64_t last = std::stoull(m[1]) + 24;
  auto r = app::testing::run_in_process(
      {"span", pointer, std::to_string(last), "--data-dir", data.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ERROR: linking failed at the end\n");
  // Past the end, the answer says how long the log is.
  r = app::testing::run_in_process(
      {"span", pointer, std::to_string(last + 10), "--data-dir", data.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "(past the end: the file has " + std::to_string(last) + " lines)\n");
}

// With its log folder unwritable the command still runs, its output reaches the caller and its
// status passes through; the lost log is a warning.
TEST(Run, UnwritableLogFolder) {
  struct Case {
    std::string_view name;
    std::string command;
    int code;
    std::string_view shows;  // in standard output
    bool warns;
  };
  const Case cases[] = {
      {"short output", "echo hi; exit 3", 3, "hi\n[korvane run] exit 3\n", false},
      {"long output",
       "i=1; while [ $i -le 500 ]; do echo \"step $i\"; i=$((i+1)); done; echo 'FAILED: x'; "
       "exit 4",
       4, "FAILED: x\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data, cwd;
    std::ofstream(data / "runs") << "a file where the runs folder would be";
    ::testing::internal::CaptureStderr();
    Captured out = capture(data.path(), cwd.path(), c.command);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.code, c.code);
    EXPECT_NE(out.out.find(c.shows), std::string::npos) << out.out;
    EXPECT_EQ(err.find("run log not kept") != std::string::npos, c.warns) << err;
    if (c.warns) {
      EXPECT_NE(out.out.find(" KB (log not kept: creating " + data.path() + "/runs/_"),
                std::string::npos)
          << out.out;
      EXPECT_EQ(out.out.find("->"), std::string::npos);
    }
  }
}

// `korvane run` through the executable, with its standard output and error readable while it
// runs, so that a test can signal it mid-way.
struct RunningKorvane {
  pid_t pid = -1;
  int out = -1, err = -1;
};

RunningKorvane start_korvane(const std::vector<std::string>& args) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    if (kv.starts_with("SHELL=") || kv.starts_with("ASAN_OPTIONS=")) continue;
    env_store.emplace_back(kv);
  }
  env_store.push_back("SHELL=/bin/sh");
  env_store.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = {app::testing::korvane_bin()};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  RunningKorvane k;
  if (::posix_spawn(&k.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) k.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  k.out = out[0];
  k.err = err[0];
  return k;
}

std::string read_to_end(int fd) {
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return all;
}

// The one run log under data/runs/_/ once it holds `text`; empty when none does within a minute.
fs::path wait_for_log_holding(const std::string& data, std::string_view text) {
  for (int i = 0; i < 1200; ++i) {
    for (const fs::path& p : logs(data)) {
      if (read(p).find(text) != std::string::npos) return p;
    }
    ::usleep(50 * 1000);
  }
  return {};
}

// Kills what is left of the command's process group (its number was written to `pgid_file`)
// and says whether anything was left.
bool group_was_left(const std::string& pgid_file) {
  std::string text = read(pgid_file);
  if (text.empty()) return false;
  pid_t pg = static_cast<pid_t>(std::stol(text));
  // The members die as the signal reaches them: give them a moment before judging.
  for (int i = 0; i < 100; ++i) {
    if (::kill(-pg, 0) != 0 && errno == ESRCH) return false;
    ::usleep(50 * 1000);
  }
  ::kill(-pg, SIGKILL);
  return true;
}

// Starts `korvane run` of a command that prints 51 lines, the last one a failure, writes its
// process group to `pgid_file` and hangs. Returns the run log once it holds the failure (the log
// is written as the output arrives), or an empty path when it never does.
fs::path start_hanging_run(const TempDir& data, const TempDir& cwd, const std::string& pgid_file,
                           RunningKorvane* k) {
  const std::string command =
      "echo $$ > " + pgid_file +
      "; i=1; while [ $i -le 50 ]; do echo \"test_$i ok\"; i=$((i+1)); done; "
      "echo 'FAILED test_x'; sleep 60";
  *k = start_korvane({"run", "--cwd", cwd.path(), "--data-dir", data.path(), "--", command});
  if (k->pid <= 0) return {};
  return wait_for_log_holding(data.path(), "FAILED test_x\n");
}

// A run ended from outside passes the signal to the command, prints what it captured as a
// digest and keeps the log.
TEST(RunSignals, PassedOnThenCapturedOutputPrintedAndLogged) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_name(sig));
    TempDir data, cwd;
    const std::string pgid_file = cwd / "pgid";
    RunningKorvane k;
    fs::path log = start_hanging_run(data, cwd, pgid_file, &k);
    EXPECT_FALSE(log.empty());
    ::kill(k.pid, sig);
    std::string out = read_to_end(k.out);
    std::string err = read_to_end(k.err);
    int status = 0;
    ::waitpid(k.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << err;
    EXPECT_FALSE(group_was_left(pgid_file));
    ASSERT_FALSE(log.empty());
    EXPECT_NE(out.find(", 51 lines, "), std::string::npos) << out;
    EXPECT_NE(out.find(", stopped by " + signal_name(sig) + " -> runs:_/" +
                       log.filename().string() + " (read_span for the rest)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("test_1 ok\n"), std::string::npos);
    EXPECT_NE(out.find("\nFAILED test_x\n"), std::string::npos);
    std::string kept = read(log);
    EXPECT_NE(kept.find("  exit -1  "), std::string::npos) << kept.substr(0, 300);
    for (int i = 1; i <= 50; ++i) {
      EXPECT_NE(kept.find("test_" + std::to_string(i) + " ok\n"), std::string::npos);
    }
    EXPECT_EQ(kept.substr(kept.size() - 14), "FAILED test_x\n");
    EXPECT_EQ(expect_digest_numbers_match_log(out, kept), 1);
  }
}

// A command line continued without end (a command word, then lines that each end in a
// backslash) is redacted as it arrives, holding back no more than a bounded clause, so the log
// grows; and SIGTERM ends the run with its log kept up to the last line redacted.
TEST(RunSignals, EndlessContinuedClauseIsLoggedAndEndsOnSigterm) {
  TempDir data, cwd;
  const std::string pgid_file = cwd / "pgid";
  const std::string command = "echo $$ > " + pgid_file +
                              "; printf '+ curl -sS \\\\\\n'; "
                              "yes \"  -H 'X-Id: 1' -d n=1 \\\\\"";
  RunningKorvane k =
      start_korvane({"run", "--cwd", cwd.path(), "--data-dir", data.path(), "--", command});
  ASSERT_GT(k.pid, 0);
  // Wait (a minute at most) for a megabyte of the output in the log.
  fs::path log;
  for (int i = 0; i < 1200 && log.empty(); ++i) {
    for (const fs::path& p : logs(data.path())) {
      if (fs::file_size(p) > (size_t{1} << 20)) log = p;
    }
    if (log.empty()) ::usleep(50 * 1000);
  }
  ::kill(k.pid, SIGTERM);
  // The run ends; after a minute it is killed, and the test fails.
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 1200 && !ended; ++i) {
    ended = ::waitpid(k.pid, &status, WNOHANG) == k.pid;
    if (!ended) ::usleep(50 * 1000);
  }
  if (!ended) {
    ::kill(k.pid, SIGKILL);
    ::waitpid(k.pid, &status, 0);
  }
  std::string out = read_to_end(k.out);
  std::string err = read_to_end(k.err);
  EXPECT_FALSE(group_was_left(pgid_file));
  ASSERT_TRUE(ended) << "SIGTERM did not end the run";
  ASSERT_FALSE(log.empty()) << "the log did not grow";
  EXPECT_TRUE(WIFEXITED(status)) << status << err;
  EXPECT_NE(out.find(", stopped by SIGTERM -> runs:_/" + log.filename().string()),
            std::string::npos)
      << out;
  const std::string kept = read(log);
  EXPECT_NE(kept.find("  exit "), std::string::npos) << kept.substr(0, 300);
  EXPECT_EQ(line_of(kept, 3), "+ curl -sS \\");
  // Every line after the header is whole and as printed: nothing to redact in them.
  const size_t body = kept.find("\n+ curl");
  ASSERT_NE(body, std::string::npos);
  std::string_view rest =
      std::string_view(kept).substr(body + kept.substr(body + 1).find('\n') + 2);
  size_t lines = 0;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (line != "  -H 'X-Id: 1' -d n=1 \\") {
      // `yes` may have been stopped inside its last line.
      EXPECT_EQ(nl, std::string_view::npos) << line;
      EXPECT_EQ(std::string_view("  -H 'X-Id: 1' -d n=1 \\").substr(0, line.size()), line);
      break;
    }
    ++lines;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  EXPECT_GT(lines, size_t{30000});
}

// Even a SIGKILL, which no program can answer, leaves the log of what came before.
TEST(RunSignals, KilledRunLeavesWhatCameBefore) {
  TempDir data, cwd;
  const std::string pgid_file = cwd / "pgid";
  RunningKorvane k;
  fs::path log = start_hanging_run(data, cwd, pgid_file, &k);
  ::kill(k.pid, SIGKILL);
  read_to_end(k.out);
  read_to_end(k.err);
  ::waitpid(k.pid, nullptr, 0);
  group_was_left(pgid_file);  // the orphaned command is this test's to end
  ASSERT_FALSE(log.empty());
  std::string kept = read(log);
  EXPECT_EQ(line_of(kept, 2),
            "# cwd " + cwd.path() + "  exit ?  (output so far: the run had not ended)");
  EXPECT_EQ(line_of(kept, 3), "test_1 ok");
  EXPECT_EQ(line_of(kept, 53), "FAILED test_x");
}

// A log that cannot be written whole (here the file size limit stops it mid-way) is removed;
// the digest and the status still reach the caller.
TEST(RunDisk, LogWriteFailingMidWay) {
  TempDir data, cwd;
  std::string cmd =
      "i=1; while [ $i -le 20000 ]; do echo \"step $i of the build\"; i=$((i+1)); done; "
      "echo 'FAILED: the last step'; exit 5";
  auto r = app::testing::run_process(
      "/bin/sh",
      {"-c",
       "ulimit -f 128; trap '' XFSZ; exec \"$0\" run --cwd \"$1\" --data-dir \"$2\" -- \"$3\"",
       app::testing::korvane_bin(), cwd.path(), data.path(), cmd},
      {{"ASAN_OPTIONS", "detect_leaks=0"}, {"SHELL", "/bin/sh"}});
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_NE(r.out.find("[korvane run] exit 5, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" KB (log not kept: writing "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("File too large)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nFAILED: the last step\n"), std::string::npos);
  EXPECT_NE(r.err.find("run log not kept"), std::string::npos) << r.err;
  EXPECT_TRUE(logs(data.path()).empty());
}

// A data folder on a full disk, and on a read-only one: a small tmpfs in a mount namespace of
// its own (skipped where this process may not make one).
TEST(RunDisk, FullAndReadOnlyDataFolder) {
  if (app::testing::run_process("/usr/bin/unshare", {"-m", "--propagation", "private", "true"})
          .status != 0) {
    GTEST_SKIP() << "no mount namespace here";
  }
  struct Case {
    std::string_view name;
    std::string_view disk;
    std::string command;
    int code;
    std::string_view shows;
    bool warns;
  };
  const std::string long_run =
      "i=1; while [ $i -le 400 ]; do echo \"step $i\"; i=$((i+1)); done; echo 'FAILED: x'; exit 3";
  const Case cases[] = {
      {"full, short output", "full", "echo hi; exit 3", 3, "hi\n[korvane run] exit 3\n", false},
      {"full, long output", "full", long_run, 3, "\nFAILED: x\n", true},
      {"read-only, short output", "ro", "echo hi; exit 3", 3, "hi\n[korvane run] exit 3\n", false},
      {"read-only, long output", "ro", long_run, 3, "\nFAILED: x\n", true},
  };
  const std::string script =
      "set -e; mount -t tmpfs -o size=256k tmpfs \"$0\"; mkdir \"$0/data\"; "
      "if [ \"$1\" = full ]; then cat /dev/zero > \"$0/fill\" 2>/dev/null || true; "
      "else mount -o remount,ro \"$0\"; fi; "
      "exec \"$2\" run --cwd /tmp --data-dir \"$0/data\" -- \"$3\"";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir mnt;
    auto r = app::testing::run_process(
        "/usr/bin/unshare",
        {"-m", "--propagation", "private", "/bin/sh", "-c", script, mnt.path(), std::string(c.disk),
         app::testing::korvane_bin(), c.command},
        {{"ASAN_OPTIONS", "detect_leaks=0"}, {"SHELL", "/bin/sh"}});
    EXPECT_EQ(r.status, c.code) << r.err;
    EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("run log not kept") != std::string::npos, c.warns) << r.err;
    EXPECT_EQ(r.out.find("(log not kept: ") != std::string::npos, c.warns) << r.out;
  }
}

TEST(Run, MissingWorkingFolderIsNamed) {
  TempDir data;
  std::FILE* f = std::tmpfile();
  auto r = run(data.path(), data / "no-such-folder", "true", f);
  std::fclose(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "entering folder " + (data / "no-such-folder") + ": No such file or directory");
}

TEST(Retain, RemovesOnlyOldLogsInRepositoryFolders) {
  TempDir data;
  fs::create_directories(data / "runs/web");
  std::ofstream(data / "runs/web/old.log") << "x";
  std::ofstream(data / "runs/web/new.log") << "x";
  std::ofstream(data / "runs/top.log") << "x";
  struct utimbuf old_time {
    0, std::time(nullptr) - 10 * 86400
  };
  ::utime((data / "runs/web/old.log").c_str(), &old_time);
  ::utime((data / "runs/top.log").c_str(), &old_time);
  EXPECT_EQ(retain(data.path(), 0), 0u);
  EXPECT_EQ(retain(data.path(), UINT64_MAX), 0u);
  EXPECT_EQ(retain(data.path(), 7), 1u);
  EXPECT_FALSE(fs::exists(data / "runs/web/old.log"));
  EXPECT_TRUE(fs::exists(data / "runs/web/new.log"));
  EXPECT_TRUE(fs::exists(data / "runs/top.log"));
}

}  // namespace
}  // namespace korvane::runs
