// The text and JSON forms of a file outline, shared by the outline command and the servers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "symbols/outline.h"
#include "types/json.h"
#include "types/records.h"

namespace korvane::app {

// The short kind names of the text reports: "fn", "struct", ..., "section".
std::string_view symbol_kind_text(SymbolKind kind);

// "{repo}:{path}  ({n} definitions)" and one line per item: the start line right-aligned and the
// end line left-aligned in 5 columns, then two blanks of indent per "::"-separated piece of the
// item's scope, the kind and the name.
std::string format_outline(std::string_view repo, std::string_view path,
                           const std::vector<symbols::OutlineItem>& items);
void print_outline(std::string_view repo, std::string_view path,
                   const std::vector<symbols::OutlineItem>& items);

// {"items": [{"end_line", "kind", "name", "scope", "start_line"}...], "path", "repo"}.
Json outline_to_json(std::string_view repo, std::string_view path,
                     const std::vector<symbols::OutlineItem>& items);

}  // namespace korvane::app
