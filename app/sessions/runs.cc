#include "app/sessions/runs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>

#include "app/repo_containing.h"
#include "app/sessions/redact.h"
#include "app/sessions/run_digest.h"
#include "app/sessions/run_log.h"
#include "app/sessions/run_redactor.h"
#include "app/sessions/run_signals.h"
#include "core/log.h"
#include "core/quoting.h"
#include "core/utf8.h"

extern char** environ;

namespace korvane::runs {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kScript = R"(( eval "$KORVANE_RUN_CMD" ) 2>&1)";
// Output held back by the redaction is handed on after this long without new output.
constexpr int kIdleMs = 1000;
// After passing a signal on, how long the command may take to finish before its process group
// is killed, and how long its output is then still read.
constexpr auto kGrace = std::chrono::seconds(2);
constexpr auto kDrain = std::chrono::seconds(1);

bool bare_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_-./:=@%+,").find(static_cast<char>(c)) != std::string_view::npos;
}

Status write_out(std::FILE* out, std::string_view data) {
  if (std::fwrite(data.data(), 1, data.size(), out) != data.size() || std::fflush(out) != 0) {
    return Error::from_errno("writing to standard output", errno);
  }
  return ok_status();
}

// UTC "YYYYMMDD-HHMMSS"; a clock before the epoch counts as the epoch.
std::string stamp_now() {
  std::time_t t = std::time(nullptr);
  if (t < 0) t = 0;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

struct Child {
  pid_t pid = -1;  // also the command's process group
  int out_fd = -1;
};

Result<Child> spawn_shell(const std::string& shell, const std::string& cwd,
                          const std::string& command) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Error::from_errno("pipe", errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // The command travels in the environment, never in the script's text.
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "KORVANE_RUN_CMD=", 16) != 0) env_store.emplace_back(*e);
  }
  env_store.push_back("KORVANE_RUN_CMD=" + command);
  std::vector<char*> envp;
  for (std::string& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string dash_c = "-c", script(kScript);
  std::string shell_arg = shell;
  char* argv[] = {shell_arg.data(), dash_c.data(), script.data(), nullptr};
  pid_t pid = -1;
  // The program ignores SIGPIPE; an ignored signal would stay ignored across exec, and the
  // command's own pipelines rely on it ending writers whose reader is gone. The command gets a
  // process group of its own, so that a signal passed on reaches everything it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipe_default;
  sigemptyset(&pipe_default);
  sigaddset(&pipe_default, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe_default);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  int rc = ::posix_spawnp(&pid, shell.c_str(), &fa, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return Error::from_errno("starting " + shell, rc);
  }
  return Child{pid, pipefd[0]};
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Counts lines as the digest does: line-feed separated, a final line without one still counts.
uint64_t count_lines(std::string_view s) {
  uint64_t n = static_cast<uint64_t>(std::count(s.begin(), s.end(), '\n'));
  return n + (!s.empty() && s.back() != '\n' ? 1 : 0);
}

// What a run keeps of its command's output while it arrives: the first bytes unredacted (short
// output is printed as it is), and the redacted stream, which goes through the digest and into
// the run log. The log is created at the first output; when it cannot be created or written,
// the run goes on without it and the digest is all that is left.
class Capture {
 public:
  Capture(std::string data_dir, std::string cwd, std::string safe_command)
      : data_dir_(std::move(data_dir)),
        cwd_(std::move(cwd)),
        safe_command_(std::move(safe_command)),
        redactor_([this](std::string_view text) { keep(text); }),
        splitter_(digest_) {}

  void raw(std::string_view bytes) {
    if (!log_tried_) open_log();
    if (head_.size() <= kShortBytes) head_.append(bytes.substr(0, kShortBytes + 1 - head_.size()));
    raw_bytes_ += bytes.size();
    redactor_.feed(bytes);
  }
  void idle() { redactor_.flush_idle(); }
  bool holding() const { return redactor_.pending() > 0; }
  void end() {
    redactor_.finish();
    splitter_.finish();
  }

  // Output within both short-output limits, converted to text; nothing for longer output.
  std::optional<std::string> short_text() const {
    if (raw_bytes_ > kShortBytes + 1) return std::nullopt;
    std::string text = utf8::lossy(head_);
    if (text.size() > kShortBytes || count_lines(text) > kShortLines) return std::nullopt;
    return text;
  }

  void drop_log() {
    if (log_) log_->discard();
    log_.reset();
  }

  // Finishes the log (creating it when there was no output) and returns the digest.
  std::string digest(int code, uint64_t secs, int signal) {
    if (!log_tried_) open_log();
    LogLayout layout;
    std::string where;
    if (log_) {
      auto finished = log_->finish(code, secs);
      if (finished.ok()) {
        layout = *finished;
        where = " -> " + log_->pointer() + " (read_span for the rest)";
      } else {
        failed(std::move(finished).error());
      }
    }
    if (log_error_) {
      log::warn("korvane::runs", "run log not kept", {{"error", log_error_->to_string()}});
      where = " (log not kept: " + log_error_->to_string() + ")";
    }
    std::string summary = "[korvane run] exit " + std::to_string(code) + ", " +
                          std::to_string(secs) + " s, " + std::to_string(digest_.lines()) +
                          " lines, " + std::to_string(redacted_bytes_ / 1024) + " KB";
    if (signal != 0) summary += ", stopped by " + signal_name(signal);
    return digest_.render(summary + where, layout);
  }

 private:
  void open_log() {
    log_tried_ = true;
    std::string repo = app::repo_containing(data_dir_, cwd_).value_or("_");
    auto log = RunLog::create(data_dir_, repo, stamp_now() + "-" + slug(safe_command_),
                              safe_command_, sessions::redact(cwd_).view());
    if (log.ok()) {
      log_ = std::move(*log);
    } else {
      log_error_ = std::move(log).error();
    }
  }

  void keep(std::string_view text) {
    redacted_bytes_ += text.size();
    splitter_.feed(text);
    if (!log_) return;
    if (Status s = log_->append(text); !s.ok()) failed(std::move(s).error());
  }

  // The log cannot be kept: a partial one would mislead, so it goes.
  void failed(Error e) {
    log_->discard();
    log_.reset();
    log_error_ = std::move(e);
  }

  std::string data_dir_, cwd_, safe_command_;
  StreamRedactor redactor_;
  Digest digest_;
  LineSplitter splitter_;
  std::string head_;  // the first kShortBytes + 1 raw bytes
  uint64_t raw_bytes_ = 0;
  uint64_t redacted_bytes_ = 0;
  bool log_tried_ = false;
  std::unique_ptr<RunLog> log_;
  std::optional<Error> log_error_;
};

}  // namespace

std::string shell_join(const std::vector<std::string>& words) {
  if (words.size() == 1) return words[0];
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    const std::string& w = words[i];
    bool bare = !w.empty();
    for (unsigned char c : w) bare = bare && bare_char(c);
    if (bare) {
      out += w;
      continue;
    }
    out += single_quote(w);
  }
  return out;
}

std::string cap_line(std::string_view line) {
  size_t chars = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars == kLineCap) return std::string(line.substr(0, i)) + "\xE2\x80\xA6";
    ++chars;
  }
  return std::string(line);
}

uint64_t retain_days() {
  const char* v = std::getenv("KORVANE_RETAIN_DAYS");
  if (!v || !utf8::is_valid(v)) return 30;
  std::string_view s = v;
  auto is_ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 30;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 30;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return 30;
    value = value * 10 + d;
  }
  return value;
}

uint64_t retain(const std::string& data_dir, uint64_t days) {
  if (days == 0) return 0;
  auto now = std::chrono::system_clock::now();
  // A retention reaching before the clock's range keeps everything.
  constexpr uint64_t kMaxDays = uint64_t{100} * 365 * 1000;
  if (days > kMaxDays) return 0;
  auto cutoff = now - std::chrono::hours(24) * static_cast<int64_t>(days);
  uint64_t removed = 0;
  std::error_code ec;
  fs::directory_iterator top(data_dir + "/runs", ec);
  if (ec) return 0;
  for (; top != fs::directory_iterator(); top.increment(ec)) {
    if (ec) break;
    std::error_code ec2;
    fs::directory_iterator inner(top->path(), ec2);
    if (ec2) continue;
    for (; inner != fs::directory_iterator(); inner.increment(ec2)) {
      if (ec2) break;
      struct stat st;
      if (::lstat(inner->path().c_str(), &st) != 0) continue;
      auto mtime = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (mtime < cutoff && ::unlink(inner->path().c_str()) == 0) ++removed;
    }
  }
  return removed;
}

std::string choose_shell() {
  const char* v = std::getenv("SHELL");
  if (v && *v && utf8::is_valid(v)) {
    std::string_view s = v;
    std::string_view base = s.substr(s.rfind('/') == std::string_view::npos ? 0 : s.rfind('/') + 1);
    // Commands are POSIX shell syntax: fish, nushell or tcsh would misread them.
    for (std::string_view ok : {"bash", "zsh", "ksh", "mksh", "dash", "ash", "sh"}) {
      if (base == ok) return std::string(s);
    }
  }
  return "bash";
}

std::string slug(std::string_view command) {
  std::string words;
  int taken = 0;
  size_t i = 0;
  auto ws = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < command.size() && taken < 4) {
    while (i < command.size() && ws(static_cast<unsigned char>(command[i]))) ++i;
    if (i >= command.size()) break;
    size_t j = i;
    while (j < command.size() && !ws(static_cast<unsigned char>(command[j]))) ++j;
    if (taken) words += '_';
    words.append(command.substr(i, j - i));
    ++taken;
    i = j;
  }
  std::string out;
  for (size_t k = 0; k < words.size();) {
    unsigned char c = static_cast<unsigned char>(words[k]);
    size_t len = c < 0x80 ? 1 : std::max<size_t>(1, utf8::sequence_length(words, k));
    if (c < 0x80 &&
        ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) {
      out += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + 32);
    } else {
      out += '-';
    }
    k += len;
  }
  if (out.size() > 48) out.resize(48);
  return out.empty() ? "run" : out;
}

Result<int> run(const std::string& data_dir, const std::string& cwd, const std::string& command,
                std::FILE* out) {
  auto start = Clock::now();
  struct stat st;
  if (::stat(cwd.c_str(), &st) != 0) return Error::from_errno("entering folder " + cwd, errno);
  if (!S_ISDIR(st.st_mode)) return Error::from_errno("entering folder " + cwd, ENOTDIR);
  KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<SignalCatcher> signals, SignalCatcher::start());
  std::string shell = choose_shell();
  auto child = spawn_shell(shell, cwd, command);
  if (!child.ok()) {
    child = spawn_shell("/bin/sh", cwd, command);
    if (!child.ok()) {
      return std::move(child).error().context("running `" + command + "` through " + shell);
    }
  }
  const pid_t pid = child->pid;
  Capture capture(data_dir, cwd, sessions::redact(command).str());

  // Read the output as it comes, until it ends, or, after a signal was passed on, until the
  // command's group has had its grace and its drain.
  int stopped_by = 0;
  std::optional<Clock::time_point> kill_at, give_up_at;
  bool reading = true, exited = false;
  int status = 0;
  std::vector<char> buf(size_t{1} << 16);
  while (reading || !exited) {
    int timeout = -1;
    if (capture.holding() || !reading) timeout = reading ? kIdleMs : 50;
    for (const auto& at : {kill_at, give_up_at}) {
      if (!at) continue;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*at - Clock::now()).count();
      int wait = static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    pollfd fds[2] = {{signals->fd(), POLLIN, 0}, {reading ? child->out_fd : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      for (int sig : signals->take()) {
        ::kill(-pid, sig);
        if (stopped_by == 0) {
          stopped_by = sig;
          kill_at = Clock::now() + kGrace;
        } else {
          kill_at = Clock::now();  // asked twice: stop waiting
        }
      }
    }
    if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(child->out_fd, buf.data(), buf.size());
      if (n > 0) {
        capture.raw(std::string_view(buf.data(), static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        reading = false;
      }
    } else if (ready == 0 && reading) {
      capture.idle();
    }
    if (!exited) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      exited = w == pid || (w < 0 && errno == ECHILD);
    }
    const auto now = Clock::now();
    if (kill_at && now >= *kill_at) {
      ::kill(-pid, SIGKILL);
      if (!exited) ::kill(pid, SIGKILL);  // a shell that left its group; never a reaped pid
      kill_at.reset();
      give_up_at = now + kDrain;
    }
    // Something outside the command's group may hold its output open: stop reading.
    if (give_up_at && now >= *give_up_at) {
      reading = false;
      if (!exited) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        exited = true;
      }
    }
  }
  ::close(child->out_fd);
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  const int code = exit_code(status);
  capture.end();
  const uint64_t secs =
      static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()) /
      1000;

  if (stopped_by == 0) {
    if (std::optional<std::string> text = capture.short_text()) {
      capture.drop_log();
      if (code != 0) *text += "[korvane run] exit " + std::to_string(code) + "\n";
      KORVANE_TRY_STATUS(write_out(out, *text));
      return code;
    }
  }
  // Long output, or a run stopped from outside: the log is kept and the digest printed.
  KORVANE_TRY_STATUS(write_out(out, capture.digest(code, secs, stopped_by)));
  return code;
}

}  // namespace korvane::runs
