// A test hook of the crash tests: a named step of a run where the process can be killed.
#pragma once

#include <string_view>

namespace korvane::embed {

// Kills the process (SIGKILL) when the environment variable KORVANE_CRASH_AT names `step`;
// otherwise nothing.
void crash_point(std::string_view step);

}  // namespace korvane::embed
