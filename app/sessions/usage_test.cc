/*
 * Checks the usage report from log files to printed text. It covers token formatting and the
 * percentile at their boundaries, the output for a data directory with no usage folder, and a day
 * file mixing valid, malformed, stale and oddly shaped records whose text report is compared byte
 * for byte. The last test pins how a zero built-in estimate appears in the row, the summary and
 * the JSON.
 */
#include "app/sessions/usage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/temp_dir.h"

namespace korvane::usage {
namespace {

// Current time in seconds, so that written records fall inside the report window.
int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Usage, KtokAndPercentile) {
  // 3999 and 4000 straddle the whole-number limit; 39999 and 40000 straddle the one-decimal limit.
  EXPECT_EQ(ktok(3999), "999");
  EXPECT_EQ(ktok(4000), "1.0k");
  EXPECT_EQ(ktok(39999), "10.0k");
  EXPECT_EQ(ktok(40000), "10k");
  Agg a;
  a.durations = {5};
  EXPECT_EQ(a.p95_ms(), 5u);
  a.durations.clear();
  for (uint64_t i = 1; i <= 20; ++i) a.durations.push_back(i);
  // With 20 values, 95 × 20 / 100 = 19 is the last index, which holds 20.
  EXPECT_EQ(a.p95_ms(), 20u);
  a.durations.clear();
  for (uint64_t i = 100; i >= 1; --i) a.durations.push_back(i);
  // 100 values in descending order: sorting puts 96 at index 95, so the input order does not
  // matter.
  EXPECT_EQ(a.p95_ms(), 96u);
}

TEST(Usage, EmptyDataDirectory) {
  TempDir dir;
  // The temporary directory has no usage folder, so aggregate returns before reading anything.
  Report r = aggregate(dir.path(), 7);
  EXPECT_EQ(print_usage(r, false),
            "usage, last 7 days: 0 calls from 0 server processes, 0 tokens returned\n");
  EXPECT_EQ(print_usage(r, true),
            R"({"days":7,"repos":[],"sessions":0,"tools":[],"total":{"avg_ms":0,"builtin_bytes":0,)"
            R"("bytes":0,"calls":0,"change_pct":null,"compared_bytes":0,"compared_calls":0,)"
            R"("errors":0,"est_tokens":0,"name":"total","p95_ms":0}})"
            "\n");
}

TEST(Usage, ReportOverDayFiles) {
  TempDir dir;
  std::filesystem::create_directories(dir / "usage");
  std::string ts = std::to_string(now_s());
  // Only three records count. The one without ts is outside the window, "not json" fails to parse,
  // and the record padded with whitespace is still read.
  std::ofstream(dir / "usage/2026-12-13.jsonl")
      << R"({"ts":)" << ts << R"(,"tool":"code_search","repo":"web","ms":10,"bytes":8000,"ok":true,"builtin":16000,"pid":1})"
      << "\n"
      << R"({"ts":)" << ts << R"(,"tool":"read_span","repo":null,"ms":30,"bytes":400,"ok":false,"pid":1})"
      << "\r\n"
      << "not json\n"
      << R"({"tool":"old","ms":1})" << "\n"  // no ts: time 0, outside the window
      << R"(  {"ts":)" << ts
      << R"(,"tool":"a_very_long_tool_name_here","repo":"web","ms":2,"bytes":4,"ok":"no","pid":2}  )"
      << "\n";
  // The invalid UTF-8 makes the whole file skipped.
  std::ofstream(dir / "usage/garbage.bin") << "\xff\xfe";
  Report r = aggregate(dir.path(), 1);
  EXPECT_EQ(r.total.calls, 3u);
  EXPECT_EQ(r.total.errors, 1u);
  // Two sessions: pids 1 and 2.
  EXPECT_EQ(r.sessions, 2u);
  // Totals: 8404 bytes are 2101 tokens, printed 2.1k. code_search's 8000 and 16000 bytes give 2.0k
  // against 4.0k, or -50%. web averages (10 + 2) / 2 = 6 ms, and read_span's null repo lands under
  // -.
  EXPECT_EQ(print_usage(r, false),
            "usage, last 1 day: 3 calls from 2 server processes, 2.1k tokens returned\n"
            "vs the built-in tools on the 1 call with a mechanical equivalent: 2.0k tokens "
            "instead of 4.0k (-50%)\n"
            "tool               calls   tokens  built-in  change  avg ms\n"
            "a_very_long_tool_name_here     1        1         -       -       2\n"
            "code_search            1     2.0k      4.0k    -50%      10\n"
            "read_span              1      100         -       -      30\n"
            "repo               calls   tokens  built-in  change  avg ms\n"
            "-                      1      100         -       -      30\n"
            "web                    2     2.0k      4.0k    -50%       6\n");
}

TEST(Usage, ZeroBuiltinEstimateIsACost) {
  TempDir dir;
  std::filesystem::create_directories(dir / "usage");
  // The single record is written without a trailing newline and is still read.
  std::ofstream(dir / "usage/d.jsonl")
      << R"({"ts":)" << now_s() << R"(,"tool":"t","repo":"r","ms":1,"bytes":40,"builtin":0})";
  Report r = aggregate(dir.path(), 7);
  // builtin 0 counts the call as compared but yields no percentage, so the cells read 0 and cost.
  // 40 bytes are 10 tokens.
  EXPECT_EQ(render_row("t", r.tools["t"]),
            "t                      1       10         0    cost       1");
  // No comparison line follows, because builtin_bytes is zero.
  EXPECT_EQ(render_summary(r),
            "usage, last 7 days: 1 call from 1 server process, 10 tokens returned");
  EXPECT_TRUE(to_json(r)["total"]["change_pct"].is_null());
}

}  // namespace
}  // namespace korvane::usage
