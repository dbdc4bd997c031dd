// Starting a background job's thread. A thread that cannot be created (the process is out of
// threads or memory) must not end the server: the failure is logged and the job is skipped.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <thread>

namespace korvane::mcp {

// A new thread running `body`, or nothing after the WARN "cannot start a background job" (fields
// `job` and `error`).
std::optional<std::thread> start_job_thread(std::string_view job, std::function<void()> body);

// A new thread running `body`, made as start_job_thread makes its threads; throws
// std::system_error as std::thread does, for callers that report the failure themselves.
std::thread new_job_thread(std::function<void()> body);

// Waits for the thread in `slot`, if any, and empties the slot.
void join_slot(std::optional<std::thread>& slot);

// What new_job_thread creates threads with. Tests stand in one that throws std::system_error
// as a process out of threads does; an empty starter restores std::thread.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;
void set_thread_starter_for_testing(ThreadStarter starter);

}  // namespace korvane::mcp
