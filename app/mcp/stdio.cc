#include "app/mcp/stdio.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "core/log.h"
#include "core/utf8.h"
#include "symbols/unicode_space.h"

namespace korvane::mcp {
namespace {

// The write end of a pipe the signal handler writes to, so that the loop wakes up.
std::atomic<int> g_signal_fd{-1};

extern "C" void on_stop_signal(int) {
  const int fd = g_signal_fd.load();
  if (fd >= 0) {
    const char b = 1;
    ssize_t n = ::write(fd, &b, 1);
    (void)n;
  }
}

// Installs the handlers for the life of one loop and restores the old ones after.
class StopSignals {
 public:
  StopSignals() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    g_signal_fd.store(fds_[1]);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
    struct sigaction ign;
    std::memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, &old_pipe_);
  }
  ~StopSignals() {
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
    g_signal_fd.store(-1);
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int read_fd() const { return fds_[0]; }

 private:
  static constexpr int kSignals[3] = {SIGTERM, SIGINT, SIGHUP};
  int fds_[2];
  struct sigaction old_[3];
  struct sigaction old_pipe_;
};

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return Error::from_errno("writing standard output", errno);
    }
    data.remove_prefix(size_t(n));
  }
  return ok_status();
}

std::string parse_error_text(const std::string& what) {
  // nlohmann's text: "[json.exception.parse_error.101] parse error at line 1, column 2: ...".
  std::string_view s = what;
  if (size_t close = s.find("] "); !s.empty() && s[0] == '[' && close != s.npos) {
    s.remove_prefix(close + 2);
  }
  if (s.substr(0, 12) == "parse error ") s.remove_prefix(12);
  return "parse error: " + std::string(s);
}

// The idle work's wait for the prewarm: asked again this often, at most this many times.
constexpr int kIdleWaitMs = 20;
constexpr int kIdleWaits = 3000;

std::string reply_line(const Json& reply) { return dump_json(reply); }

std::string overlong_reply() {
  return reply_line(
      error_response(nullptr, kParseError,
                     "parse error: line longer than " + std::to_string(kMaxLineBytes) + " bytes"));
}

}  // namespace

size_t json_nesting(std::string_view text, size_t limit) {
  size_t depth = 0, max_depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) max_depth = depth;
      if (max_depth > limit) return max_depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return max_depth;
}

std::optional<std::string> handle_line(McpServer& server, std::string_view line) {
  if (line.size() > kMaxLineBytes) return overlong_reply();
  // A line that is not UTF-8 cannot be a JSON text: it is answered like any other line that does
  // not parse, and the session goes on (one bad byte must not take every tool away).
  if (!utf8::is_valid(line)) {
    size_t at = 0;
    while (at < line.size()) {
      const size_t n = utf8::sequence_length(line, at);
      if (n == 0) break;
      at += n;
    }
    return reply_line(error_response(nullptr, kParseError,
                                     "parse error: invalid UTF-8 at byte " + std::to_string(at)));
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = symbols::trim_unicode_space(line);
  if (line.empty()) return std::nullopt;
  if (json_nesting(line, kMaxNesting) > kMaxNesting) {
    return reply_line(error_response(
        nullptr, kParseError,
        "parse error: nesting deeper than " + std::to_string(kMaxNesting) + " levels"));
  }
  Json message;
  try {
    message = Json::parse(line);
  } catch (const Json::exception& e) {
    return reply_line(error_response(nullptr, kParseError, parse_error_text(e.what())));
  }
  if (message.is_array()) {
    Json replies = Json::array();
    for (const Json& element : message) {
      if (std::optional<Json> r = server.handle_one(element)) replies.push_back(std::move(*r));
    }
    if (replies.empty()) return std::nullopt;
    return reply_line(replies);
  }
  std::optional<Json> r = server.handle_one(message);
  if (!r) return std::nullopt;
  return reply_line(*r);
}

Status run_mcp_stdio(std::unique_ptr<McpServer> server, int in_fd, int out_fd) {
  StopSignals signals;
  std::string buf;
  size_t scanned = 0;     // bytes of buf already searched for a line feed
  bool overlong = false;  // skipping the rest of a line past kMaxLineBytes
  bool eof = false;
  Status status = ok_status();
  char chunk[1 << 16];
  McpServer::IdleStep idle = McpServer::IdleStep::kRan;
  int idle_waits = 0;

  // The jobs a call finds due start once its reply is written (or found to be none).
  server->start_jobs_after_reply(true);
  auto process = [&](std::string_view line) -> Status {
    std::optional<std::string> reply = handle_line(*server, line);
    Status written = ok_status();
    if (reply) {
      reply->push_back('\n');
      written = write_all(out_fd, *reply);
    }
    server->start_due_jobs();
    return written;
  };

  while (status.ok()) {
    // Every complete line in the buffer first.
    size_t lf;
    while (status.ok() && (lf = buf.find('\n', scanned)) != std::string::npos) {
      if (overlong) {
        overlong = false;
      } else {
        status = process(std::string_view(buf).substr(0, lf));
      }
      buf.erase(0, lf + 1);
      scanned = 0;
    }
    if (!status.ok()) break;
    scanned = buf.size();
    if (buf.size() > kMaxLineBytes) {
      if (!overlong) status = write_all(out_fd, overlong_reply() + "\n");
      overlong = true;
      buf.clear();
      scanned = 0;
      if (!status.ok()) break;
    }
    if (eof) {
      if (!buf.empty() && !overlong) status = process(buf);
      break;
    }
    // While no input waits, the server's idle work runs a step at a time; a step it cannot run
    // yet is asked for again after kIdleWaitMs, and not at all after kIdleWaits such waits.
    int timeout = -1;
    if (idle == McpServer::IdleStep::kRan) timeout = 0;
    if (idle == McpServer::IdleStep::kWaiting) timeout = kIdleWaitMs;
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {signals.read_fd(), POLLIN, 0}};
    int r = ::poll(fds, signals.read_fd() >= 0 ? 2 : 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      status = Error::from_errno("waiting for standard input", errno);
      break;
    }
    if (r == 0) {
      idle = server->idle_step();
      if (idle == McpServer::IdleStep::kWaiting && ++idle_waits > kIdleWaits) {
        idle = McpServer::IdleStep::kDone;
      }
      continue;
    }
    if (signals.read_fd() >= 0 && fds[1].revents != 0) break;  // a stop signal: as end of input
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      status = Error::from_errno("reading standard input", errno);
      break;
    }
    if (n == 0) {
      eof = true;
      continue;
    }
    buf.append(chunk, size_t(n));
  }
  // End of input, a stop signal or a failure: the session's work is finished the same way.
  server->finish_background_work();
  server.reset();
  return status;
}

}  // namespace korvane::mcp
