// Reading a git repository at its HEAD commit: the commit and tree, the indexable files of the
// tree, and their blobs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ingest/extract.h"
#include "ingest/git_repo.h"
#include "types/result.h"

namespace korvane::ingest {

// One regular file of a git tree.
struct TreeFile {
  std::string path;  // repository-relative, '/'-separated; invalid UTF-8 replaced by U+FFFD
  GitOid id;         // its blob
};

struct HeadInfo {
  std::string commit;  // 40 lowercase hex digits
  GitOid tree;
};

// HEAD's commit and tree; "repo has no HEAD commit" / "repo has no HEAD tree" over the cause.
Result<HeadInfo> head(const GitRepo& repo);

// The regular files (normal or executable; no symbolic links, no submodules) of a tree, less
// those under a directory that skip_listed_dir_name rejects for git, sorted by path bytes. Reads
// trees only.
Result<std::vector<TreeFile>> tree_files(const GitRepo& repo, const GitOid& tree);

// The blobs of `files`, in the same order. A failure names the path ("reading blob {path}").
Result<std::vector<SourceFile>> read_all(const GitRepo& repo, std::vector<TreeFile> files);

// True when a HEAD re-index of the registered repository would see a different commit than the
// one its state records, or when the shard folder holds a record of pending deletions of it (a
// run interrupted after readers saw its documents, which the state does not name). Every failure
// (no state, a plain folder, a working-tree state, a folder that does not open, no HEAD) gives
// false.
bool head_moved(const std::string& data_dir, std::string_view name);

}  // namespace korvane::ingest
