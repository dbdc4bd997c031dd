// The clean-up of team overlays nobody has touched for a while: at start-up and 600 seconds after
// each pass ends, on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::serve {

inline constexpr std::chrono::seconds kJanitorPeriod{600};
// The longest time-to-live in days; larger values are clamped to it (it still fits a count of
// nanoseconds).
inline constexpr uint64_t kMaxTeamTtlDays = 100'000;

// KORVANE_TEAM_TTL_DAYS as a number of days: trimmed, an unsigned decimal with an optional '+';
// unset, empty, negative or unparsable gives 7, 0 gives 1, and huge values are clamped.
uint64_t team_ttl_days(std::optional<std::string_view> value);
// The variable as read from the environment.
std::chrono::seconds team_ttl_from_env();

// One pass: removes the overlays older than `ttl`; returns how many.
size_t prune_pass(const std::string& data_dir, std::chrono::seconds ttl);

}  // namespace korvane::serve
