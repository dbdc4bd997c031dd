// Definitions and call sites of one source file, found with tree-sitter queries.
#pragma once

#include <string_view>
#include <vector>

#include "types/lang.h"
#include "types/records.h"

namespace korvane::symbols {

struct SymbolsAndCalls {
  std::vector<SymbolRec> symbols;  // sorted by line, stable
  std::vector<CallRec> calls;      // sorted by line, stable
  // The parse ran out of its time (ParseBudget): both lists are empty.
  bool parse_cut_off = false;
};

// Never throws and never fails: a language without a grammar, a refused grammar, a missing parse
// tree, a parse cut off for its time or any failure inside the tree-sitter work gives two empty
// lists. Safe to call from many threads at once. The path picks the grammar of a language with
// more than one (spec(lang, path)); without one, TsJs content is parsed as TSX.
SymbolsAndCalls extract(Lang lang, std::string_view path, std::string_view content);
SymbolsAndCalls extract(Lang lang, std::string_view content);

}  // namespace korvane::symbols
