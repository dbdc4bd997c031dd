/*
 * Tells whether a tool's repo argument picks a repository that has at least one visible document.
 * First it marks, for each shard, the repository ids the argument matches, either by exact name or
 * by ASCII-lowercased substring. Then it walks the visible-document cache looking for a document
 * whose shard and repository id are marked.
 */
#include "app/mcp/unknown_repo.h"

#include <string>
#include <vector>

#include "query/query.h"

namespace korvane::mcp {

std::optional<ToolError> unknown_repo(const query::Engine& engine, std::string_view repo,
                                      RepoMatch match) {
  const std::string lower = query::ascii_lower(repo);
  const index::ShardSet& set = engine.shards();
  // Which repository ids of each shard the argument picks, so that the walk of the visible
  // documents compares no names.
  std::vector<std::vector<bool>> picked(set.size());
  bool any = false;
  for (size_t i = 0; i < set.size(); ++i) {
    const std::vector<std::string>& names = set.shard(i).repos();
    picked[i].resize(names.size());
    for (size_t id = 0; id < names.size(); ++id) {
      picked[i][id] = match == RepoMatch::kExact
                          ? names[id] == repo
                          : query::ascii_lower(names[id]).find(lower) != std::string::npos;
      any = any || picked[i][id];
    }
  }
  // When no name matched at all, the document walk is skipped and the error comes straight away.
  if (any) {
    for (const index::VisibleDoc& d : set.cache().docs) {
      // A repository id beyond its shard's name list is passed over rather than used as an index.
      if (d.meta.repo_id < picked[d.shard].size() && picked[d.shard][d.meta.repo_id]) {
        return std::nullopt;
      }
    }
  }
  return invalid("repo '" + std::string(repo) + "' is not indexed");
}

}  // namespace korvane::mcp
