#include "app/mcp/job_thread.h"

#include <system_error>

#include "core/log.h"

namespace korvane::mcp {

std::optional<std::thread> start_job_thread(std::string_view job, std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    log::warn("korvane::mcp", "cannot start a background job", {{"job", job}, {"error", e.what()}});
    return std::nullopt;
  }
}

void join_slot(std::optional<std::thread>& slot) {
  if (slot && slot->joinable()) slot->join();
  slot.reset();
}

}  // namespace korvane::mcp
