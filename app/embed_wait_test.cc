// `embed` waiting for another process that writes the semantic planes says so on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/test_process.h"

namespace korvane::app {
namespace {

using testing::korvane_bin;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class EmbedWaitTest : public testing::CommandTest {};

TEST_F(EmbedWaitTest, AWaitForThePlanesLockIsAnnounced) {
  const std::string notice = "waiting for another process to finish writing the semantic planes";
  struct Case {
    std::string_view name;
    bool held;  // another process holds planes.lock until the notice shows
  };
  const Case cases[] = {{"the planes are busy", true}, {"the planes are free", false}};
  ASSERT_TRUE(testing::make_git_repo(tmp_ / "web", {{"upload.py", "def retry_upload(n):\n"}}));
  ASSERT_EQ(korvane({"index", tmp_ / "web"}).status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // flock locks belong to an open file: this descriptor stands for another process.
    int lock_fd = ::open((data_ + "/planes.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(lock_fd, 0);
    if (c.held) {
      ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
    }

    const std::string err_path = tmp_ / (std::string(c.held ? "held" : "free") + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> args = {korvane_bin(), "embed",      "--embedder",
                                     "hash",        "--data-dir", data_};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string no_leaks = "ASAN_OPTIONS=detect_leaks=0";
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("ASAN_OPTIONS=")) continue;
      if (std::string_view(*e).starts_with("KORVANE_LOG=")) continue;
      envp.push_back(*e);
    }
    envp.push_back(no_leaks.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    if (c.held) {
      // The lock is let go once the waiting run has said what it waits for (or, should it never
      // say it, after a generous watchdog).
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (read_all(err_path).find(notice) == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    ::close(lock_fd);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    const std::string err = read_all(err_path);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << err;
    EXPECT_EQ(err.find(notice) != std::string::npos, c.held) << err;
    if (c.held) {
      EXPECT_NE(err.find("planes.lock"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace korvane::app
