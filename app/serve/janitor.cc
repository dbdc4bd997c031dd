/*
 * Reads the team overlay time-to-live from the environment as whole days, turns it into seconds,
 * and hands one removal pass over a data folder to prune_stale_overlays.
 */
#include "app/serve/janitor.h"

#include <cstdlib>

#include "app/serve/overlay_layers.h"
#include "core/utf8.h"

namespace korvane::serve {

uint64_t team_ttl_days(std::optional<std::string_view> value) {
  constexpr uint64_t kDefault = 7;
  // Invalid UTF-8 falls back to the default before any trimming is done.
  if (!value || !utf8::is_valid(*value)) return kDefault;
  std::string_view s = *value;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  uint64_t days = 0;
  bool huge = false;
  // Once the value passes kMaxTeamTtlDays, later digits are still checked but no longer added in,
  // so the sum cannot overflow. For example, "100001" becomes huge at its sixth digit and gives
  // kMaxTeamTtlDays, while "12x" still gives 7.
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    if (!huge) {
      days = days * 10 + uint64_t(c - '0');
      huge = days > kMaxTeamTtlDays;
    }
  }
  if (huge) return kMaxTeamTtlDays;
  return days == 0 ? 1 : days;
}

std::chrono::seconds team_ttl_from_env() {
  const char* v = std::getenv("KORVANE_TEAM_TTL_DAYS");
  const uint64_t days = team_ttl_days(v ? std::optional<std::string_view>(v) : std::nullopt);
  // At most 100,000 days times 86,400 seconds is 8.64e9, well inside int64_t.
  return std::chrono::seconds(int64_t(days) * 86'400);
}

size_t prune_pass(const std::string& data_dir, std::chrono::seconds ttl) {
  return prune_stale_overlays(data_dir, ttl);
}

}  // namespace korvane::serve
