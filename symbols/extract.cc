#include "symbols/extract.h"

namespace korvane::symbols {

SymbolsAndCalls extract(Lang, std::string_view) { return {}; }

}  // namespace korvane::symbols
