// Mirroring a GitHub organisation: every repository of the organisation cloned (or
// fast-forwarded) into one folder and indexed, without remembering anything in sources.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ingest/cas.h"
#include "ingest/remote_listing.h"
#include "ingest/write_shard.h"
#include "types/result.h"

namespace korvane::ingest {

struct OrgSyncOptions {
  std::string org;
  std::optional<std::string> token;  // for the listing only; git gets no credentials
  std::string dest;                  // clones go to <dest>/<name>
  std::optional<uint64_t> limit;
  bool include_forks = false;
  bool include_archived = false;
  bool shallow = true;
  std::string api = github_api_base();
  ListingLimits listing;
};

struct OrgSyncReport {
  uint64_t listed = 0;   // before any filter
  uint64_t cloned = 0;   // clones and pulls that succeeded (counted before indexing)
  uint64_t skipped = 0;  // listed minus what the filters and the limit kept
  std::vector<std::pair<std::string, std::string>> failures;  // (name, message)
  std::vector<IndexReport> reports;
};

// Lists the organisation page by page, filters and caps the entries, creates `dest`, then for
// each entry pulls (git -C <dir> pull --ff-only) or clones (git clone [--depth 1] -- URL DIR) and
// indexes or re-indexes it. Errors: an organisation name that cannot be a folder, the listing,
// and creating `dest`; a repository's failure is recorded and the next one follows.
Result<OrgSyncReport> sync_org(const OrgSyncOptions& options, const std::string& data_dir,
                               const cas::Cas& cas);

}  // namespace korvane::ingest
