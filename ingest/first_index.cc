#include "ingest/first_index.h"

#include <sys/stat.h>

#include <filesystem>

#include "ingest/content_delta.h"
#include "ingest/git_repo.h"
#include "ingest/index_repo.h"
#include "ingest/plain_folder.h"
#include "ingest/repo_state.h"

namespace korvane::ingest {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<IndexReport> index_repo_or_folder(const std::string& given_path, std::string_view name,
                                         const std::string& data_dir, const cas::Cas& cas) {
  KORVANE_TRY_STATUS(validate_new_repo_name(name));
  // The state records where the repository is; a relative path would break from any other
  // working directory.
  std::error_code ec;
  std::string path = std::filesystem::canonical(given_path, ec).string();
  if (ec) return Error::from_errno("opening " + given_path, ec.value());
  // Refused before anything is created.
  if (exists(state_path(data_dir, name))) return already_registered_error(name);
  // A folder without .git that does not open as a (bare) repository is a plain folder; the
  // plain-folder index takes the lock itself.
  if (is_dir(path) && !exists(path + "/.git") && !GitRepo::open(path).ok())
    return index_dir_skipping(path, name, data_dir, cas, {}, false);
  KORVANE_ASSIGN_OR_RETURN(RepoLock lock, lock_repo(data_dir, name));
  return index_repo(path, name, data_dir, cas);
}

}  // namespace korvane::ingest
