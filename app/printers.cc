/*
 * Builds the exact text of the command line's reports and writes it to standard output. Each
 * format_* function assembles whole lines from the view structs and engine records. They share
 * pad_left and pad_right, which count UTF-8 characters, and fixed, which formats decimals. They
 * also share printable_name, which escapes control characters in repo and path names before those
 * reach a line. The print_* forms pass a format_* result straight to print_out.
 */
#include "app/printers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/utf8.h"

namespace korvane::app {
namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives the character
// count of valid UTF-8: "é.rs" is five bytes and four characters.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string location(const SearchHit& h) {
  // Both names are escaped, while line and column are plain numbers, giving for example
  // "r:a.rs:1:0".
  return printable_name(h.repo) + ":" + printable_name(h.path) + ":" + std::to_string(h.line) +
         ":" + std::to_string(h.col);
}

// The length of the control character at name[i], 0 when there is none: one byte for C0 and DEL,
// two for a C1 control (UTF-8 C2 80 .. C2 9F).
size_t control_at(std::string_view name, size_t i) {
  const auto c = static_cast<unsigned char>(name[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  // The size check keeps a lone C2 at the end of a name from reading past it; such a byte is not a
  // control and is copied as it is, as in "cut\xc2".
  if (c == 0xC2 && i + 1 < name.size()) {
    const auto d = static_cast<unsigned char>(name[i + 1]);
    if (d >= 0x80 && d <= 0x9F) return 2;
  }
  return 0;
}

std::string rank(const std::optional<uint64_t>& r) { return r ? std::to_string(*r) : "-"; }

// Only line feeds are replaced; a carriage return is kept as it is.
std::string replace_line_feeds(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += " / ";
    } else {
      out += c;
    }
  }
  return out;
}

std::string embed_row(std::string_view repo, std::string_view a, std::string_view b,
                      std::string_view c, std::string_view d, std::string_view e) {
  // Columns of 24, 7, 8, 10, 8 and 6 characters are joined by single blanks, with the repo
  // left-aligned and the numbers right-aligned. A longer value pushes the later columns right
  // rather than being cut.
  return pad_right(repo, 24) + " " + pad_left(a, 7) + " " + pad_left(b, 8) + " " + pad_left(c, 10) +
         " " + pad_left(d, 8) + " " + pad_left(e, 6) + "\n";
}

std::string failure_lines(const std::vector<Failure>& failures) {
  std::string out;
  for (const Failure& f : failures) out += "  FAILED " + f.name + ": " + f.message + "\n";
  return out;
}

}  // namespace

std::string printable_name(std::string_view name) {
  size_t i = 0;
  while (i < name.size() && control_at(name, i) == 0) ++i;
  if (i == name.size()) return std::string(name);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(name.substr(0, i));
  while (i < name.size()) {
    const size_t n = control_at(name, i);
    const auto c = static_cast<unsigned char>(name[i]);
    if (n == 0) {
      out.push_back(name[i]);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (n == 1) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      const auto d = static_cast<unsigned char>(name[i + 1]);
      out += "\\u{";
      out.push_back(kHex[d >> 4]);
      out.push_back(kHex[d & 15]);
      out += "}";
    }
    // Steps past both bytes of a C1 control, so its second byte is not copied again as an ordinary
    // byte.
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string fixed(double v, int decimals) {
  // Non-finite values get fixed spellings instead of whatever printf would print for them.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];
  // snprintf truncates rather than overflows when the text is longer than the buffer; -0.004 with
  // two decimals gives "-0.00".
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string pad_right(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = char_count(s);
  // A string already at or past the width is returned as it is, never cut.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view s, size_t width) {
  size_t n = char_count(s);
  std::string out;
  // Follows the same rule as pad_right: "é" with width 3 gets two blanks, because it counts as one
  // character.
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
    // Padding counts characters against a byte width, so a location with multibyte characters
    // comes out wider. "r:é.rs:1:0" is 11 bytes and 10 characters, so it gets one blank.
    out += pad_right(locs[i], width);
    out += "  ";
    out += fixed(hits[i].score, 2);
    out += "  ";
    // The snippet is appended unchanged, line feeds included, unlike in the hybrid printer.
    out += hits[i].snippet;
    out += '\n';
  }
  return out;
}

std::string format_hybrid_hits(const std::vector<HybridHitView>& hits, std::string_view fusion) {
  std::vector<std::string> locs;
  locs.reserve(hits.size());
  size_t width = 0;
  for (const HybridHitView& h : hits) {
    locs.push_back(location(h.hit));
    width = std::max(width, locs.back().size());
  }
  std::string out;
  for (size_t i = 0; i < hits.size(); ++i) {
    const HybridHitView& h = hits[i];
    // The fused score gets four decimals, so 0.016393 prints as 0.0164.
    out += pad_right(locs[i], width) + "  " + std::string(fusion) + " " + fixed(h.fused, 4) +
           "  lex " + rank(h.lex_rank) + "  sem " + rank(h.sem_rank);
    // The rerank column appears only when a score is present, so rows without one are shorter.
    if (h.rerank_score) out += "  rerank " + fixed(*h.rerank_score, 4);
    out += "  " + replace_line_feeds(h.hit.snippet) + "\n";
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
  // Documents written again because no shard held them are named: the run mended the index.
  const std::string lost = r.restored == 0
                               ? ""
                               : "  lost:    " + std::to_string(r.restored) +
                                     (r.restored == 1 ? " document was" : " documents were") +
                                     " in no shard (a shard file is gone); indexed again\n";
  // min keeps a commit shorter than 12 characters whole and an empty one empty, which leaves "@ "
  // at the end of the first line.
  return "repo '" + r.repo + "' @ " + r.commit.substr(0, std::min<size_t>(12, r.commit.size())) +
         "\n  docs:    " + std::to_string(r.added) + " added, " + std::to_string(r.deleted) +
         " deleted, " + std::to_string(r.unchanged) + " unchanged\n" + lost +
         "  cas:     " + std::to_string(r.cas_hits) + " hits, " + std::to_string(r.cas_misses) +
         " misses\n  bytes:   " + std::to_string(r.bytes) +
         " indexed\n  elapsed: " + std::to_string(r.took_ms) + " ms\n";
}

std::string format_sync_report(const SyncReportView& r) {
  // Sums the counts over all indexed repositories for the summary line, so 10 and 7 unchanged give
  // 17.
  uint64_t added = 0, deleted = 0, unchanged = 0;
  for (const ingest::IndexReport& x : r.reports) {
    added += x.added;
    deleted += x.deleted;
    unchanged += x.unchanged;
  }
  std::string out = r.label + ": " + std::to_string(r.reports.size()) + " repos (" +
                    std::to_string(r.skipped) + " skipped), " + std::to_string(added) +
                    " files added, " + std::to_string(deleted) + " deleted, " +
                    std::to_string(unchanged) + " unchanged";
  if (!r.failures.empty()) out += ", " + std::to_string(r.failures.size()) + " FAILED";
  out += "\n";
  for (const ingest::IndexReport& x : r.reports) {
    out += "  " + pad_right(x.repo, 28) + " +" + std::to_string(x.added) + " -" +
           std::to_string(x.deleted) + " =" + std::to_string(x.unchanged) + "  " +
           std::to_string(x.took_ms) + " ms\n";
  }
  return out + failure_lines(r.failures);
}

std::string format_embed_reports(const std::vector<EmbedReportView>& reports) {
  std::string out = embed_row("repo", "chunks", "cas_hits", "cas_misses", "embedded", "ms");
  for (const EmbedReportView& r : reports) {
    out += embed_row(r.repo, std::to_string(r.chunks), std::to_string(r.cas_hits),
                     std::to_string(r.cas_misses), std::to_string(r.embedded),
                     std::to_string(r.elapsed_ms));
  }
  if (!reports.empty()) {
    // The build time is read from the first report only; whatever later rows hold in that field is
    // not shown.
    out += "index build (vec + bm25, once for all repos above): " +
           std::to_string(reports.front().index_build_ms) + " ms\n";
  }
  return out;
}

std::string format_org_sync_report(const OrgSyncReportView& r) {
  std::string out = "org sync: " + std::to_string(r.listed) + " listed, " +
                    std::to_string(r.cloned_or_updated) + " cloned/updated, " +
                    std::to_string(r.skipped) + " skipped\n";
  // Failures come before the per-repository reports here, whereas the sync report lists them last.
  out += failure_lines(r.failures);
  for (const ingest::IndexReport& x : r.reports) out += format_report(x);
  return out;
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
