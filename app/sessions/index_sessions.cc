#include <filesystem>

#include "app/sessions/import.h"
#include "ingest/index_repo.h"
#include "ingest/repo_state.h"
#include "ingest/source_spec.h"
#include "ingest/sources.h"

namespace korvane::sessions {

Result<ingest::IndexReport> index_sessions(const std::string& data_dir,
                                           const ingest::cas::Cas& cas,
                                           ingest::WorktreeCache* cache) {
  std::string dir = data_dir + "/sessions";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::from_errno("create " + dir, ec.value());
  if (ingest::load_state(data_dir, "sessions").ok()) {
    return ingest::reindex_worktree_cached("sessions", data_dir, cas, cache);
  }
  KORVANE_ASSIGN_OR_RETURN(ingest::Source source, ingest::parse_source(dir));
  KORVANE_TRY_STATUS(ingest::add_source(data_dir, source));
  return ingest::index_repo(dir, "sessions", data_dir, cas);
}

}  // namespace korvane::sessions
