#include "ingest/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace korvane::ingest {
namespace {

constexpr unsigned kCloseRangeCloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& r, Fd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  r.reset(fds[0]);
  w.reset(fds[1]);
  return true;
}

using Clock = std::chrono::steady_clock;

// Feeds a child's standard input from a thread of its own, so that the caller can read the
// child's output meanwhile. The write end is non-blocking and polled in short steps, so that
// finish() also ends a writer whose pipe is held open by a descendant that never reads.
class InputWriter {
 public:
  InputWriter() = default;
  ~InputWriter() { finish(); }
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;

  // Takes over `fd`, the pipe's write end; false when the thread cannot be started.
  bool start(int fd, std::string_view bytes) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    try {
      thread_ = std::thread([this, fd, bytes] { run(fd, bytes); });
    } catch (const std::system_error&) {
      ::close(fd);
      return false;
    }
    return true;
  }

  // Stops the writing (the child is gone by now) and joins the thread.
  void finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(int fd, std::string_view bytes) {
    // A write into a pipe nobody reads any more raises SIGPIPE in the writing thread: blocked
    // here, and taken back below, it cannot end the process whatever the process's disposition.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    size_t off = 0;
    bool broken = false;
    while (off < bytes.size() && !stop_.load()) {
      struct pollfd p = {fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, 50);
      if (rc < 0 && errno != EINTR) break;
      if (rc <= 0) continue;
      ssize_t n = ::write(fd, bytes.data() + off, std::min<size_t>(bytes.size() - off, 1 << 16));
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        broken = errno == EPIPE;
        break;
      }
      off += size_t(n);
    }
    ::close(fd);
    if (broken) {
      struct timespec zero = {0, 0};
      while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
      }
    }
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
};

int millis_left(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return int(std::min<int64_t>(left.count(), 1000));
}

// Starts `program` with posix_spawn: descriptors 0-2 (and 3) installed, every other one closed,
// signal mask and SIGPIPE reset, in a process group of its own. Returns the error number.
int spawn(const std::string& program, std::vector<char*>& args, std::vector<char*>& env, int in0,
          int out1, int err2, int in3, pid_t* pid) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&fa); e != 0) return e;
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return e;
  }
  int e = posix_spawn_file_actions_adddup2(&fa, in0, 0);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&fa, out1, 1);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&fa, err2, 2);
  if (e == 0 && in3 >= 0) e = posix_spawn_file_actions_adddup2(&fa, in3, 3);
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&fa, in3 >= 0 ? 4 : 3);
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  if (e == 0) e = posix_spawnattr_setsigmask(&attr, &none);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attr, &def);
  if (e == 0) e = posix_spawnattr_setpgroup(&attr, 0);
  if (e == 0)
    e = posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  if (e == 0) e = posix_spawn(pid, program.c_str(), &fa, &attr, args.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return e;
}

}  // namespace

std::optional<std::string> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path = ::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string_view::npos) colon = dirs.size();
    std::string_view dir = dirs.substr(start, colon - start);
    std::string full;
    full.reserve(dir.size() + name.size() + 2);
    full.append(dir.empty() ? std::string_view(".") : dir).append("/").append(name);
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return full;
    start = colon + 1;
  }
  return std::nullopt;
}

Result<ChildResult> run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) return Error::invalid_input("no program to run");
  std::optional<std::string> program = find_program(argv[0]);
  if (!program) return Error::from_errno("starting " + argv[0], ENOENT);

  // Everything the child needs is built before fork: between fork and exec only
  // async-signal-safe calls are made.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto named = [](std::string_view var, std::string_view name) {
    return var.size() > name.size() && var.compare(0, name.size(), name) == 0 &&
           var[name.size()] == '=';
  };
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view var(*e);
    bool drop = false;
    for (const auto& name : options.unset_env) drop = drop || named(var, name);
    for (const auto& [name, value] : options.set_env) drop = drop || named(var, name);
    if (!drop) env.push_back(*e);
  }
  std::vector<std::string> set_vars;
  set_vars.reserve(options.set_env.size());
  for (const auto& [name, value] : options.set_env) set_vars.push_back(name + "=" + value);
  for (std::string& v : set_vars) env.push_back(v.data());
  env.push_back(nullptr);

  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) return Error::from_errno("opening /dev/null", errno);
  Fd out_r, out_w, err_r, err_w, exec_r, exec_w, in_r, in_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(exec_r, exec_w) ||
      (options.input && !make_pipe(in_r, in_w)))
    return Error::from_errno("creating a pipe for " + argv[0], errno);
  const int in_source = options.input ? in_r.get() : devnull.get();

  struct rlimit limit;
  if (options.memory_limit) limit.rlim_cur = limit.rlim_max = rlim_t(*options.memory_limit);
  const int err_target = options.capture_stderr ? err_w.get() : devnull.get();

  pid_t pid = -1;
  if (!options.memory_limit) {
    // Without a limit to set in the child, posix_spawn starts it without copying this process's
    // page tables (which fork would, at a cost that grows with the process).
    if (int e =
            spawn(*program, args, env, in_source, out_w.get(), err_target, options.input_fd3, &pid);
        e != 0)
      return Error::from_errno("starting " + argv[0], e);
  } else {
    pid = ::fork();
    if (pid < 0) return Error::from_errno("starting " + argv[0], errno);
  }
  if (pid == 0) {
    // Child.
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (options.memory_limit) ::setrlimit(RLIMIT_AS, &limit);
    // Lift every descriptor to be installed above the targets first, so that no dup2 below
    // overwrites one still to be copied.
    int in0 = ::fcntl(in_source, F_DUPFD_CLOEXEC, 10);
    int out1 = ::fcntl(out_w.get(), F_DUPFD_CLOEXEC, 10);
    int err2 = ::fcntl(err_target, F_DUPFD_CLOEXEC, 10);
    int in3 = options.input_fd3 >= 0 ? ::fcntl(options.input_fd3, F_DUPFD_CLOEXEC, 10) : -1;
    if (in0 < 0 || out1 < 0 || err2 < 0 || (options.input_fd3 >= 0 && in3 < 0)) ::_exit(127);
    if (::dup2(in0, 0) < 0 || ::dup2(out1, 1) < 0 || ::dup2(err2, 2) < 0) ::_exit(127);
    if (in3 >= 0 && ::dup2(in3, 3) < 0) ::_exit(127);
    // Nothing else of the parent's reaches the program.
    ::syscall(SYS_close_range, in3 >= 0 ? 4u : 3u, ~0u, kCloseRangeCloexec);
    ::execve(program->c_str(), args.data(), env.data());
    int e = errno;
    ssize_t ignored = ::write(exec_w.get(), &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }

  // Parent.
  out_w.reset();
  err_w.reset();
  exec_w.reset();
  in_r.reset();
  int exec_errno = 0;
  for (;;) {
    ssize_t n = ::read(exec_r.get(), &exec_errno, sizeof exec_errno);
    if (n < 0 && errno == EINTR) continue;
    if (n != ssize_t(sizeof exec_errno)) exec_errno = 0;
    break;
  }
  if (exec_errno != 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error::from_errno("starting " + argv[0], exec_errno);
  }

  ChildResult res;
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;
  bool kill_now = false;
  InputWriter writer;
  bool writer_failed = false;
  if (options.input && !writer.start(in_w.release(), *options.input))
    writer_failed = kill_now = true;
  bool out_open = true, err_open = true;
  char buf[1 << 16];
  while ((out_open || err_open) && !kill_now) {
    struct pollfd fds[2];
    int n = 0;
    if (out_open) fds[n++] = {out_r.get(), POLLIN, 0};
    if (err_open) fds[n++] = {err_r.get(), POLLIN, 0};
    int wait_ms = millis_left(deadline);
    if (deadline && wait_ms == 0) {
      res.timed_out = kill_now = true;
      break;
    }
    int rc = ::poll(fds, nfds_t(n), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      kill_now = true;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      bool is_out = fds[i].fd == out_r.get();
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        (is_out ? out_open : err_open) = false;
        continue;
      }
      if (is_out && options.on_stdout) {
        if (!options.on_stdout(std::string_view(buf, size_t(got)))) {
          res.stopped = kill_now = true;
          break;
        }
      } else if (is_out) {
        size_t room = options.max_stdout - res.out.size();
        if (size_t(got) > room) {
          res.out.append(buf, room);
          res.truncated = kill_now = true;
          break;
        }
        res.out.append(buf, size_t(got));
      } else if (res.err.size() < (1u << 20)) {
        res.err.append(buf, size_t(got));
      }
    }
  }

  // Wait for the end, still bounded by the deadline (a child may close its output and hang).
  int status = 0;
  for (;;) {
    if (kill_now) ::kill(-pid, SIGKILL), ::kill(pid, SIGKILL);
    const bool block = kill_now || !deadline;
    pid_t w = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (w == 0) {
      if (deadline && Clock::now() >= *deadline) {
        res.timed_out = kill_now = true;
        continue;
      }
      ::usleep(500);
    }
  }
  // Descendants left in the child's group would hold nothing of ours, but must not outlive it.
  if (kill_now) ::kill(-pid, SIGKILL);
  writer.finish();
  if (writer_failed) return Error::from_errno("starting the input writer of " + argv[0], EAGAIN);
  if (WIFEXITED(status)) {
    res.exited = true;
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

}  // namespace korvane::ingest
