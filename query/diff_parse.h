// Unified diffs as impact analysis reads them: per file, its name on each side, whether it was
// added or deleted, and the changed line ranges of both sides. The "--- " and "+++ " file headers,
// the "@@ " hunk headers and the hunk bodies are read; every other line (git's own header, index,
// mode and rename lines, binary notes, "\ No newline" markers) is stepped over, so the parser
// never fails and accepts any text around a diff.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::query {

// A line range, 1-based, both ends inclusive.
using LineSpan = std::pair<uint32_t, uint32_t>;

// One hunk as its header places it, with the lines of its new side (its context and added
// lines, each ending in "\n"), kept when the parse is asked for them.
struct Hunk {
  uint32_t old_start = 0;
  uint32_t old_count = 0;
  uint32_t new_start = 0;
  uint32_t new_count = 0;
  std::string new_text;

  bool operator==(const Hunk&) const = default;
};

struct FileChange {
  // The name on the new side; for a deleted file the name on the old side.
  std::string path;
  // Changed lines of the old and of the new version, in hunk order. A pure deletion marks the
  // new-side line where lines went missing as (s, s).
  std::vector<LineSpan> old_ranges;
  std::vector<LineSpan> new_ranges;
  // The old-side name when it differs from `path`.
  std::optional<std::string> old_path;
  bool added = false;    // old side "/dev/null", or no "--- " line before the "+++ " line
  bool deleted = false;  // new side "/dev/null"
  // The hunks in diff order; filled only by a parse that keeps bodies.
  std::vector<Hunk> hunks = {};

  bool operator==(const FileChange&) const = default;
};

// One FileChange per "+++ " line that names a file, in diff order. The changed lines are those a
// hunk's body removes or adds, so the context lines around them (three in an ordinary `git diff`)
// are not counted; a hunk without a body counts the lines its header names. Hunk bodies are
// counted against their headers' line counts, so a removed line that itself begins with "-- " (a
// SQL or Lua comment, shown as "--- ") or an added line beginning with "++ " is never taken for a
// file header.
// With `keep_bodies`, each change also holds its hunks and their new-side lines.
std::vector<FileChange> parse_unified_diff(std::string_view text, bool keep_bodies = false);

// The new side of a changed file rebuilt from the diff alone, without reading any file: `base`,
// the old version (nothing when it is not at hand), with the hunks of `change` applied in order
// by their old-side positions. Without a base the lines outside every hunk are empty, so that
// the hunks' lines keep their new-side numbers and nothing but the diff's own text appears. A
// hunk that overlaps the one before it is left out, and no gap is padded beyond
// kMaxPaddedLines lines (the hunks past it are left out).
inline constexpr uint32_t kMaxPaddedLines = 1'000'000;
std::string apply_hunks(std::optional<std::string_view> base, const FileChange& change);

// One side of a hunk header ("-12,3", "+7", "-0,0"): (start, count), the count 1 when absent.
// Nothing when a number is missing, malformed or above 4294967295.
std::optional<std::pair<uint32_t, uint32_t>> parse_hunk_side(std::string_view text);

// The file name of a header line's rest (after "--- " or "+++ "): cut at a tab, one "a/" or "b/"
// removed, surrounding '"' removed. Nothing for "/dev/null" and for an empty name.
std::optional<std::string> strip_diff_prefix(std::string_view text);

}  // namespace korvane::query
