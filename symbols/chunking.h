// Cutting one document into the chunks that the semantic indexes embed: along its definitions
// when its language has a grammar, else into overlapping windows of whole lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/lang.h"

namespace korvane::symbols {

struct CodeChunk {
  std::string header;       // breadcrumb: "path > impl Server > fn run", "path > lines 3-9", ...
  std::string text;         // header, LF, the chunk's bytes (invalid UTF-8 replaced by U+FFFD)
  uint32_t start_line = 0;  // 1-based line of the chunk's first byte
  uint32_t end_line = 0;    // 1-based line of the chunk's last byte

  bool operator==(const CodeChunk&) const = default;
};

// The chunks of a document in document order. `max_bytes` bounds each chunk's body (the
// header is not counted); 0 counts as 1. A document of white space only has no chunks. The
// path picks the grammar (spec(lang, path)); a parse cut off for its time gives line windows.
// Never fails.
std::vector<CodeChunk> chunks(Lang lang, std::string_view path, std::string_view content,
                              size_t max_bytes);

// Byte offsets at which lines start: 0 and each offset just after a LF.
std::vector<size_t> line_table(std::string_view content);

// Byte ranges of overlapping windows of whole lines covering [start, end), each at most
// `max_bytes` long; a line longer than that is cut into pieces that never split a UTF-8
// sequence.
std::vector<std::pair<size_t, size_t>> window_split(std::string_view content,
                                                    const std::vector<size_t>& lines, size_t start,
                                                    size_t end, size_t max_bytes);

}  // namespace korvane::symbols
