// Work of the server's own that no request waits for (the opening of a reloaded engine and its
// views), run on a thread of its own at a lower scheduling weight, so that on a busy machine it
// takes the cores the request threads leave rather than time slices from under them.
#pragma once

#include <functional>

namespace korvane::serve {

// The niceness the work runs at, above the server's own.
inline constexpr int kLowPriorityNice = 10;

// Runs `work` on a new thread lowered by kLowPriorityNice and returns when it ends. When no
// thread can be started, or its priority not lowered, `work` still runs (on the calling thread
// in the first case).
void run_at_low_priority(const std::function<void()>& work);

}  // namespace korvane::serve
