/*
 * Keeps one process-wide filter and colour flag behind a mutex and writes formatted lines to
 * standard error. set_filter parses directive text into target-prefix and level pairs and replaces
 * the whole list. enabled picks the directive with the longest matching prefix and compares
 * levels. write does no filtering itself, so callers check enabled first.
 */
#include "core/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "core/utf8.h"

namespace korvane::log {
namespace {

struct Directive {
  std::string target;  // empty: every target
  int level;           // 0: off
};

struct State {
  std::mutex mu;
  // Until a filter is set, one every-target directive at warn applies.
  std::vector<Directive> directives{{"", int(Level::kWarn)}};
  bool color = false;
};

State& state() {
  // Allocated once and never deleted, so it stays usable while static objects are destroyed.
  static State* s = new State();
  return *s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<int> parse_level(std::string_view s) {
  std::string l(s);
  for (char& c : l) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (l == "off") return 0;
  if (l == "error") return 1;
  if (l == "warn") return 2;
  if (l == "info") return 3;
  if (l == "debug") return 4;
  if (l == "trace") return 5;
  return std::nullopt;
}

std::optional<std::vector<Directive>> parse(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    // Without a comma the rest is the last item, and the loop ends after it; empty items such as
    // the middle of "a,,b" are skipped.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(item)) {
        out.push_back({"", *lvl});
      } else {
        // A bare target name enables everything for it, as with the usual env filters.
        bool ident = true;
        for (char c : item)
          if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) ident = false;
        // One malformed item rejects the whole text.
        if (!ident) return std::nullopt;
        out.push_back({std::string(item), 5});
      }
    } else {
      // "a=" fails here, since an empty level does not parse; an empty target before '=' matches
      // every target.
      auto lvl = parse_level(trim(item.substr(eq + 1)));
      if (!lvl) return std::nullopt;
      out.push_back({std::string(trim(item.substr(0, eq))), *lvl});
    }
  }
  return out;
}

}  // namespace

bool set_filter(std::string_view text) {
  auto parsed = parse(text);
  State& s = state();
  std::lock_guard lock(s.mu);
  // Parsing happens before the lock; on failure the old list is dropped, not kept.
  if (!parsed) {
    s.directives = {{"", int(Level::kWarn)}};
    return false;
  }
  s.directives = std::move(*parsed);
  return true;
}

void set_color(bool on) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.color = on;
}

void init_from_env() {
  const char* no_color = std::getenv("NO_COLOR");
  set_color(!(no_color && *no_color));
  const char* v = std::getenv("KORVANE_LOG");
  if (!v) {
    set_filter("warn");
  } else if (!utf8::is_valid(v)) {
    set_filter("warn");
  } else {
    set_filter(v);  // an empty value yields no directives: nothing is written
  }
}

bool enabled(Level level, std::string_view target) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // The most specific (longest) matching target prefix decides.
  int best_len = -1, best_level = 0;
  for (const Directive& d : s.directives) {
    if (target.substr(0, d.target.size()) != d.target) continue;
    // With >=, a later directive of equal length wins, so "info,warn" gives warn. Matching is by
    // raw prefix, so "korvane_index" also covers "korvane_indexer".
    if (int(d.target.size()) >= best_len) {
      best_len = int(d.target.size());
      best_level = d.level;
    }
  }
  // No match, as with an empty list, disables the target; level 0 (off) is below every Level
  // value.
  return best_len >= 0 && int(level) <= best_level;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  // Indexed by the Level's int value, so index 0 is unused; the names are padded to five
  // characters so the columns line up.
  static constexpr const char* kNames[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  static constexpr const char* kColors[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m",
                                            "\x1b[35m"};
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  // The sub-second part: at 12.345678 s past the epoch this is 345678 microseconds.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()) %
                std::chrono::seconds(1);
  std::tm tm{};
  // UTC, matching the Z suffix.
  gmtime_r(&secs, &tm);
  char ts[96];
  std::snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, long(micros.count()));
  State& s = state();
  bool color;
  {
    std::lock_guard lock(s.mu);
    color = s.color;
  }
  std::string line = ts;
  line += ' ';
  int li = int(level);
  if (color) line += kColors[li];
  line += kNames[li];
  if (color) line += "\x1b[0m";
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const Field& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += f.value;
  }
  line += '\n';
  // The mutex serialises this module's writes, so each line goes out in one call without
  // interleaving with another.
  std::lock_guard lock(s.mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace korvane::log
