/*
 * Mirrors a GitHub organisation's repositories into one folder and indexes each of them. sync_org
 * lists the organisation, drops forks and archived repositories unless they are asked for, cuts
 * the list to the limit and creates the destination folder. It then clones or fast-forwards each
 * repository, derives the name it is registered under, and re-indexes it when a stored state
 * already points at that clone, or indexes it for the first time otherwise. A repository that
 * fails to clone or to index is recorded in the report, and the loop moves on to the next one.
 */
#include "ingest/org_sync.h"

#include <filesystem>

#include "core/log.h"
#include "ingest/first_index.h"
#include "ingest/reindex.h"
#include "ingest/repo_state.h"
#include "ingest/source_spec.h"
#include "ingest/source_sync.h"
#include "ingest/sync_git.h"

namespace korvane::ingest {
namespace {

constexpr std::string_view kTarget = "korvane_ingest::org_sync";

// When the folder is already a clone, it is only fast-forwarded. Otherwise the URL is checked
// first, and "--" ends git's option parsing, so the URL and the folder are always taken as
// arguments.
Status clone_or_pull(const RemoteRepo& repo, const std::string& dir, bool shallow) {
  GitCommand cmd;
  if (is_existing_clone(dir)) {
    cmd.args = {"-C", dir, "pull", "--ff-only"};
  } else {
    KORVANE_TRY_STATUS(check_clone_url(repo.clone_url));
    cmd.args = {"clone"};
    if (shallow) cmd.args.insert(cmd.args.end(), {"--depth", "1"});
    cmd.args.insert(cmd.args.end(), {"--", repo.clone_url, dir});
  }
  return run_git(cmd);
}

}  // namespace

Result<OrgSyncReport> sync_org(const OrgSyncOptions& options, const std::string& data_dir,
                               const cas::Cas& cas) {
  KORVANE_TRY_STATUS(check_folder_name(options.org, "organisation"));
  KORVANE_ASSIGN_OR_RETURN(
      std::vector<RemoteRepo> listed,
      list_org_repos(options.api, options.org, options.token, options.listing));
  OrgSyncReport report;
  report.listed = listed.size();
  std::vector<RemoteRepo> kept;
  for (RemoteRepo& r : listed) {
    if (r.fork && !options.include_forks) continue;
    if (r.archived && !options.include_archived) continue;
    kept.push_back(std::move(r));
  }
  // The limit applies after filtering, so it counts kept repositories. A limit of 0 keeps none,
  // and without a limit every kept entry stays.
  if (options.limit && kept.size() > *options.limit) kept.resize(size_t(*options.limit));
  // Everything dropped by the filters or the limit counts as skipped, for example 10 listed, 3
  // forks dropped and a limit of 5 gives 5 skipped.
  report.skipped = report.listed - kept.size();

  std::error_code ec;
  std::filesystem::create_directories(options.dest, ec);
  if (ec)
    return Error("creating " + options.dest + ": " + ec.message(), ErrorKind::kIo, ec.value());

  for (const RemoteRepo& repo : kept) {
    // A repository whose name cannot be a folder never reaches git, but it is reported as a clone
    // failure through the same path.
    Status named = check_folder_name(repo.name, "repository name");
    std::string dir = options.dest + "/" + repo.name;
    Status git = named.ok() ? clone_or_pull(repo, dir, options.shallow) : named;
    if (!git.ok()) {
      log::warn(kTarget, "clone failed", {{"repo", repo.name}, {"error", git.error().to_string()}});
      report.failures.emplace_back(repo.name, "clone: " + git.error().to_string());
      continue;
    }
    // Counted as soon as git succeeds, so a repository that later fails to index still counts as
    // cloned.
    ++report.cloned;
    // The registered name is the listed one without leading dots (".github" becomes "github"):
    // the state store refuses names that begin with one. A name the system keeps for itself
    // gets a suffix.
    size_t dots = repo.name.find_first_not_of('.');
    // A name made only of dots has no first non-dot character, so it falls back to "repo" before
    // the reserved-name check.
    std::string name =
        unreserved_repo_name(dots == std::string::npos ? "repo" : repo.name.substr(dots));
    Result<RepoState> state = load_state(data_dir, name);
    // Re-indexing is chosen only when a state loads and its path is this very clone. Any load
    // error, or a state for another path, leads to a first index instead.
    Result<IndexReport> indexed = state.ok() && paths_equal(state->path, dir)
                                      ? reindex_repo(name, data_dir, cas)
                                      : index_repo_or_folder(dir, name, data_dir, cas);
    if (!indexed.ok()) {
      log::warn(kTarget, "index failed",
                {{"repo", repo.name}, {"error", indexed.error().message()}});
      report.failures.emplace_back(repo.name, "index: " + indexed.error().message());
      continue;
    }
    report.reports.push_back(std::move(indexed).value());
  }
  return report;
}

}  // namespace korvane::ingest
