#include "app/sessions/run_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace korvane::runs {
namespace {

// The write end of the live catcher's pipe; -1 when none lives.
std::atomic<int> g_write_fd{-1};

extern "C" void on_signal(int sig) {
  const int saved = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);  // a full pipe already says that signals are waiting
  }
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<SignalCatcher>> SignalCatcher::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Error::from_errno("creating the signal pipe", errno);
  }
  std::unique_ptr<SignalCatcher> c(new SignalCatcher());
  c->read_fd_ = fds[0];
  c->write_fd_ = fds[1];
  g_write_fd.store(fds[1]);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction old {};
    if (::sigaction(kSignals[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(kSignals[i], &sa, &c->old_[i]) == 0) c->installed_[i] = true;
  }
  return c;
}

SignalCatcher::~SignalCatcher() {
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    if (installed_[i]) ::sigaction(kSignals[i], &old_[i], nullptr);
  }
  g_write_fd.store(-1);
  ::close(read_fd_);
  ::close(write_fd_);
}

std::vector<int> SignalCatcher::take() {
  std::vector<int> out;
  unsigned char buf[64];
  for (;;) {
    ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) out.push_back(buf[i]);
  }
  return out;
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace korvane::runs
