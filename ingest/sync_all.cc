/*
 * Syncs each remembered source in file order with sync_source_with, collecting the repository
 * names those syncs report, then reindexes every registered repository not in that set under one
 * extra report. A source that fails as a whole becomes its own report and the pass goes on; only
 * the sources file and the repos listing abort it.
 */
#include "ingest/sync_all.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/utf8.h"
#include "ingest/reindex.h"
#include "ingest/sources.h"
#include "ingest/sync_git.h"

namespace korvane::ingest {

Result<std::vector<SyncReport>> sync_all(const std::string& data_dir, const cas::Cas& cas,
                                         const SyncOptions& options) {
  // Names reported by successful syncs; a failed source adds none, so its repositories fall to the
  // outside pass.
  std::set<std::string> covered;
  KORVANE_ASSIGN_OR_RETURN(std::vector<Source> sources, load_sources(data_dir));
  std::vector<SyncReport> out;
  for (const Source& source : sources) {
    Result<SyncReport> r = sync_source_with(source, data_dir, cas, options, clone_or_pull_auth);
    if (!r.ok()) {
      SyncReport failed;
      failed.label = source.label();
      // The failure is keyed by the source label and carries the full cause chain.
      failed.failures.emplace_back(source.label(), r.error().to_string());
      out.push_back(std::move(failed));
      continue;
    }
    for (const IndexReport& x : r->reports) covered.insert(x.repo);
    out.push_back(std::move(r).value());
  }
  KORVANE_ASSIGN_OR_RETURN(std::vector<std::string> names, registered_repo_names(data_dir));
  SyncReport outside;
  outside.label = std::string(kOutsideLabel);
  for (const std::string& name : names) {
    // Example: registered {a,b,c} with covered {b} gives considered 2, and a and c are reindexed.
    if (covered.count(name)) continue;
    ++outside.considered;
    Result<IndexReport> r = reindex_repo(name, data_dir, cas);
    if (!r.ok()) {
      outside.failures.emplace_back(name, r.error().to_string());
    } else {
      outside.reports.push_back(std::move(r).value());
    }
  }
  // Omitted when every registered repository was covered or none exist.
  if (outside.considered > 0) out.push_back(std::move(outside));
  return out;
}

Result<std::vector<std::string>> registered_repo_names(const std::string& data_dir) {
  const std::string dir = data_dir + "/repos";
  struct stat st;
  // A stat failure of any kind, or a path that is not a folder, yields an empty list rather than
  // an error.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::vector<std::string>();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::from_errno("reading " + dir, errno);
  std::vector<std::string> names;
  for (;;) {
    // Reset so that a null from readdir can be told apart: errno stays 0 at the end of the folder
    // and is set on a read error.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return Error::from_errno("reading " + dir, err);
      break;
    }
    std::string_view name = e->d_name;
    // At least one byte must precede ".json": "x.json" gives "x", while ".json" alone (size 5) is
    // skipped.
    if (name.size() <= 5 || name.substr(name.size() - 5) != ".json") continue;
    std::string_view stem = name.substr(0, name.size() - 5);
    if (stem.front() == '.' || !utf8::is_valid(stem)) continue;
    names.emplace_back(stem);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace korvane::ingest
