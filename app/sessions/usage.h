// The usage report: how the MCP tools were used over the last days, read from the usage log that
// every MCP server appends to (<data>/usage/<date>.jsonl): calls, failures, tokens returned,
// latency, and how much the index tools returned against the agent's built-in tools.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "types/json.h"

namespace korvane::usage {

struct Agg {
  std::vector<uint64_t> durations;  // milliseconds, one per call
  uint64_t calls = 0;
  uint64_t errors = 0;
  uint64_t bytes = 0;
  uint64_t compared_calls = 0;
  uint64_t compared_bytes = 0;
  uint64_t builtin_bytes = 0;

  uint64_t est_tokens() const { return bytes / 4; }
  uint64_t avg_ms() const;
  uint64_t p95_ms() const;
  // (compared − built-in) / built-in in percent, rounded half away from zero; none without a
  // built-in estimate.
  std::optional<int64_t> change_pct() const;
};

struct Report {
  Agg total;
  uint64_t days = 0;
  uint64_t sessions = 0;  // distinct server processes
  std::map<std::string, Agg> tools;
  std::map<std::string, Agg> repos;
};

// Never fails: unreadable files and malformed lines are skipped.
Report aggregate(const std::string& data_dir, uint64_t days);
Json to_json(const Report& report);
std::string render_row(const std::string& name, const Agg& agg);
std::string render_summary(const Report& report);
std::string ktok(uint64_t bytes);

// The `usage` command's output.
std::string print_usage(const Report& report, bool json);

}  // namespace korvane::usage
