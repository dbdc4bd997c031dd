// One pass over every remembered source, then over the registered repositories that no source
// accounted for (indexed by hand, or belonging to a source that failed), so that a cron `sync`
// keeps everything current.
#pragma once

#include <string>
#include <vector>

#include "ingest/cas.h"
#include "ingest/remote_listing.h"
#include "ingest/source_sync.h"
#include "types/result.h"

namespace korvane::ingest {

inline constexpr std::string_view kOutsideLabel = "(registered repos outside any source)";

// One report per source in file order (a source that fails as a whole becomes a report with one
// failure), then, when there were any, one report labelled kOutsideLabel for the repositories
// outside every successful sync. Errors: the sources file and the listing of repos/.
Result<std::vector<SyncReport>> sync_all(const std::string& data_dir, const cas::Cas& cas,
                                         const SyncOptions& options);

// The names of the registered repositories: stems of <data_dir>/repos/*.json (extension exactly
// "json", stem valid UTF-8 and not beginning with '.'), sorted by bytes. A missing folder gives
// an empty list; a folder that cannot be listed is an error.
Result<std::vector<std::string>> registered_repo_names(const std::string& data_dir);

}  // namespace korvane::ingest
