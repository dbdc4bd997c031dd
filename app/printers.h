// The printed reports of the command line. Each format_* function builds the exact text of one
// report (whole lines); the print_* forms write that text to standard output. None can fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/write_shard.h"
#include "types/records.h"

namespace korvane::app {

// The fields that the printers of hybrid hits, sync, embedding and organisation-sync reports
// read. The searches and services that produce these reports convert their own records into
// these when they print.
struct HybridHitView {
  SearchHit hit;
  double fused = 0;                   // the fused score
  std::optional<uint64_t> lex_rank;   // ranks as stored in the hit; absent when the leg missed
  std::optional<uint64_t> bm25_rank;  // not printed
  std::optional<uint64_t> sem_rank;
  std::optional<double> rerank_score;
};
struct Failure {
  std::string name;
  std::string message;
};
struct SyncReportView {
  std::string label;
  std::vector<ingest::IndexReport> reports;
  std::vector<Failure> failures;
  uint64_t skipped = 0;
};
struct EmbedReportView {
  std::string repo;
  uint64_t chunks = 0;
  uint64_t cas_hits = 0;
  uint64_t cas_misses = 0;
  uint64_t embedded = 0;
  uint64_t elapsed_ms = 0;
  uint64_t index_build_ms = 0;
};
struct OrgSyncReportView {
  uint64_t listed = 0;
  uint64_t cloned_or_updated = 0;
  uint64_t skipped = 0;
  std::vector<Failure> failures;
  std::vector<ingest::IndexReport> reports;
};

// "{:.N}" of a float: N decimals, NaN as "NaN", infinities as "inf" and "-inf".
std::string fixed(double v, int decimals);
// `s` padded on the right with blanks to `width` characters (UTF-8 scalar values).
std::string pad_right(std::string_view s, size_t width);
// `s` padded on the left with blanks to `width` characters.
std::string pad_left(std::string_view s, size_t width);

// `name` (a file path or a repository name) fit for a line of text: its control characters (C0,
// DEL, and C1 U+0080..U+009F) written as escapes ("\n", "\r", "\t", "\x1B", "\u{85}"), so that a
// crafted name can neither break a line nor forge one. A name without them is returned as it is.
std::string printable_name(std::string_view name);

// One line per hit: "repo:path:line:col", padded to the widest location's byte length, the
// score with two decimals and the snippet. An empty list prints nothing.
std::string format_hits(const std::vector<SearchHit>& hits);
// One line per fused file: location, fused score labelled with the fusion that made it ("rrf",
// "combmnz"), lexical and semantic ranks ("-" when absent), the rerank score when there is one,
// and the snippet with its line feeds shown as " / ".
std::string format_hybrid_hits(const std::vector<HybridHitView>& hits, std::string_view fusion);
// The index statistics, one labelled value per line (index bytes before the cache lines).
std::string format_stats(const EngineStats& stats);
// The block printed after `add`: what to run next against `data_dir`.
std::string format_next_steps(std::string_view data_dir);
// One indexing run: the repository and the commit's first 12 characters, then the counts.
std::string format_report(const ingest::IndexReport& report);
// The summary line of a sync, one line per indexed repository, one per failure.
std::string format_sync_report(const SyncReportView& report);
// The heading, one row per repository and, when there are rows, the index-build line.
std::string format_embed_reports(const std::vector<EmbedReportView>& reports);
// The counts of an organisation sync, its failures, then each repository's report.
std::string format_org_sync_report(const OrgSyncReportView& report);
// The two lines of `cas-stats`.
std::string format_cas_stats(uint64_t entries, uint64_t bytes);

void print_hits(const std::vector<SearchHit>& hits);
void print_stats(const EngineStats& stats);
void print_next_steps(std::string_view data_dir);
void print_report(const ingest::IndexReport& report);

// Writes text to standard output as it is.
void print_out(std::string_view text);

}  // namespace korvane::app
