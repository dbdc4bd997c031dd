/*
 * Reads KORVANE_CRASH_AT on each call and sends SIGKILL to its own process when it equals step.
 */
#include "embed/crash_point.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace korvane::embed {

void crash_point(std::string_view step) {
  const char* at = std::getenv("KORVANE_CRASH_AT");
  if (at != nullptr && step == at) ::kill(::getpid(), SIGKILL);
}

}  // namespace korvane::embed
