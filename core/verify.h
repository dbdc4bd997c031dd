// Verification of candidate documents: literal and regular-expression search over raw bytes,
// with match starts turned into (line, column) positions.
//
// Texts are raw bytes and need not be valid UTF-8. Lines count from 1 and end at line feeds only
// (a carriage return belongs to the line it ends); columns are byte offsets within the line,
// from 0. All functions are pure; a compiled Regex is immutable and may be used from many threads
// at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/required_literals.h"
#include "types/result.h"

namespace korvane::verify {

struct Position {
  uint32_t line = 0;  // from 1
  uint32_t col = 0;   // byte offset within the line, from 0
  bool operator==(const Position&) const = default;
};

// Starts of every occurrence of `needle` in `text`, overlapping ones included, ascending, at most
// `limit` (the lowest offsets). With `ignore_case`, ASCII letters compare without case; bytes of
// 0x80 and above always compare exactly. Empty when the needle is empty, longer than the text, or
// `limit` is 0.
std::vector<Position> find_literal(std::string_view text, std::string_view needle, bool ignore_case,
                                   size_t limit);

// Appends to `offsets` the start offsets of the ASCII-case-insensitive occurrences of a
// non-empty `needle`, overlapping ones included, ascending, stopping once `offsets` holds `limit`
// entries.
void find_offsets_ci(std::string_view text, std::string_view needle, size_t limit,
                     std::vector<size_t>& offsets);

// The size limit of a compiled pattern, in bytes (16 bytes an instruction), measured on the
// program as built. It bounds the work of each byte a search reads: a search that cannot keep a
// lazy DFA steps through up to the whole program at every byte.
inline constexpr size_t kRegexSizeLimit = 1024 * 1024;
// The limit of the estimate made before a pattern is built (which counts Unicode classes at
// about three times what they compile to): a pattern estimated over it is refused unbuilt.
inline constexpr size_t kRegexEstimateLimit = 10 * kRegexSizeLimit;

// The time one request may spend verifying documents: the searches of all its documents share
// one budget and stop once it is spent. Checked before each match is looked for, so a search
// stops at most one match late. Thread-safe; once spent it stays spent.
class WorkBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit WorkBudget(Clock::duration allowed) : deadline_(Clock::now() + allowed) {
    if (allowed <= Clock::duration::zero()) spent_.store(true, std::memory_order_relaxed);
  }
  WorkBudget(const WorkBudget&) = delete;
  WorkBudget& operator=(const WorkBudget&) = delete;

  bool spent() const {
    if (spent_.load(std::memory_order_relaxed)) return true;
    if (Clock::now() < deadline_) return false;
    spent_.store(true, std::memory_order_relaxed);
    return true;
  }

 private:
  Clock::time_point deadline_;
  mutable std::atomic<bool> spent_{false};
};

// A compiled pattern: multi-line mode on (^ and $ also match at line feeds), leftmost-first
// matching over bytes. Cheap to copy (the compiled program is shared).
class Regex {
 public:
  struct Impl;

  // The pattern text it was compiled from.
  const std::string& pattern() const;
  // True when a flag group of the pattern turns case-insensitive matching on ((?i), (?mi),
  // (?i:...)), as parsed, not as a text search.
  bool case_insensitive() const;

  // Start and end offsets of the successive matches (leftmost-first, non-overlapping; after an
  // empty match the search resumes one byte further, and an empty match right where the previous
  // match ended is skipped), at most `limit` of them.
  struct Match {
    size_t start = 0;
    size_t end = 0;
  };
  // With a `budget`, the search stops (keeping the matches found) once the budget is spent.
  std::vector<Match> find_all(std::string_view text, size_t limit,
                              const WorkBudget* budget = nullptr) const;

 private:
  friend Result<Regex> compile_regex(std::string_view pattern);
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Compiles a pattern of the query dialect (docs/regex_dialect.md). Errors: the parser's message
// ("regex parse error:\n ... error: unclosed group"), or
// "Compiled regex exceeds size limit of 1048576 bytes." for a program over kRegexSizeLimit (or
// estimated over kRegexEstimateLimit before it is built).
Result<Regex> compile_regex(std::string_view pattern);

// find_regex_with on a freshly compiled pattern; absent when the pattern does not compile.
std::optional<std::vector<Position>> find_regex(std::string_view text, std::string_view pattern,
                                                size_t limit);

// The byte a match from `start` to `end` is reported at: its first byte that is not part of a
// line end ("\n", or "\r\n"), so that a match that runs over line ends (`^\s*name` reaching back
// over blank lines) names the line where its text is. A match that is empty or made only of
// line ends is reported at its start.
size_t reported_offset(std::string_view text, size_t start, size_t end);

// The positions of `re`'s successive matches (see Regex::find_all), at most `limit`, each at its
// reported_offset. An empty match at the end of a text that ends in a line feed is left out: no
// line starts there.
std::vector<Position> find_regex_with(std::string_view text, const Regex& re, size_t limit,
                                      const WorkBudget* budget = nullptr);

// Positions of byte offsets, in ascending offset order (duplicates kept); offsets past the end
// of the text are clamped to it.
std::vector<Position> offsets_to_line_cols(std::string_view text, std::vector<size_t> offsets);

// Whether the parsed pattern turns case-insensitive matching on in any flag group; false for a
// pattern that does not parse.
bool pattern_is_case_insensitive(std::string_view pattern);

}  // namespace korvane::verify
