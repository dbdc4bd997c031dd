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
};

// Never throws and never fails: a language without a grammar, a refused grammar, a missing parse
// tree or any failure inside the tree-sitter work gives two empty lists. Safe to call from many
// threads at once.
SymbolsAndCalls extract(Lang lang, std::string_view content);

}  // namespace korvane::symbols
