/*
 * Picks the session's starting repository. An explicit name, or a non-empty, valid UTF-8
 * KORVANE_REPO, must exactly match a registered name. With neither given, the registered
 * repository that holds the working directory is used.
 */
#include "app/mcp/current_repo.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "app/index_stats.h"
#include "app/repo_containing.h"
#include "core/log.h"
#include "core/utf8.h"

namespace korvane::mcp {

std::optional<std::string> resolve_current_repo(const std::string& data_dir,
                                                const std::optional<std::string>& explicit_repo) {
  Result<std::vector<std::string>> listed = app::registered_repos(data_dir);
  // A failed listing counts as no registrations, so any candidate is then rejected with the
  // warning.
  std::vector<std::string> names = listed.ok() ? std::move(*listed) : std::vector<std::string>();
  std::optional<std::string> candidate = explicit_repo;
  if (!candidate) {
    const char* env = std::getenv("KORVANE_REPO");
    if (env != nullptr && *env != '\0' && utf8::is_valid(env)) candidate = std::string(env);
  }
  if (candidate) {
    if (std::find(names.begin(), names.end(), *candidate) != names.end()) return candidate;
    log::warn("korvane::mcp", "current repo is not registered; ignoring", {{"repo", *candidate}});
    return std::nullopt;
  }
  char buf[4096];
  // A working-directory path too long for the buffer makes getcwd fail, which leaves no current
  // repository.
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return app::repo_containing(data_dir, buf);
}

}  // namespace korvane::mcp
