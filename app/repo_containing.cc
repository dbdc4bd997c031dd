/*
 * Finds the registered repository whose recorded folder contains a directory. Both paths are
 * resolved with realpath where possible and split into components. A folder matches when it is a
 * component prefix of the directory, and the deepest match wins.
 */
#include "app/repo_containing.h"

#include <stdlib.h>

#include <memory>
#include <vector>

#include "app/index_stats.h"
#include "ingest/repo_state.h"

namespace korvane::app {
namespace {

std::string canonical_or_same(const std::string& path) {
  // realpath with a null buffer allocates its answer, which free releases; a path it cannot
  // resolve is kept as written.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  return resolved ? std::string(resolved.get()) : path;
}

// The path's components; a leading '/' is the first component.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back("/");
    i = 1;
  }
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    // Empty segments are skipped: "/a//b/" gives "/", "a", "b".
    if (slash > i) out.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> repo_containing(const std::string& data_dir, const std::string& dir) {
  Result<std::vector<std::string>> names = registered_repos(data_dir);
  if (!names.ok()) return std::nullopt;
  const std::vector<std::string> target = components(canonical_or_same(dir));
  std::optional<std::string> best;
  size_t best_depth = 0;
  for (const std::string& name : *names) {
    Result<ingest::RepoState> state = ingest::load_state(data_dir, name);
    if (!state.ok()) continue;
    const std::vector<std::string> folder = components(canonical_or_same(state->path));
    // The size check keeps std::equal inside target.
    if (folder.empty() || folder.size() > target.size()) continue;
    if (!std::equal(folder.begin(), folder.end(), target.begin())) continue;
    // Only a strictly deeper folder replaces the best, so at equal depth the name registered_repos
    // lists first stays.
    if (!best || folder.size() > best_depth) {
      best = name;
      best_depth = folder.size();
    }
  }
  return best;
}

}  // namespace korvane::app
