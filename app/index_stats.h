// Statistics of a data directory that the command line and the servers report: the extraction
// cache's size and the list of registered repositories.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "index/shard_set.h"
#include "types/records.h"
#include "types/result.h"

namespace korvane::app {

struct CasCounts {
  uint64_t entries = 0;
  uint64_t bytes = 0;
};

// The extraction cache under <data_dir>/cas. A missing cache folder counts as empty and is not
// created; a cache that cannot be opened counts as empty too. Never fails.
CasCounts cas_stats(const std::string& data_dir);

// The index statistics with the extraction cache's counts filled in. Fails only when the index
// cannot be opened ("opening index at <data_dir>: ..."); a data folder that does not exist gives
// zero counts.
Result<EngineStats> merged_stats(const std::string& data_dir);

// The statistics of merged_stats after reading every shard whole (index::Shard::check_whole:
// each sorted-key map against its checksum, besides the open's checks of DOCS, STRINGS and
// TOMBSTONES). Damaged shards fail the call, each named with its error in one message that says
// how to mend the index; what `stats` prints.
Result<EngineStats> checked_stats(const std::string& data_dir);

// The first `count` shards of `set` read whole, with those that did not open (a set opened with
// index::OnDamagedShard::kLeaveOut): an error naming each damaged one and the mend, or ok.
Status check_shards_whole(const index::ShardSet& set, size_t count, const std::string& data_dir);

// The same statistics restricted to the repositories `visible` admits, for a caller who may see
// only those: their documents and raw bytes, the shards holding any of them (a shard shared with
// other repositories counts for the share of its raw bytes that is visible), and no extraction
// cache counts, the cache being shared by every repository. With a `visible` that admits every
// repository the counts are those of merged_stats but for the cache.
Result<EngineStats> visible_stats(const std::string& data_dir,
                                  const std::function<bool(std::string_view)>& visible);

// The names of the registered repositories: the stems of <data_dir>/repos/*.json (extension
// exactly "json", stem and extension valid UTF-8), sorted by bytes. A missing folder gives an
// empty list; a folder that cannot be listed is an error.
Result<std::vector<std::string>> registered_repos(const std::string& data_dir);

}  // namespace korvane::app
