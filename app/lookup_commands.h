// The commands that look things up by name or by file instead of by text: symbol, calls,
// outline and span. Each opens one engine over the data directory and prints what it finds.
#pragma once

#include <string>

#include "app/cli.h"
#include "types/result.h"

namespace korvane::app {

// The definitions of a name (up to 50), printed as hits; "(list cut at 50 definitions)" on
// standard error when there were more.
Status run_symbol(const SymbolCmd& cmd, const std::string& data_dir);
// The plausible call sites of a name (up to 50), printed as hits; "(list cut at 50 call
// sites)" on standard error when there were more.
Status run_calls(const CallsCmd& cmd, const std::string& data_dir);
// The outline of REPO:PATH, as text or as one JSON line.
Status run_outline(const OutlineCmd& cmd, const std::string& data_dir);
// Lines START[:END] of REPO:PATH on standard output, exactly as indexed (a run log of "runs" as
// stored); "(stopped at line N)" on standard error when the file or the 400-line cap ended the
// span before END, "(past the end: the file has N lines)" when START lies beyond the file.
Status run_span(const SpanCmd& cmd, const std::string& data_dir);

}  // namespace korvane::app
