// The thread that closes the engines a reload or the view cache replaced. An engine handed to
// requests is closed by whoever lets go of it last, and that is often a request: closing one
// unmaps the shards no newer engine shares and frees its caches and tables, milliseconds that
// request would wait for its reply to go out. An engine adopted here is instead handed, when
// its last holder lets go, to one background thread that closes it at a lower scheduling
// weight, so letting go costs a request a short queue push.
//
// The queue is bounded: when it is full (the thread is far behind), the releasing thread closes
// the engine itself rather than let closed engines pile up. The reaper's destructor closes what
// is queued and joins the thread; engines let go of afterwards are closed where they are let go
// of. Nothing is left open at exit, whatever the order of the last releases. When no thread can
// be started, every engine is closed where it is let go of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "query/engine.h"

namespace korvane::serve {

using EnginePtr = std::shared_ptr<const query::Engine>;

class EngineReaper {
 public:
  // Engines queued for closing at most. A reload replaces the shared engine and at most one
  // view per cache entry; this leaves room for two such rounds.
  static constexpr size_t kMaxPending = 160;

  explicit EngineReaper(size_t max_pending = kMaxPending);
  // Closes the queued engines and joins the thread.
  ~EngineReaper();
  EngineReaper(const EngineReaper&) = delete;
  EngineReaper& operator=(const EngineReaper&) = delete;

  // A handle to `engine` that, when its last copy goes, queues the engine for the thread.
  EnginePtr adopt(std::unique_ptr<query::Engine> engine);

  // Returns once no engine is queued or being closed: a reload calls it before it opens the
  // next engine, so the queue never grows with reloads faster than the thread keeps up.
  void wait_idle();

  struct Counts {
    uint64_t on_thread = 0;  // engines closed by the reaper's thread
    uint64_t in_place = 0;   // closed where they were let go of (queue full or reaper gone)
  };
  Counts counts() const;

  // Called on the reaper's thread before each engine it closes, for tests that need an engine
  // to stay queued a while.
  void set_before_close_for_testing(std::function<void()> hook);

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

}  // namespace korvane::serve
