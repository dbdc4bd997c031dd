// Bringing the semantic plane up to date right after `add` or `sync` re-indexed repositories,
// so that semantic and hybrid searches see the new documents without a separate `embed` run.
#pragma once

#include <string>
#include <vector>

#include "ingest/write_shard.h"
#include "types/result.h"

namespace korvane::app {

// `reports`: the index reports of the run, in order. Prints what it embedded.
Status embed_after_sync(const std::string& data_dir,
                        const std::vector<ingest::IndexReport>& reports);

}  // namespace korvane::app
