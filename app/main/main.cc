// The korvane executable: start-up checks, logging, then one command line.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "app/main/entry.h"
#include "app/main/out_of_memory.h"
#include "app/search_commands.h"
#include "core/log.h"

namespace {

// The data-parallel pool and the servers need threads; a process that cannot start one fails
// here, before any command touches the data directory. The probe thread runs detached on a stack
// of the executable's own and does nothing: the check costs one clone, and the process goes on
// without waiting for the thread to run or to end (no stack is mapped, advised or unmapped for
// it). A failure is described as std::thread describes it (the error code's message).
void* probe_thread(void*) { return nullptr; }

alignas(64) char g_probe_stack[64 * 1024];

// Starts the probe detached, on the executable's stack when `own_stack`, else on a default one.
int start_probe(bool own_stack) {
  pthread_attr_t attr;
  int err = ::pthread_attr_init(&attr);
  if (err != 0) return err;
  if (own_stack) err = ::pthread_attr_setstack(&attr, g_probe_stack, sizeof(g_probe_stack));
  if (err == 0) err = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  if (err == 0) err = ::pthread_create(&t, &attr, probe_thread, nullptr);
  ::pthread_attr_destroy(&attr);
  return err;
}

// The thread sanitizer's runtime wants more of a thread's stack than the probe's holds, and says
// so on standard error: its builds start the probe on a default stack.
#if defined(__SANITIZE_THREAD__)
constexpr bool kProbeOnOwnStack = false;
#else
constexpr bool kProbeOnOwnStack = true;
#endif

bool threads_start(std::string& why) {
  // A process whose threads need more than that stack (a large static TLS) is refused it: the
  // probe then runs on a default stack, as the pool's threads do, and only that failure fails
  // the process.
  if (kProbeOnOwnStack && start_probe(true) == 0) return true;
  const int err = start_probe(false);
  if (err == 0) return true;
  why = std::generic_category().message(err);
  return false;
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
  korvane::app::handle_out_of_memory(args);
  korvane::app::keep_index_until_exit(true);
  bool ran = false;
  const int status = korvane::app::run_cli(args, &ran);
  if (!ran || korvane::app::index_kept_until_exit()) {
    // Everything the parser or the search printed is written, and nothing that ran needs its
    // objects torn down: the system releases the index (and the rest) with the process.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
