#include "app/printers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/utf8.h"

namespace korvane::app {
namespace {

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string location(const SearchHit& h) {
  return h.repo + ":" + h.path + ":" + std::to_string(h.line) + ":" + std::to_string(h.col);
}

}  // namespace

std::string fixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string pad_right(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = char_count(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view s, size_t width) {
  size_t n = char_count(s);
  std::string out;
  if (n < width) out.assign(width - n, ' ');
  out += s;
  return out;
}

std::string format_hits(const std::vector<SearchHit>& hits) {
  std::vector<std::string> locs;
  locs.reserve(hits.size());
  size_t width = 0;  // in bytes, while the padding counts characters
  for (const SearchHit& h : hits) {
    locs.push_back(location(h));
    width = std::max(width, locs.back().size());
  }
  std::string out;
  for (size_t i = 0; i < hits.size(); ++i) {
    out += pad_right(locs[i], width);
    out += "  ";
    out += fixed(hits[i].score, 2);
    out += "  ";
    out += hits[i].snippet;
    out += '\n';
  }
  return out;
}

std::string format_stats(const EngineStats& s) {
  std::string out = "repos:           " + std::to_string(s.repos.size()) + "\n";
  for (const std::string& r : s.repos) out += "  - " + r + "\n";
  out += "docs:            " + std::to_string(s.doc_count) + "\n";
  out += "total raw bytes: " + std::to_string(s.total_raw_bytes) + "\n";
  out += "shards:          " + std::to_string(s.shard_count) + "\n";
  out += "index bytes:     " + std::to_string(s.index_bytes) + "\n";
  out += "cas entries:     " + std::to_string(s.cas_entries) + "\n";
  out += "cas bytes:       " + std::to_string(s.cas_bytes) + "\n";
  return out;
}

std::string format_next_steps(std::string_view data_dir) {
  std::string d = utf8::lossy(data_dir);
  return "\nready. try:\n"
         "  korvane search \"<identifier or words>\" --mode hybrid --data-dir " +
         d + "\n" + "  korvane mcp --data-dir " + d +
         "      # for Claude Code / any MCP harness\n" + "  korvane sync --data-dir " + d +
         "     # keep it fresh (cron every 15 min)\n";
}

std::string format_report(const ingest::IndexReport& r) {
  return "repo '" + r.repo + "' @ " + r.commit.substr(0, std::min<size_t>(12, r.commit.size())) +
         "\n  docs:    " + std::to_string(r.added) + " added, " + std::to_string(r.deleted) +
         " deleted, " + std::to_string(r.unchanged) +
         " unchanged\n  cas:     " + std::to_string(r.cas_hits) + " hits, " +
         std::to_string(r.cas_misses) + " misses\n  bytes:   " + std::to_string(r.bytes) +
         " indexed\n  elapsed: " + std::to_string(r.took_ms) + " ms\n";
}

std::string format_cas_stats(uint64_t entries, uint64_t bytes) {
  return "cas entries: " + std::to_string(entries) + "\ncas bytes:   " + std::to_string(bytes) +
         "\n";
}

void print_out(std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
}

void print_hits(const std::vector<SearchHit>& hits) { print_out(format_hits(hits)); }
void print_stats(const EngineStats& stats) { print_out(format_stats(stats)); }
void print_next_steps(std::string_view data_dir) { print_out(format_next_steps(data_dir)); }
void print_report(const ingest::IndexReport& report) { print_out(format_report(report)); }

}  // namespace korvane::app
