/*
 * Reads the per-day JSON-lines usage logs under <data>/usage, keeps the records whose ts falls
 * inside the requested window, and folds each record into three Agg counters: one for its tool,
 * one for its repo and the overall total. Agg keeps running sums plus every duration, so the
 * average, the 95th percentile and the percentage change against the built-in byte estimate can be
 * derived later. to_json turns a Report into nested objects, render_summary and render_row build
 * the plain text, and print_usage picks one of the two forms. Token figures are bytes divided by
 * four throughout.
 */
#include "app/sessions/usage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <set>

#include "core/file_util.h"
#include "core/utf8.h"

namespace korvane::usage {
namespace {

// Yields a value only when it is a non-negative integer. A missing key, a string, a float or a
// negative number gives nullopt, so callers fall back to their defaults.
std::optional<uint64_t> as_u64(const Json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_number_unsigned()) {
    // Non-negative integers parsed from text are unsigned; negative ones and floats are not.
    if (it != line.end() && it->is_number_integer() && it->get<int64_t>() >= 0) {
      return static_cast<uint64_t>(it->get<int64_t>());
    }
    return std::nullopt;
  }
  return it->get<uint64_t>();
}

// Returns the fallback for a missing key and for any non-string value, so a null repo becomes the
// caller's "-".
std::string as_text(const Json& line, const char* key, const char* fallback) {
  auto it = line.find(key);
  return it != line.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Every record counts toward calls, bytes and durations. Only records that carry a builtin
// estimate also count toward the compared totals, so compared_bytes covers the same calls as
// builtin_bytes and the two can be set against each other.
void add(Agg& a, uint64_t ms, bool failed, uint64_t bytes, std::optional<uint64_t> builtin) {
  a.calls += 1;
  if (failed) a.errors += 1;
  a.bytes += bytes;
  if (builtin) {
    a.compared_calls += 1;
    a.compared_bytes += bytes;
    a.builtin_bytes += *builtin;
  }
  a.durations.push_back(ms);
}

Json row(const std::string& name, const Agg& a) {
  auto change = a.change_pct();
  return Json{{"name", name},
              {"calls", a.calls},
              {"errors", a.errors},
              {"bytes", a.bytes},
              {"est_tokens", a.est_tokens()},
              {"avg_ms", a.avg_ms()},
              {"p95_ms", a.p95_ms()},
              {"compared_calls", a.compared_calls},
              {"compared_bytes", a.compared_bytes},
              {"builtin_bytes", a.builtin_bytes},
              {"change_pct", change ? Json(*change) : Json(nullptr)}};
}

// Width is counted in UTF-8 code points, because bytes of the form 10xxxxxx continue a character
// and are not counted. Longer text is never cut, so a long name pushes the later columns to the
// right.
std::string pad_right(std::string s, size_t width) {
  size_t chars = 0;
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  if (chars < width) s.append(width - chars, ' ');
  return s;
}

// Counts characters the same way as pad_right, but puts the spaces in front so figures line up on
// the right.
std::string pad_left(const std::string& s, size_t width) {
  size_t chars = 0;
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  return chars < width ? std::string(width - chars, ' ') + s : s;
}

std::string signed_text(int64_t v) { return (v >= 0 ? "+" : "") + std::to_string(v); }

std::string line_of(const std::string& c1, const std::string& c2, const std::string& c3,
                    const std::string& c4, const std::string& c5, const std::string& c6) {
  // Column widths are 18, 6, 9, 10, 8 and 8: the name is left-aligned and the figures
  // right-aligned.
  return pad_right(c1, 18) + pad_left(c2, 6) + pad_left(c3, 9) + pad_left(c4, 10) +
         pad_left(c5, 8) + pad_left(c6, 8);
}

}  // namespace

uint64_t Agg::avg_ms() const {
  if (calls == 0) return 0;
  uint64_t sum = 0;
  for (uint64_t d : durations) sum += d;
  // Integer division truncates: durations 10 and 2 give 6, and 10 and 1 give 5.
  return sum / calls;
}

uint64_t Agg::p95_ms() const {
  if (durations.empty()) return 0;
  std::vector<uint64_t> sorted = durations;
  std::sort(sorted.begin(), sorted.end());
  size_t n = sorted.size();
  // Takes the element at index 95n/100, capped at the last. For example, 20 values give index 19,
  // the largest; 100 values give index 95, the 96th smallest; one value gives index 0.
  return sorted[std::min(n - 1, 95 * n / 100)];
}

std::optional<int64_t> Agg::change_pct() const {
  // A zero estimate has no percentage, whether it is absent or logged as 0. The renderers then
  // show "cost" if any call was compared.
  if (builtin_bytes == 0) return std::nullopt;
  // Example: compared 8000 and builtin 16000 give (8000 − 16000) / 16000 × 100 = −50.
  double v = (static_cast<double>(compared_bytes) - static_cast<double>(builtin_bytes)) /
             static_cast<double>(builtin_bytes) * 100.0;
  double r = std::round(v);  // halves away from zero
  // Results at or beyond the int64 bounds are clamped to those bounds before the cast.
  if (r >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

Report aggregate(const std::string& data_dir, uint64_t days) {
  Report report;
  report.days = days;
  // Seconds since the epoch. A clock set before the epoch gives a negative count, and then no
  // record is filtered by time.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  bool clock_valid = now >= 0;
  uint64_t cutoff = 0;
  if (clock_valid) {
    // The window is days × 86400 seconds, saturating instead of wrapping, and the cutoff stops at
    // zero. With days 1, a record qualifies when its ts is no earlier than 86400 seconds before
    // now.
    uint64_t span = days > UINT64_MAX / 86400 ? UINT64_MAX : days * 86400;
    cutoff = static_cast<uint64_t>(now) > span ? static_cast<uint64_t>(now) - span : 0;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir + "/usage", ec);
  // A missing or unreadable usage directory yields an empty report with only days set.
  if (ec) return report;
  std::set<uint64_t> pids;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // An error while advancing ends the scan, but the records already counted are kept.
    if (ec) break;
    auto text = read_file(it->path().string());
    // Unreadable files and files that are not valid UTF-8 are skipped whole, whatever their name.
    if (!text.ok() || !utf8::is_valid(*text)) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // The last line needs no trailing newline. A CRLF ending is trimmed so the carriage return
      // does not reach the parser.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto parsed = parse_json(line);
      if (!parsed) continue;
      const Json& j = *parsed;
      if (!j.is_object()) {
        // Only objects carry members; any other value counts with every default.
      }
      auto get_u64 = [&](const char* k) { return j.is_object() ? as_u64(j, k) : std::nullopt; };
      // A missing ts counts as 0. That lies before any cutoff once the clock is valid, so such
      // records drop out.
      uint64_t ts = get_u64("ts").value_or(0);
      if (clock_valid && ts < cutoff) continue;
      std::string tool = j.is_object() ? as_text(j, "tool", "?") : "?";
      std::string repo = j.is_object() ? as_text(j, "repo", "-") : "-";
      uint64_t ms = get_u64("ms").value_or(0);
      uint64_t bytes = get_u64("bytes").value_or(0);
      bool failed = false;
      if (j.is_object()) {
        auto ok = j.find("ok");
        // Only an explicit false marks a failure. A missing ok, or a non-boolean such as "no",
        // counts as success.
        failed = ok != j.end() && ok->is_boolean() && !ok->get<bool>();
      }
      std::optional<uint64_t> builtin = get_u64("builtin");
      // Records without a pid all share pid 0, so together they count as one session.
      pids.insert(get_u64("pid").value_or(0));
      // Each record feeds three counters. operator[] creates a map entry on first use, and the
      // maps keep names sorted for output.
      add(report.tools[tool], ms, failed, bytes, builtin);
      add(report.repos[repo], ms, failed, bytes, builtin);
      add(report.total, ms, failed, bytes, builtin);
    }
  }
  report.sessions = pids.size();
  return report;
}

Json to_json(const Report& report) {
  // Rows follow the maps' sorted key order, and the total row is always named total.
  Json tools = Json::array(), repos = Json::array();
  for (const auto& [name, a] : report.tools) tools.push_back(row(name, a));
  for (const auto& [name, a] : report.repos) repos.push_back(row(name, a));
  return Json{{"days", report.days},
              {"sessions", report.sessions},
              {"tools", std::move(tools)},
              {"repos", std::move(repos)},
              {"total", row("total", report.total)}};
}

std::string ktok(uint64_t bytes) {
  uint64_t tokens = bytes / 4;
  // Below 4000 bytes the token count is printed whole (3999 gives 999). Below 40000 it is
  // tokens/1000 with one decimal (39999 gives 9999 tokens, printed 10.0k). From 40000 up it is
  // bytes/4000, truncated (40000 gives 10k).
  if (bytes < 4000) return std::to_string(tokens);
  if (bytes < 40000) {
    // printf rounds the exact binary value, ties to even, as the text has always been made.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1fk", static_cast<double>(tokens) / 1000.0);
    return buf;
  }
  return std::to_string(bytes / 4000) + "k";
}

std::string render_row(const std::string& name, const Agg& a) {
  // The built-in cell is "0" when calls were compared but the estimate summed to zero, and "-"
  // when no call was compared. The change cell below follows the same split, using "cost".
  std::string builtin = a.builtin_bytes != 0 ? ktok(a.builtin_bytes)
                        : a.compared_calls != 0 ? "0"
                                                : "-";
  auto change = a.change_pct();
  std::string change_cell = change ? signed_text(*change) + "%"
                            : a.compared_calls != 0 ? "cost"
                                                    : "-";
  return line_of(name, std::to_string(a.calls), ktok(a.bytes), builtin, change_cell,
                 std::to_string(a.avg_ms()));
}

std::string render_summary(const Report& r) {
  const Agg& t = r.total;
  std::string out = "usage, last " + std::to_string(r.days) + " day" + (r.days == 1 ? "" : "s") +
                    ": " + std::to_string(t.calls) + " call" + (t.calls == 1 ? "" : "s") +
                    " from " + std::to_string(r.sessions) + " server process" +
                    (r.sessions == 1 ? "" : "es") + ", " + ktok(t.bytes) + " tokens returned";
  // change_pct has a value here because builtin_bytes is non-zero, so the dereference below holds.
  if (t.builtin_bytes != 0) {
    out += "\nvs the built-in tools on the " + std::to_string(t.compared_calls) + " call" +
           (t.compared_calls == 1 ? "" : "s") + " with a mechanical equivalent: " +
           ktok(t.compared_bytes) + " tokens instead of " + ktok(t.builtin_bytes) + " (" +
           signed_text(*t.change_pct()) + "%)";
  }
  return out;
}

std::string print_usage(const Report& report, bool json) {
  // The JSON form ends with a newline, like the text form.
  if (json) return dump_json(to_json(report)) + "\n";
  std::string out = render_summary(report);
  // Each record enters both maps, so tools and repos are empty together. An empty report prints
  // only the summary line.
  if (!report.tools.empty()) {
    out += "\n" + line_of("tool", "calls", "tokens", "built-in", "change", "avg ms");
    for (const auto& [name, a] : report.tools) out += "\n" + render_row(name, a);
    out += "\n" + line_of("repo", "calls", "tokens", "built-in", "change", "avg ms");
    for (const auto& [name, a] : report.repos) out += "\n" + render_row(name, a);
  }
  return out + "\n";
}

}  // namespace korvane::usage
