// `korvane embed`: embeds one repository incrementally (`--repo`) or rebuilds the model's planes
// for every repository, optionally starting the model over (`--rebuild-model`).
#pragma once

#include <string>
#include <vector>

#include "app/cli.h"
#include "app/printers.h"
#include "embed/pipeline_works.h"
#include "types/result.h"

namespace korvane::app {

Status run_embed(const EmbedCmd& cmd, const std::string& data_dir);

// The printer's view of the pipeline's reports.
std::vector<EmbedReportView> embed_report_views(
    const std::vector<embed::pipeline::EmbedReport>& reports);

}  // namespace korvane::app
