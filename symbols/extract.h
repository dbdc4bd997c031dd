// Definitions and call sites of one source file, found with tree-sitter queries.
#pragma once

#include <memory>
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

class Tree;

// A content parsed ahead of its extraction: the parse needs the grammar only, the extraction the
// language's queries too (see tables_ready), which may still be compiling.
class ParsedSource {
 public:
  ParsedSource();
  ParsedSource(ParsedSource&&) noexcept;
  ParsedSource& operator=(ParsedSource&&) noexcept;
  ~ParsedSource();

 private:
  friend ParsedSource parse_source(Lang lang, std::string_view content);
  friend SymbolsAndCalls extract(ParsedSource parsed, std::string_view content);
  Lang lang_ = Lang::kUnknown;
  std::unique_ptr<Tree> tree_;  // none: nothing to extract
};

// extract(lang, content) is extract(parse_source(lang, content), content), in two steps that
// may run apart (on one thread: the parse keeps to the thread's parser). Never throw.
ParsedSource parse_source(Lang lang, std::string_view content);
SymbolsAndCalls extract(ParsedSource parsed, std::string_view content);

}  // namespace korvane::symbols
