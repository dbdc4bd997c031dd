#include <filesystem>

#include "app/sessions/import.h"
#include "app/sessions/indexed_listing.h"
#include "core/log.h"
#include "ingest/index_repo.h"
#include "ingest/repo_state.h"
#include "ingest/source_spec.h"
#include "ingest/sources.h"

namespace korvane::sessions {
namespace {

Result<ingest::IndexReport> register_or_reindex(const std::string& data_dir, const std::string& dir,
                                                const ingest::cas::Cas& cas,
                                                ingest::WorktreeCache* cache) {
  if (ingest::load_state(data_dir, "sessions").ok()) {
    return ingest::reindex_worktree_cached("sessions", data_dir, cas, cache);
  }
  KORVANE_ASSIGN_OR_RETURN(ingest::Source source, ingest::parse_source(dir));
  KORVANE_TRY_STATUS(ingest::add_source(data_dir, source));
  return ingest::index_repo(dir, "sessions", data_dir, cas);
}

}  // namespace

Result<ingest::IndexReport> index_sessions(const std::string& data_dir, const ingest::cas::Cas& cas,
                                           ingest::WorktreeCache* cache) {
  std::string dir = data_dir + "/sessions";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::from_errno("create " + dir, ec.value());
  // Taken before the index lists the folder: whatever changes after it changes the print too.
  std::optional<ListingPrint> print = settled_sessions_print(data_dir);
  KORVANE_ASSIGN_OR_RETURN(ingest::IndexReport report,
                           register_or_reindex(data_dir, dir, cas, cache));
  if (print) {
    // Without it the next run only indexes once more.
    Status recorded = record_indexed_print(data_dir, *print);
    if (!recorded.ok()) {
      log::warn("korvane::sessions", "indexed listing not recorded",
                {{"error", recorded.error().to_string()}});
    }
  }
  return report;
}

}  // namespace korvane::sessions
