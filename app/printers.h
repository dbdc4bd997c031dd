// The printed reports of the command line. Each format_* function builds the exact text of one
// report (whole lines); the print_* forms write that text to standard output. None can fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ingest/write_shard.h"
#include "types/records.h"

namespace korvane::app {

// "{:.N}" of a float: N decimals, NaN as "NaN", infinities as "inf" and "-inf".
std::string fixed(double v, int decimals);
// `s` padded on the right with blanks to `width` characters (UTF-8 scalar values).
std::string pad_right(std::string_view s, size_t width);
// `s` padded on the left with blanks to `width` characters.
std::string pad_left(std::string_view s, size_t width);

// One line per hit: "repo:path:line:col", padded to the widest location's byte length, the
// score with two decimals and the snippet. An empty list prints nothing.
std::string format_hits(const std::vector<SearchHit>& hits);
// The index statistics, one labelled value per line (index bytes before the cache lines).
std::string format_stats(const EngineStats& stats);
// The block printed after `add`: what to run next against `data_dir`.
std::string format_next_steps(std::string_view data_dir);
// One indexing run: the repository and the commit's first 12 characters, then the counts.
std::string format_report(const ingest::IndexReport& report);
// The two lines of `cas-stats`.
std::string format_cas_stats(uint64_t entries, uint64_t bytes);

void print_hits(const std::vector<SearchHit>& hits);
void print_stats(const EngineStats& stats);
void print_next_steps(std::string_view data_dir);
void print_report(const ingest::IndexReport& report);

// Writes text to standard output as it is.
void print_out(std::string_view text);

}  // namespace korvane::app
