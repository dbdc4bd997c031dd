// Every hook against malformed, oversized and endless inputs: each fails open (nothing printed,
// status 0) or gives its usual answer, within the bounds of what it reads, and the next
// well-formed input is answered as always.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "app/hooks/hook_fixture.h"
#include "app/hooks/protocol.h"

namespace korvane::hooks {
namespace {

using app::testing::korvane_bin;
using app::testing::ProcessResult;
using app::testing::run_process;
using app::testing::write_file;
using testing::IndexedRepo;

class HostileHookInput : public IndexedRepo {
 protected:
  void SetUp() override {
    claude_ = tmp_.file("claude");
    std::filesystem::create_directories(claude_);
  }
  // `korvane hook WHICH` with standard input read from the file `in` (a file, a device or a pipe).
  ProcessResult hook(const std::string& which, const std::string& in) {
    std::vector<std::string> args = {
        "-c", "exec \"$0\" hook \"$1\" --claude-dir \"$2\" < \"$3\"", korvane_bin(), which, claude_,
        in};
    return run_process("/bin/sh", args,
                       {{"KORVANE_DATA_DIR", data_}, {"ASAN_OPTIONS", "detect_leaks=0"}}, root_);
  }
  std::string file_of(const std::string& name, const std::string& text) {
    std::string path = tmp_.file(name);
    write_file(path, text);
    return path;
  }

  TempDir tmp_{"korvane-hostile"};
  std::string claude_;
};

std::string bash_input(const std::string& cwd, const std::string& command) {
  return dump_json(Json{{"session_id", "h1"},
                        {"cwd", cwd},
                        {"tool_name", "Bash"},
                        {"tool_input", {{"command", command}}}});
}

std::string read_input(const std::string& path) {
  return dump_json(
      Json{{"session_id", "h1"}, {"tool_name", "Read"}, {"tool_input", {{"file_path", path}}}});
}

std::string compact_input(const std::string& transcript) {
  return dump_json(Json{{"session_id", "h1"},
                        {"cwd", "/w/app"},
                        {"source", "compact"},
                        {"transcript_path", transcript}});
}

TEST_F(HostileHookInput, EveryHookFailsOpenOrAnswers) {
  const std::string fifo = tmp_.file("transcript.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A transcript far past the bound: a sparse file of zeros, without a single line feed.
  const std::string huge = tmp_.file("huge.jsonl");
  {
    int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(kMaxTranscriptBytes) + 4096), 0);
    ::close(fd);
  }
  const std::string edits = tmp_.file("edits.jsonl");
  write_file(edits, dump_json(Json{{"type", "assistant"},
                                   {"cwd", "/w/app"},
                                   {"message",
                                    {{"content",
                                      {{{"type", "tool_use"},
                                        {"name", "Edit"},
                                        {"input", {{"file_path", "/w/app/src/a.rs"}}}}}}}}}) +
                        "\n");
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  struct Case {
    const char* name;
    const char* which;
    std::string in;     // a file to read standard input from
    std::string found;  // a part of the expected output; empty: nothing printed
  };
  const Case cases[] = {
      {"bash: empty", "bash", file_of("e", ""), ""},
      {"bash: not JSON", "bash", file_of("n", "{\"tool_name\":\"Bash\","), ""},
      {"bash: not UTF-8", "bash", file_of("u", "{\"tool_name\":\"Bash\xff\xfe\"}"), ""},
      {"bash: deep nesting", "bash", file_of("d", deep), ""},
      {"bash: endless input", "bash", "/dev/zero", ""},
      {"bash: input over the bound", "bash",
       file_of("o", bash_input(root_, "cat src/lib.rs #" + std::string(kMaxHookInputBytes, 'x'))),
       ""},
      {"bash: a long command within the bound", "bash",
       file_of("l", bash_input(root_, "grep -rn '" + std::string(500000, 'a') + "' src")), ""},
      {"bash: many raw markers", "bash",
       file_of("r", bash_input(root_,
                               [] {
                                 std::string s = "cat src/lib.rs ";
                                 for (int i = 0; i < 100000; ++i) s += "# raw";
                                 return s;
                               }())),
       "src/lib.rs is indexed"},
      {"bash: many blanks", "bash",
       file_of("b", bash_input(root_, "cat" + std::string(900000, ' '))), ""},
      {"bash: nested substitutions", "bash",
       file_of("s", bash_input(root_, std::string(100000, '(') + "cat src/lib.rs")), ""},
      {"bash: a long pattern", "bash",
       file_of("p", bash_input(root_, "grep -E '(a|b" + std::string(20000, '|') + ")' src/lib.rs")),
       ""},
      {"bash: well-formed", "bash", file_of("w", bash_input(root_, "cat src/lib.rs")),
       "src/lib.rs is indexed"},
      {"read: empty", "read", file_of("e", ""), ""},
      {"read: endless input", "read", "/dev/zero", ""},
      {"read: a device", "read", file_of("rd", read_input("/dev/zero")), ""},
      {"read: a pipe", "read", file_of("rp", read_input(fifo)), ""},
      {"read: a long path", "read", file_of("rl", read_input(std::string(600000, 'a'))), ""},
      {"read: well-formed", "read", file_of("rw", read_input(root_ + "/src/lib.rs")),
       "lib.rs is indexed: use mcp__korvane__file_outline"},
      {"session-start: endless input", "session-start", "/dev/zero", ""},
      {"session-start: a device", "session-start", file_of("sd", compact_input("/dev/zero")), ""},
      {"session-start: a pipe", "session-start", file_of("sp", compact_input(fifo)), ""},
      {"session-start: a transcript over the bound", "session-start",
       file_of("sh", compact_input(huge)), ""},
      {"session-start: well-formed", "session-start", file_of("sw", compact_input(edits)),
       "files changed: src/a.rs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = hook(c.which, c.in);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.found.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(c.found), std::string::npos) << r.out;
    }
  }
}

// Standard input that is never closed: each hook gives up after its time bound and lets the tool
// call go ahead. The three run at once, so the test waits for the bound only once.
TEST_F(HostileHookInput, InputNeverEndedFailsOpen) {
  const std::string fifo = tmp_.file("stdin.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing (and never written) until every hook has ended.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::vector<std::future<ProcessResult>> runs;
  for (const char* which : {"bash", "read", "session-start"}) {
    runs.push_back(
        std::async(std::launch::async, [this, which, &fifo] { return hook(which, fifo); }));
  }
  for (auto& run : runs) {
    ProcessResult r = run.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
  ::close(writer);
}

TEST(HookInput, BoundsOfWhatIsRead) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "{\"a\":1}", 7), 7);
  // Not closed: the read ends at its time bound.
  Result<Json> open_ended = read_hook_input_from(fds[0], 1024, std::chrono::milliseconds(200));
  ASSERT_FALSE(open_ended.ok());
  EXPECT_EQ(open_ended.error().message(), "reading the hook input: not ended within 200 ms");
  ::close(fds[1]);
  ::close(fds[0]);

  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "{\"a\":1}", 7), 7);
  ::close(fds[1]);
  Result<Json> closed = read_hook_input_from(fds[0], 1024, std::chrono::milliseconds(5000));
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(*closed, Json::parse("{\"a\":1}"));
  ::close(fds[0]);

  ASSERT_EQ(::pipe(fds), 0);
  const std::string big(4096, ' ');  // within the pipe's buffer: written whole at once
  ASSERT_EQ(::write(fds[1], big.data(), big.size()), ssize_t(big.size()));
  ::close(fds[1]);
  Result<Json> over = read_hook_input_from(fds[0], 1024, std::chrono::milliseconds(5000));
  ::close(fds[0]);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "reading the hook input: longer than 1024 bytes");
}

}  // namespace
}  // namespace korvane::hooks
