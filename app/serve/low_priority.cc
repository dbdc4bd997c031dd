#include "app/serve/low_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "core/parallel.h"

namespace korvane::serve {

void run_at_low_priority(const std::function<void()>& work) {
  // The process's pool threads start with the loops that first need them and inherit the
  // niceness of the thread that starts them: they are all started here, at the server's own
  // priority, so that a loop inside the lowered work (a server that had no index before its
  // first reload) does not leave every request's loops lowered for the rest of the process.
  parallel::start_threads();
  std::thread thread;
  try {
    thread = std::thread([&work] {
      // Linux keeps a niceness per thread: this lowers the new thread alone. Raising it again is
      // never needed, as the thread ends with the work.
      const pid_t tid = ::gettid();
      errno = 0;
      const int nice = ::getpriority(PRIO_PROCESS, id_t(tid));
      if (errno == 0) (void)::setpriority(PRIO_PROCESS, id_t(tid), nice + kLowPriorityNice);
      work();
    });
  } catch (const std::system_error&) {
    work();
    return;
  }
  thread.join();
}

}  // namespace korvane::serve
