// Indexed-file lookup for the hooks: which registered repository holds a path named in a tool
// call, whether the index holds that file's real contents, and bringing the repository's index up
// to date with its working tree before a hook names an index tool for it. All total.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/shard_set.h"
#include "types/result.h"

namespace korvane::hooks {

struct RepoRoot {
  std::string name;
  std::string root;  // canonical when possible, else as stored
};

struct Location {
  std::string repo;
  std::string path;  // '/'-separated, no leading '/', empty for the root itself
  bool operator==(const Location&) const = default;
};

// The registered repositories except "sessions", by name; unreadable states left out.
std::vector<RepoRoot> repos(const std::string& data_dir);

// `word` joined to `cwd` unless absolute; "/c/Users/me" (a Windows shell's drive form) becomes
// "C:/Users/me".
std::string resolve(std::string_view cwd, std::string_view word);

// The repository whose root holds `path` (canonicalised when possible), the deepest root winning.
std::optional<Location> locate(const std::vector<RepoRoot>& repositories, const std::string& path);

// The shards of the data directory, as the query engine opens them: <data_dir>/shards when that
// is a folder, else the data directory itself.
Result<index::ShardSet> open_index(const std::string& data_dir);

// Whether the index holds the file's real text (not a name-only entry or PDF text).
bool contents_indexed(const index::ShardSet& shards, std::string_view repo, std::string_view path);

// Whether the index holds some file of the repository at or below the relative folder (the
// whole repository for ""): a folder git ignores or a listing skips (dist/, build/, .venv/,
// node_modules/ ...) holds none.
bool holds_below(const index::ShardSet& shards, std::string_view repo, std::string_view folder);

// Whether some file of the repository that the index holds has a path matching the list_files
// pattern (query::PathMatcher).
bool holds_matching(const index::ShardSet& shards, std::string_view repo, std::string_view pattern);

// Re-indexes the repository from its working tree; every failure is ignored. `reuse`: the set
// open_index gave, which the re-index works on when nothing has changed it since (the caller
// uses it no further), instead of opening the shards again.
void freshen(const std::string& data_dir, std::string_view repo, index::ShardSet* reuse = nullptr);

// A regular file, following symbolic links.
bool is_regular_file(const std::string& path);

}  // namespace korvane::hooks
