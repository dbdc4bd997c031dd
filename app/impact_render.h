// The text and JSON forms of an impact report, shared by the impact command and the servers.
// `changed` is given for a diff only: a symbol or file report has no changed-definitions part
// (no header in the text, no "changed" key in the JSON).
#pragma once

#include <string>
#include <vector>

#include "query/impact.h"
#include "types/json.h"

namespace korvane::app {

// The text report: changed definitions (diffs only), roots, definitions (when any), call sites,
// files, importers (when any), the truncation note (when truncated) and the time taken. Lists are
// written in the report's order.
std::string format_impact(const std::vector<query::ChangedSymbol>* changed,
                          const query::ImpactReport& report);
void print_impact(const std::vector<query::ChangedSymbol>* changed,
                  const query::ImpactReport& report);

// {"changed"?, "definitions", "files", "importers", "roots", "sites", "took_ms", "truncated"},
// every object's keys sorted, every array in the report's order.
Json impact_to_json(const std::vector<query::ChangedSymbol>* changed,
                    const query::ImpactReport& report);

}  // namespace korvane::app
