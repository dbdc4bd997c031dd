// Outlines: the definitions of one file with the line span of each, from the tree-sitter
// definitions of a source file or from the headings of a Markdown file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/lang.h"
#include "types/records.h"

namespace korvane::symbols {

struct OutlineItem {
  std::string name;
  std::string container;  // enclosing scopes (or headings) outermost first, joined by "::"
  uint32_t line = 0;      // from 1
  uint32_t end_line = 0;  // from 1, never below line
  SymbolKind kind = SymbolKind::kFn;

  bool operator==(const OutlineItem&) const = default;
};

// Sorted by line, then by end_line descending (the wider of two definitions on one line first).
// Empty when the language has no grammar, the parse is cut off for its time (ParseBudget) or the
// file has no definitions. Never fails. The path picks the grammar of a language with more than
// one (spec(lang, path)); without one, TsJs content is parsed as TSX.
std::vector<OutlineItem> outline(Lang lang, std::string_view path, std::string_view content);
std::vector<OutlineItem> outline(Lang lang, std::string_view content);

// The headings of a Markdown text in document order, each spanning up to the next heading of
// the same or a higher level. Never fails.
std::vector<OutlineItem> markdown_outline(std::string_view content);

}  // namespace korvane::symbols
