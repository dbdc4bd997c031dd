/*
 * Creates background job threads through a starter that tests can swap out. start_job_thread turns
 * a thread-creation failure into a warning and an empty result, while new_job_thread leaves the
 * exception to its caller.
 */
#include "app/mcp/job_thread.h"

#include <mutex>
#include <system_error>

#include "core/log.h"

namespace korvane::mcp {
namespace {

std::mutex g_starter_mu;
ThreadStarter g_starter;  // empty: std::thread

}  // namespace

std::thread new_job_thread(std::function<void()> body) {
  ThreadStarter starter;
  {
    std::lock_guard<std::mutex> lock(g_starter_mu);
    // The starter is copied under the mutex and run after it is released, so a starter that blocks
    // or throws never holds g_starter_mu.
    starter = g_starter;
  }
  if (starter) return starter(std::move(body));
  return std::thread(std::move(body));
}

std::optional<std::thread> start_job_thread(std::string_view job, std::function<void()> body) {
  try {
    return new_job_thread(std::move(body));
  } catch (const std::system_error& e) {
    log::warn("korvane::mcp", "cannot start a background job", {{"job", job}, {"error", e.what()}});
    return std::nullopt;
  }
}

void join_slot(std::optional<std::thread>& slot) {
  if (slot && slot->joinable()) slot->join();
  // The slot is emptied even when its thread was not joinable.
  slot.reset();
}

void set_thread_starter_for_testing(ThreadStarter starter) {
  std::lock_guard<std::mutex> lock(g_starter_mu);
  g_starter = std::move(starter);
}

}  // namespace korvane::mcp
