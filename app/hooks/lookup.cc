/*
 * Maps paths onto registered repositories and asks the open index what it holds for them. `repos`
 * yields each repository with its root made canonical where possible, `resolve` turns a command
 * word into a path, and `locate` picks the deepest root above that path to give a repository name
 * and a '/'-separated relative path. That pair is what `contents_indexed`, `holds_below` and
 * `holds_matching` look up among the shard set's visible documents; `freshen` hands its work to
 * the memoised freshen.
 */
#include "app/hooks/lookup.h"

#include <sys/stat.h>

#include <filesystem>

#include "app/hooks/freshen_memo.h"
#include "core/utf8.h"
#include "ingest/extract.h"
#include "ingest/repo_state.h"
#include "ingest/skip_rules.h"
#include "ingest/sync_all.h"
#include "query/engine.h"
#include "query/outlines.h"

namespace korvane::hooks {

namespace fs = std::filesystem;

std::vector<RepoRoot> repos(const std::string& data_dir) {
  std::vector<RepoRoot> out;
  Result<std::vector<std::string>> names = ingest::registered_repo_names(data_dir);
  if (!names.ok()) return out;
  for (const std::string& name : *names) {
    // The entry named "sessions" is never a repository; a repository whose state fails to load is
    // skipped, not reported.
    if (name == "sessions") continue;
    Result<ingest::RepoState> state = ingest::load_state(data_dir, name);
    if (!state.ok()) continue;
    std::error_code ec;
    fs::path canon = fs::canonical(state->path, ec);
    // When the stored path can't be made canonical (for example, it no longer exists), the stored
    // path is kept as it is.
    out.push_back({name, ec ? state->path : canon.string()});
  }
  return out;
}

std::string resolve(std::string_view cwd, std::string_view word) {
  if (word.empty() || word[0] != '/') {
    if (cwd.empty()) return std::string(word);
    return (fs::path(cwd) / fs::path(word)).string();
  }
  std::string_view rest = word.substr(1);
  size_t slash = rest.find('/');
  // A drive-style path: "/c/src/x" gives rest "c/src/x", a slash at 1 and letter 'c', so
  // "C:/src/x"; "/usr/bin" has its slash at 3 and is returned unchanged.
  if (slash == 1) {
    char d = rest[0];
    if ((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z')) {
      if (d >= 'a') d = char(d - 'a' + 'A');
      return std::string(1, d) + ":/" + std::string(rest.substr(2));
    }
  }
  return std::string(word);
}

std::optional<Location> locate(const std::vector<RepoRoot>& repositories, const std::string& path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  // A path that can't be made canonical is compared as given, so its links and ".." are not
  // resolved.
  if (ec) p = fs::path(path);
  const RepoRoot* best = nullptr;
  size_t best_depth = 0;
  fs::path best_rest;
  for (const RepoRoot& r : repositories) {
    fs::path root(r.root);
    auto ri = root.begin();
    auto pi = p.begin();
    size_t depth = 0;
    bool below = true;
    for (; ri != root.end(); ++ri, ++pi) {
      // A trailing separator of the root shows as an empty last component.
      if (ri->empty() && std::next(ri) == root.end()) break;
      if (pi == p.end() || *ri != *pi) {
        below = false;
        break;
      }
      ++depth;
    }
    if (!below) continue;
    // The deepest root wins, and on equal depth the first one listed: for "/a/b/c/d.rs", root
    // "/a/b" has depth 3 and root "/a/b/c" depth 4, giving rest "d.rs".
    if (best == nullptr || depth > best_depth) {
      best = &r;
      best_depth = depth;
      fs::path rest;
      for (; pi != p.end(); ++pi) {
        // Empty components, from a trailing separator, are dropped from the relative path.
        if (!pi->empty()) rest /= *pi;
      }
      best_rest = rest;
    }
  }
  if (best == nullptr) return std::nullopt;
  std::string rel = utf8::lossy(best_rest.generic_string());
  // Backslash separators are turned into '/' so the path is in the form the index stores.
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return Location{best->name, std::move(rel)};
}

Result<index::ShardSet> open_index(const std::string& data_dir) {
  return query::Engine::open_set(data_dir);
}

bool contents_indexed(const index::ShardSet& shards, std::string_view repo, std::string_view path) {
  // The visible document of (repo, path) and its content, read without parsing it: a file the
  // index holds is about to be named to a tool, not outlined here. Of two visible documents
  // whose paths read the same once invalid UTF-8 is replaced, the last stands, as in the
  // engine's locator.
  const index::VisibleDoc* found = nullptr;
  for (const index::VisibleDoc& d : shards.cache().docs) {
    if (d.meta.path != path || d.shard >= shards.size()) continue;
    if (shards.shard(d.shard).repo_name(d.meta.repo_id).value_or(std::string_view()) != repo) {
      continue;
    }
    found = &d;
  }
  if (found == nullptr) return false;
  Result<std::string> content = shards.shard(found->shard).content(found->docid);
  if (!content.ok()) return false;
  // Only the first line is checked: a document whose first line carries the name-only or PDF
  // marker counts as not holding its contents.
  const std::string line = query::span_of(*content, 1, 1).text;
  return line.find(ingest::kNameOnlyMarker) == std::string::npos &&
         line.find(ingest::kPdfMarker) == std::string::npos;
}

namespace {

// Whether some visible document of the repository passes `keep` (given its path).
template <typename Keep>
bool any_doc(const index::ShardSet& shards, std::string_view repo, const Keep& keep) {
  for (const index::VisibleDoc& d : shards.cache().docs) {
    if (d.shard >= shards.size() || !keep(std::string_view(d.meta.path))) continue;
    if (shards.shard(d.shard).repo_name(d.meta.repo_id).value_or(std::string_view()) == repo) {
      return true;
    }
  }
  return false;
}

}  // namespace

// An empty folder matches every document; "src" matches "src" and "src/a" but not "srcx/a".
bool holds_below(const index::ShardSet& shards, std::string_view repo, std::string_view folder) {
  return any_doc(shards, repo, [&](std::string_view path) {
    return folder.empty() || path == folder ||
           (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
  });
}

bool holds_matching(const index::ShardSet& shards, std::string_view repo,
                    std::string_view pattern) {
  const query::PathMatcher matcher(pattern);
  return any_doc(shards, repo, [&](std::string_view path) { return matcher.matches(path); });
}

void freshen(const std::string& data_dir, std::string_view repo, index::ShardSet* reuse) {
  freshen_with_memo(data_dir, repo, reuse);
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a regular file counts, while a dangling link or a folder does
  // not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace korvane::hooks
