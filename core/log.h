// Structured logging to standard error. Each event has a level, a target named after the module
// that emits it ("korvane_index::shard") and named fields. The filter comes from KORVANE_LOG:
// comma-separated directives, each a bare level (every target) or "target=level" (targets that
// begin with that text). Unset, not UTF-8 or unparsable: "warn". Set but empty: nothing.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace korvane::log {

enum class Level { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

struct Field {
  std::string_view key;
  std::string value;
  Field(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  template <typename N, typename = std::enable_if_t<std::is_arithmetic_v<N>>>
  Field(std::string_view k, N v) : key(k), value(std::to_string(v)) {}
};

// Reads KORVANE_LOG and NO_COLOR (colour is on unless NO_COLOR is set and not empty). Without a
// call, the filter is "warn" and colour is off.
void init_from_env();
// Sets the filter from directive text (as KORVANE_LOG would); false when it does not parse,
// in which case the filter becomes "warn".
bool set_filter(std::string_view directives);
void set_color(bool on);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(Level::kError, target)) write(Level::kError, target, msg, f);
}
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(Level::kWarn, target)) write(Level::kWarn, target, msg, f);
}
inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(Level::kInfo, target)) write(Level::kInfo, target, msg, f);
}
inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(Level::kDebug, target)) write(Level::kDebug, target, msg, f);
}

}  // namespace korvane::log
