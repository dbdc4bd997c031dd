// How a chunk row of the semantic or BM25 plane is shown: the first line of the chunk that
// carries code (comments, decorators, doc strings and bare brackets are passed over) and the line
// after it. Engine::row_hit applies this to the row's indexed document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "query/line_index.h"

namespace korvane::query {

// Lines a chunk's window spans at most, from its first line.
inline constexpr uint32_t kRowWindowLines = 13;

// Whether a trimmed, non-empty line is passed over: it begins with "#!", "//", "/*", "*", "@",
// three double quotes, "'''", "<!--", "--" or "<?"; or with "#" other than "#include",
// "#define" and "#if..."; or it holds only the characters ()[]{},; .
bool skipped_line(std::string_view trimmed);

// The snippet of the chunk whose first line is `first`: the chosen line, trimmed, and the trimmed
// next line after a line feed when that is not empty, cut to 240 characters. Blank lines are
// passed over; the scan stops at the end of the text. When no line is chosen, the first line if
// some line of the window held a letter or digit, else nothing. `chosen_line` receives the line.
std::optional<std::string> chunk_snippet(std::string_view content, uint32_t first,
                                         uint32_t* chosen_line);
// The same through `index`, a LineIndex over `content`: a line deep in a large text is read
// without counting the line feeds before it.
std::optional<std::string> chunk_snippet(const LineIndex& index, std::string_view content,
                                         uint32_t first, uint32_t* chosen_line);

}  // namespace korvane::query
