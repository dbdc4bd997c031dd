// The korvane executable: start-up checks, logging, then one command line.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/main/entry.h"
#include "core/log.h"

namespace {

// The data-parallel pool and the servers need threads; a process that cannot start one fails
// here, before any command touches the data directory.
bool threads_start(std::string& why) {
  try {
    std::thread t([] {});
    t.join();
    return true;
  } catch (const std::system_error& e) {
    why = e.what();
    return false;
  }
}

// Commands read many files at once (a shard is opened, locked and closed again, but the
// extraction pool, git and the servers hold descriptors of their own): take the whole allowance
// the hard limit grants instead of the soft default, which is often 1,024. Best effort.
void raise_descriptor_limit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  if (!threads_start(why)) {
    std::fprintf(stderr, "Failed building the Runtime: worker threads could not start: %s\n",
                 why.c_str());
    return 101;
  }
  raise_descriptor_limit();
  // A write into a pipe whose reader is gone (a git child that exited early, a client that
  // hung up) fails with EPIPE instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  korvane::log::init_from_env();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return korvane::app::run_cli(args);
}
