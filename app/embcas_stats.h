// `embcas-stats`: the size of the default embedder's embedding cache, or with --coverage the
// indexed files that have no live vector row.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/cli.h"
#include "embed/embedder.h"
#include "types/json.h"
#include "types/result.h"

namespace korvane::app {

// {"bytes", "entries", "model_id"} of the embedder's cache (seen-only when the embedder can
// recompute its vectors cheaply). Shared with the HTTP server's statistics route.
Json embcas_stats_json(const std::string& data_dir, const embed::Embedder& embedder);

// The coverage table: per repository (ascending), its files and those of them without a row in
// `covered`, then the total line. `files` are (repository, path) pairs in listing order.
std::string format_coverage(const std::vector<std::pair<std::string, std::string>>& files,
                            const std::set<std::pair<std::string, std::string>>& covered);

Status run_embcas_stats(const EmbcasStatsCmd& cmd, const std::string& data_dir);

}  // namespace korvane::app
