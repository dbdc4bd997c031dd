// Reading an indexed file structurally instead of whole: its outline, the line range of the
// definition around a line, a bounded span of its lines, and the indexed paths that match a glob
// or a fragment. Everything answers from the indexed content of the visible document of a
// (repository, path), never from the working tree, and reports absence instead of errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/engine.h"
#include "symbols/outline.h"

namespace korvane::query {

// A span holds at most this many lines however wide the request.
inline constexpr uint32_t kMaxSpanLines = 400;

struct Span {
  std::string text;        // each line followed by one line feed
  uint32_t last_line = 0;  // the last line included; start - 1 when the file ended before start
  uint32_t file_lines = 0;  // when the file ended before start: how many lines it has
};

// The files of one repository listing, and whether the limit cut pairs off.
struct PathList {
  std::vector<std::pair<std::string, std::string>> paths;  // (repository, path), ascending
  bool truncated = false;
};

// Whether a Text document at `path` is Markdown (".md", ".markdown", ".mdx", any ASCII case).
bool is_markdown_path(std::string_view path);

// The outline of the visible document of (repo, path), shared with the engine's outline cache
// (keyed by content hash and language). Markdown documents get their headings. An indexed file
// without definitions gives an empty list; a file that is not indexed or cannot be read, nothing.
OutlineList outline_cached(const Engine& engine, std::string_view repo, std::string_view path);
// The same list as the caller's own copy; nothing when the file is not indexed, and the error
// (naming the shard and the file) when its content cannot be read.
Result<std::optional<std::vector<symbols::OutlineItem>>> outline(const Engine& engine,
                                                                 std::string_view repo,
                                                                 std::string_view path);

// The innermost item of `items` containing `line` (largest start, then smallest end, then the
// later item): its (start, end). Nothing when no item contains the line.
std::optional<std::pair<uint32_t, uint32_t>> innermost_range(
    const std::vector<symbols::OutlineItem>& items, uint32_t line);
// innermost_range over the document's outline.
std::optional<std::pair<uint32_t, uint32_t>> definition_range(const Engine& engine,
                                                              std::string_view repo,
                                                              std::string_view path, uint32_t line);

// Lines start..end of `content` (start 0 counts as 1; an end below start is raised to it; at most
// kMaxSpanLines lines). A line ends at a line feed, one carriage return before it is dropped, and
// the bytes are decoded as UTF-8 with U+FFFD for invalid sequences. Arithmetic saturates at the
// top of the u32 range.
Span span_of(std::string_view content, uint32_t start, uint32_t end);
// span_of over the indexed content of (repo, path); nothing when it is not indexed, the error
// (naming the shard and the file) when its content cannot be read.
Result<std::optional<Span>> read_span(const Engine& engine, std::string_view repo, std::string_view path,
                              uint32_t start, uint32_t end);

// How a list_paths pattern selects paths. A pattern holding '*' or '?' is a glob, matched
// case-insensitively against the whole path ('*' and '?' stay within one folder, '**' crosses
// folders, "**/" also matches no folder at all); any other pattern is a fragment, matched as an
// ASCII-case-insensitive substring (the empty fragment matches every path).
class PathMatcher {
 public:
  explicit PathMatcher(std::string_view pattern);
  ~PathMatcher();
  PathMatcher(const PathMatcher&) = delete;
  PathMatcher& operator=(const PathMatcher&) = delete;

  bool matches(std::string_view path) const;

 private:
  struct Glob;
  std::unique_ptr<Glob> glob_;  // null for a fragment
  bool glob_broken_ = false;    // a glob whose expression did not compile matches nothing
  std::string fragment_;        // ASCII-lowered
};

// The regular expression a glob stands for: "(?i)^" ... "$".
std::string glob_to_regex(std::string_view glob);

// The visible (repository, path) pairs whose path matches `pattern`, restricted to the repository
// named exactly `repo` when given, sorted by repository then path (bytes), cut to `limit`.
PathList list_paths(const Engine& engine, std::string_view pattern,
                    std::optional<std::string_view> repo, size_t limit);

}  // namespace korvane::query
