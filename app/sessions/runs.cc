#include "app/sessions/runs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <optional>

#include "app/repo_containing.h"
#include "app/sessions/redact.h"
#include "core/quoting.h"
#include "core/utf8.h"

extern char** environ;

namespace korvane::runs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScript = R"(( eval "$KORVANE_RUN_CMD" ) 2>&1)";
// Raw output read ahead for each redaction window; windows end at a safe line boundary.
constexpr size_t kWindow = size_t{4} << 20;
constexpr size_t kWindowSlack = size_t{1} << 20;

constexpr std::string_view kKeywords[] = {"error",     "warning:", "failed", "failure",
                                          "panicked",  "traceback", "exception", "assert",
                                          " fail",     "fatal",    "cannot ", "not found",
                                          "denied"};

bool bare_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_-./:=@%+,").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool has_keyword(std::string_view line) {
  thread_local std::string lower;  // reused: one line at a time, no allocation per line
  lower.assign(line);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  for (std::string_view k : kKeywords) {
    if (lower.find(k) != std::string::npos) return true;
  }
  return false;
}

// Writes all of `data`, retrying short writes.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno("writing", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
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

// A temporary file that no listing sees: unlinked (O_TMPFILE) where the file system allows,
// else created and unlinked at once. Mode 0600: it holds unredacted output.
Result<int> anonymous_file(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string tmpl = dir + "/.capture-XXXXXX";
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Error::from_errno("creating a capture file in " + dir, errno);
  ::unlink(tmpl.c_str());
  return fd;
}

struct Child {
  pid_t pid = -1;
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
  // command's own pipelines rely on it ending writers whose reader is gone.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipe_default;
  sigemptyset(&pipe_default);
  sigaddset(&pipe_default, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe_default);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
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

int wait_exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// Counts lines as the digest does: line-feed separated, a final line without one still counts.
struct LineCounter {
  uint64_t newlines = 0;
  bool last_was_newline = true;
  uint64_t bytes = 0;
  void feed(std::string_view s) {
    for (char c : s) newlines += c == '\n';
    if (!s.empty()) last_was_newline = s.back() == '\n';
    bytes += s.size();
  }
  uint64_t lines() const { return newlines + (bytes > 0 && !last_was_newline ? 1 : 0); }
};

// Builds the digest from the redacted lines as they stream by: the head, keyword lines of the
// middle, and a ring of the last lines that becomes the tail.
class Digest {
 public:
  void line(std::string_view l) {
    ++n_;
    if (head_.size() < kHeadLines) {
      head_.push_back(cap_line(l));
      return;
    }
    // A fixed ring of kTailLines + 1 slots whose strings keep their capacity.
    if (ring_.size() < kTailLines + 1) ring_.emplace_back();
    auto& slot = ring_[ring_next_];
    slot.first = n_;
    slot.second.assign(l);
    ring_next_ = (ring_next_ + 1) % (kTailLines + 1);
    if (n_ - kHeadLines > kTailLines) {
      // The oldest line left the tail: it belongs to the middle.
      const auto& oldest = ring_[ring_next_];
      middle_line(oldest.first, oldest.second);
    }
  }

  std::string render(const std::string& summary) {
    std::string out = summary + "\n";
    for (const std::string& h : head_) out += h + "\n";
    out += middle_;
    if (skipped_ > 0) out += "\xE2\x80\xA6 " + std::to_string(skipped_) + " lines\n";
    uint64_t tail = n_ > kHeadLines ? std::min<uint64_t>(n_ - kHeadLines, kTailLines) : 0;
    if (tail > 0) {
      uint64_t tail_start = n_ - tail;  // 0-based index of the first tail line
      if (n_ > kHeadLines + kTailLines) {
        out += "--- last " + std::to_string(tail) + " lines (from " +
               std::to_string(tail_start + 1) + ")\n";
      }
      std::vector<const std::string*> lines(tail);
      for (const auto& [num, text] : ring_) {
        if (num > tail_start && num <= n_) lines[num - tail_start - 1] = &text;
      }
      for (const std::string* text : lines) out += cap_line(*text) + "\n";
    }
    return out;
  }

  uint64_t lines() const { return n_; }

 private:
  void middle_line(uint64_t num, const std::string& text) {
    if (shown_ >= kMatchedLines || !has_keyword(text)) {
      ++skipped_;
      return;
    }
    if (skipped_ > 0) {
      middle_ += "\xE2\x80\xA6 " + std::to_string(skipped_) + " lines\n";
      skipped_ = 0;
    }
    middle_ += std::to_string(num) + ": " + cap_line(text) + "\n";
    ++shown_;
  }

  uint64_t n_ = 0;
  std::vector<std::string> head_;
  std::vector<std::pair<uint64_t, std::string>> ring_;
  size_t ring_next_ = 0;
  std::string middle_;
  uint64_t skipped_ = 0;
  uint64_t shown_ = 0;
};

// Splits text into lines for the digest (a CR before the LF belongs to the separator) and keeps
// a trailing partial line for the next piece.
class LineSplitter {
 public:
  explicit LineSplitter(Digest& d) : d_(d) {}
  void feed(std::string_view s) {
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '\n') continue;
      std::string_view piece = s.substr(start, i - start);
      if (!partial_.empty()) {
        partial_.append(piece);
        emit(partial_);
        partial_.clear();
      } else {
        emit(piece);
      }
      start = i + 1;
    }
    partial_.append(s.substr(start));
  }
  void finish() {
    if (!partial_.empty()) emit(partial_);
    partial_.clear();
  }

 private:
  void emit(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    d_.line(l);
  }
  Digest& d_;
  std::string partial_;
};

// True when no secret shape can run across the line break between `prev` and `next`: only
// white space around an assignment's separator and after an authorisation scheme word can.
bool safe_boundary(std::string_view prev, std::string_view next) {
  if (prev.empty() || next.empty()) return false;
  unsigned char last = static_cast<unsigned char>(prev.back());
  unsigned char first = static_cast<unsigned char>(next.front());
  auto risky = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v' || c == ':' ||
           c == '=' || c == '"' || c == '\'' || c >= 0x80;
  };
  if (risky(last) || risky(first)) return false;
  std::string tail = lower_ascii(prev.substr(prev.size() > 6 ? prev.size() - 6 : 0));
  return tail.find("bearer") == std::string::npos && tail.find("basic") == std::string::npos;
}

// A PEM private-key block opened and not closed within `text`.
bool open_pem_block(std::string_view text) {
  size_t begin = text.rfind("-----BEGIN ");
  if (begin == std::string_view::npos) return false;
  return text.find("-----END ", begin) == std::string_view::npos;
}

// Reads the capture file in windows that end at safe line boundaries and hands each redacted
// window to `sink`.
template <typename Sink>
Status redact_windows(int fd, Sink&& sink) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return Error::from_errno("rewinding the capture", errno);
  std::string pending;  // raw bytes read and not yet redacted
  std::vector<char> buf(size_t{1} << 20);
  bool eof = false;
  while (!eof || !pending.empty()) {
    while (!eof && pending.size() < kWindow + kWindowSlack) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::from_errno("reading the capture", errno);
      }
      if (n == 0) eof = true;
      pending.append(buf.data(), static_cast<size_t>(n));
    }
    size_t cut = pending.size();
    if (!eof || pending.size() > kWindow + kWindowSlack) {
      cut = 0;
      // The first safe line break at or after the window size, then any line break.
      for (size_t pos = std::min(kWindow, pending.size()); pos < pending.size(); ++pos) {
        pos = pending.find('\n', pos);
        if (pos == std::string::npos) break;
        size_t prev_start = pending.rfind('\n', pos == 0 ? 0 : pos - 1);
        prev_start = prev_start == std::string::npos || prev_start >= pos ? 0 : prev_start + 1;
        std::string_view prev(pending.data() + prev_start, pos - prev_start);
        size_t next_end = pending.find('\n', pos + 1);
        std::string_view next(pending.data() + pos + 1,
                              (next_end == std::string::npos ? pending.size() : next_end) - pos - 1);
        if (safe_boundary(prev, next) &&
            !open_pem_block(std::string_view(pending.data(), pos + 1))) {
          cut = pos + 1;
          break;
        }
      }
      if (cut == 0) {
        size_t nl = pending.rfind('\n');
        cut = nl == std::string::npos ? pending.size() : nl + 1;
        if (!eof && cut < kWindow && nl == std::string::npos) {
          // One enormous line: take it whole once it ends, or in pieces beyond the slack.
          cut = pending.size();
        }
      }
    }
    std::string text = utf8::lossy(std::string_view(pending.data(), cut));
    pending.erase(0, cut);
    sessions::Redacted r = sessions::redact(text);
    KORVANE_TRY_STATUS(sink(r.view()));
    if (eof && pending.empty()) break;
  }
  return ok_status();
}

// Publishes the finished log under its final name without replacing another run's log: the
// first free name of NAME.log, NAME-2.log, ...
Result<std::string> publish_log(const std::string& tmp, const std::string& dir,
                                const std::string& base) {
  for (int i = 1; i < 10000; ++i) {
    std::string name = base + (i == 1 ? "" : "-" + std::to_string(i)) + ".log";
    std::string path = dir + "/" + name;
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return name;
    }
    if (errno != EEXIST) {
      int err = errno;
      ::unlink(tmp.c_str());
      return Error::from_errno("writing " + path, err);
    }
  }
  ::unlink(tmp.c_str());
  return Error("no free run log name for " + dir + "/" + base);
}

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
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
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
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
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
  auto ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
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
    if (c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                     c == '_')) {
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
  auto start = std::chrono::steady_clock::now();
  std::string shell = choose_shell();
  auto child = spawn_shell(shell, cwd, command);
  if (!child.ok()) {
    child = spawn_shell("/bin/sh", cwd, command);
    if (!child.ok()) {
      return std::move(child).error().context("running `" + command + "` through " + shell);
    }
  }
  std::string partial_dir = data_dir + "/runs/.partial";
  std::error_code ec;
  fs::create_directories(partial_dir, ec);
  if (ec) {
    ::close(child->out_fd);
    ::kill(child->pid, SIGKILL);
    wait_exit_code(child->pid);
    return Error::from_errno("creating " + partial_dir, ec.value());
  }
  auto capture = anonymous_file(partial_dir);
  if (!capture.ok()) {
    ::close(child->out_fd);
    ::kill(child->pid, SIGKILL);
    wait_exit_code(child->pid);
    return std::move(capture).error();
  }
  int cap_fd = *capture;
  // Stream the child's output to the capture file, keeping only its beginning in memory.
  std::string head;
  uint64_t raw_bytes = 0;
  std::vector<char> buf(size_t{1} << 20);
  Status copy = ok_status();
  for (;;) {
    ssize_t n = ::read(child->out_fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view piece(buf.data(), static_cast<size_t>(n));
    if (head.size() <= kShortBytes) head.append(piece.substr(0, kShortBytes + 1 - head.size()));
    raw_bytes += piece.size();
    if (copy.ok()) copy = write_all(cap_fd, piece);
  }
  ::close(child->out_fd);
  int code = wait_exit_code(child->pid);
  uint64_t secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count()) /
                  1000;
  if (!copy.ok()) {
    ::close(cap_fd);
    return std::move(copy).error().context("keeping the output of `" + command + "`");
  }

  if (raw_bytes <= kShortBytes + 1) {
    std::string text = utf8::lossy(head);
    LineCounter lc;
    lc.feed(text);
    if (text.size() <= kShortBytes && lc.lines() <= kShortLines) {
      ::close(cap_fd);
      std::string shown = text;
      if (code != 0) shown += "[korvane run] exit " + std::to_string(code) + "\n";
      KORVANE_TRY_STATUS(write_out(out, shown));
      return code;
    }
  }

  // Long output: the redacted text goes to a log and through the digest.
  std::string repo = app::repo_containing(data_dir, cwd).value_or("_");
  std::string dir = data_dir + "/runs/" + repo;
  fs::create_directories(dir, ec);
  if (ec) {
    ::close(cap_fd);
    return Error::from_errno("creating " + dir, ec.value());
  }
  std::string safe_command = sessions::redact(command).str();
  std::string base = stamp_now() + "-" + slug(safe_command);
  std::string tmp = partial_dir + "/" + base + "." + std::to_string(::getpid()) + ".tmp";
  int log_fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    int err = errno;
    ::close(cap_fd);
    return Error::from_errno("writing " + tmp, err);
  }
  std::string header = "# " + safe_command + "\n# cwd " + sessions::redact(cwd).str() +
                       "  exit " + std::to_string(code) + "  " + std::to_string(secs) + " s\n";
  Status w = write_all(log_fd, header);
  Digest digest;
  LineSplitter splitter(digest);
  uint64_t redacted_bytes = 0;
  uint64_t logged = 0;
  bool truncated = false;
  if (w.ok()) {
    w = redact_windows(cap_fd, [&](std::string_view text) -> Status {
      redacted_bytes += text.size();
      splitter.feed(text);
      if (logged < kLogCap) {
        std::string_view part = text.substr(0, static_cast<size_t>(kLogCap - logged));
        if (part.size() < text.size()) {
          truncated = true;
          // Cut at a character boundary.
          while (!part.empty() &&
                 (static_cast<unsigned char>(text[part.size()]) & 0xC0) == 0x80) {
            part.remove_suffix(1);
          }
        }
        logged += part.size();
        KORVANE_TRY_STATUS(write_all(log_fd, part));
        if (truncated) logged = kLogCap;
      } else {
        truncated = true;
      }
      return ok_status();
    });
  }
  splitter.finish();
  ::close(cap_fd);
  if (w.ok() && truncated) w = write_all(log_fd, "\n# [truncated]\n");
  if (w.ok() && ::fsync(log_fd) != 0) w = Error::from_errno("syncing " + tmp, errno);
  if (::close(log_fd) != 0 && w.ok()) w = Error::from_errno("closing " + tmp, errno);
  if (!w.ok()) {
    ::unlink(tmp.c_str());
    return std::move(w).error().context("writing the run log of `" + safe_command + "`");
  }
  KORVANE_ASSIGN_OR_RETURN(std::string name, publish_log(tmp, dir, base));
  std::string summary = "[korvane run] exit " + std::to_string(code) + ", " +
                        std::to_string(secs) + " s, " + std::to_string(digest.lines()) +
                        " lines, " + std::to_string(redacted_bytes / 1024) + " KB -> runs:" +
                        repo + "/" + name + " (read_span for the rest)";
  KORVANE_TRY_STATUS(write_out(out, digest.render(summary)));
  return code;
}

}  // namespace korvane::runs
