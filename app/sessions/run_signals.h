// The signals that end a `korvane run` from outside: SIGTERM (a timeout, a supervisor), SIGINT
// (the user's interrupt) and SIGHUP (a closed terminal). While a SignalCatcher lives, each arrival
// of one of them is queued on a pipe that the run's loop polls beside the command's output, so the
// run can pass the signal on to the command and still print and keep what was captured. A signal
// that was ignored when the catcher started stays ignored (a run under nohup keeps ignoring
// SIGHUP). The previous handlers come back when the catcher ends. One catcher at a time.
#pragma once

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "types/result.h"

namespace korvane::runs {

class SignalCatcher {
 public:
  static Result<std::unique_ptr<SignalCatcher>> start();
  ~SignalCatcher();
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

  // Readable when a signal has arrived.
  int fd() const { return read_fd_; }
  // The signals that arrived since the last call, in order.
  std::vector<int> take();

  // The signals caught.
  static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

 private:
  SignalCatcher() = default;
  int read_fd_ = -1;
  int write_fd_ = -1;
  struct sigaction old_[3] = {};
  bool installed_[3] = {};
};

// "SIGTERM", "SIGINT", "SIGHUP", or "signal N".
std::string signal_name(int sig);

}  // namespace korvane::runs
