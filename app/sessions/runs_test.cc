#include "app/sessions/runs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/sessions/redact.h"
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
  std::string expect = "[korvane run] exit 0, 0 s, 100 lines, 0 KB -> runs:_/" + name +
                       " (read_span for the rest)\n";
  for (int i = 1; i <= 12; ++i) expect += "line " + std::to_string(i) + "\n";
  expect += "\xE2\x80\xA6 27 lines\n40: line 40: Error: boom\n\xE2\x80\xA6 9 lines\n";
  expect += "50: line 50 warning: careful\n\xE2\x80\xA6 25 lines\n";
  expect += "--- last 25 lines (from 76)\n";
  for (int i = 76; i <= 100; ++i) expect += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(zero_seconds(c.out), expect);
  std::string log = zero_seconds(read(found[0]));
  EXPECT_EQ(
      log.substr(0, log.find('\n', log.find('\n') + 1) + 1),
      "# " + std::string(sessions_redacted(cmd)) + "\n# cwd " + cwd.path() + "  exit 0  0 s\n");
  EXPECT_NE(log.find("export API_KEY=<redacted>\n"), std::string::npos);
  EXPECT_EQ(log.find("abcd1234efgh5678"), std::string::npos);

  // The same command again within the second gets its own log.
  capture(data.path(), cwd.path(), cmd);
  EXPECT_EQ(logs(data.path()).size(), 2u);
}

TEST(Run, SecretsAcrossRedactionWindowsAndCap) {
  TempDir data, cwd;
  // About 12 MiB of output with a PEM-shaped block and assignments throughout.
  std::string file = cwd / "out.txt";
  {
    std::ofstream f(file, std::ios::binary);
    for (int i = 0; i < 2200; ++i) {
      f << std::string(4000, 'x') << "\nDB_PASSWORD=Sup3rS3cretValue99\n"
        << "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"
        << "-----END PRIVATE KEY-----\n";
    }
  }
  Captured c = capture(data.path(), cwd.path(), "cat " + file);
  auto found = logs(data.path());
  ASSERT_EQ(found.size(), 1u);
  std::string log = read(found[0]);
  EXPECT_EQ(log.find("Sup3rS3cretValue99"), std::string::npos);
  EXPECT_EQ(log.find("MIIEvQIBADANBgkqhkiG9w0BAQEFAASC"), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 15), "\n# [truncated]\n");
  EXPECT_LE(log.size(), kLogCap + 4096);
  EXPECT_EQ(c.out.find("Sup3rS3cretValue99"), std::string::npos);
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
