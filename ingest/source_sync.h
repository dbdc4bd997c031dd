// Bringing one remembered source up to date. A remote source is listed, filtered (forks,
// archived, limit), and each repository cloned or pulled with git and indexed or re-indexed; a
// local folder has its checkouts discovered and indexed, and its own loose files indexed as a
// plain-folder repository. One repository's failure is recorded and the next one follows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/cas.h"
#include "ingest/remote_listing.h"
#include "ingest/sources.h"
#include "ingest/write_shard.h"
#include "types/result.h"

namespace korvane::ingest {

struct SyncReport {
  std::string label;                 // Source::label()
  std::vector<IndexReport> reports;  // repositories indexed, in processing order
  // (repository, message): the listed name (remote) or the folder path (local).
  std::vector<std::pair<std::string, std::string>> failures;
  uint64_t considered = 0;  // remote: listed; local: checkouts, plus one for the loose files
  uint64_t skipped = 0;     // remote: dropped by the fork and archived filters and the limit
};

// Clone or update `url` into `dest`; `header` is an Authorization value for the URL's host.
using CloneOp = std::function<Status(const std::string& url, const std::string& dest, bool shallow,
                                     const std::optional<std::string>& header)>;

// Errors only for the source as a whole: the listing's error, or "<folder>: folder no longer
// exists". Runs git and indexing on the calling thread.
Result<SyncReport> sync_source_with(const Source& source, const std::string& data_dir,
                                    const cas::Cas& cas, const SyncOptions& options,
                                    const CloneOp& clone);

// Registers a new repository for `folder`, or re-indexes the one registered for it.
Result<IndexReport> index_or_reindex(const std::string& folder, const std::string& data_dir,
                                     const cas::Cas& cas);

// The names the system registers folders of its own data directory under: "sessions" (imported
// Claude Code transcripts) and "runs" (kept command output). No user repository takes them.
bool is_reserved_repo_name(std::string_view name);
// A name the system does not keep for itself: `name`, or `name` with "-repo" appended when it is
// reserved ("sessions" becomes "sessions-repo").
std::string unreserved_repo_name(std::string name);

// The registered name for a folder: its last component (characters other than letters, digits,
// '-', '.', '_' made '-', leading dots dropped, "repo" when nothing remains, "-repo" appended to
// a reserved name unless the folder is the data directory's own folder of that name), else the
// parent's name joined with it, else numbered forms; the first one already registered for this
// folder, else the first free one.
std::string repo_name_for(const std::string& data_dir, const std::string& folder);

// Where a listed repository of a remote source is cloned: <base>/github.com/OWNER/N,
// <base>/dev.azure.com/ORG/PROJECT/N or <base>/git/N, base being the source's dest or
// <data_dir>/remotes. Every name used as a folder must be one normal component.
Result<std::string> remote_destination(const Source& source, const std::string& data_dir,
                                       std::string_view name);

// The Authorization value for cloning `url`: the GitHub token for github.com and its
// sub-domains, the Azure DevOps token for dev.azure.com and *.visualstudio.com; none otherwise
// (also with a port or an scp-style address).
std::optional<std::string> clone_auth_header(std::string_view url, const SyncOptions& options);

}  // namespace korvane::ingest
