#include "ingest/head_listing.h"

#include <algorithm>

#include "core/utf8.h"
#include "index/pending_deletions.h"
#include "ingest/repo_state.h"
#include "ingest/skip_rules.h"

namespace korvane::ingest {

Result<HeadInfo> head(const GitRepo& repo) {
  auto commit = repo.head_commit();
  if (!commit.ok()) return std::move(commit).error().context("repo has no HEAD commit");
  auto tree = repo.commit_tree(*commit);
  if (!tree.ok()) return std::move(tree).error().context("repo has no HEAD tree");
  return HeadInfo{commit->hex(), *tree};
}

Result<std::vector<TreeFile>> tree_files(const GitRepo& repo, const GitOid& tree) {
  std::vector<TreeFile> out;
  // Pruning a rejected directory while walking is the same as dropping every path under it:
  // under_skipped_dir tests each directory component with skip_listed_dir_name. The name is
  // tested in its text form, as the path would be.
  auto descend = [](std::string_view dir_name) {
    return !skip_listed_dir_name(
        utf8::is_valid(dir_name) ? std::string(dir_name) : utf8::lossy(dir_name), Listing::kGit);
  };
  auto visit = [&out](std::string_view path, uint32_t mode, const GitOid& id) {
    if (mode < 0100000 || mode >= 0110000) return;  // symbolic links, submodules
    std::string text = utf8::is_valid(path) ? std::string(path) : utf8::lossy(path);
    if (under_skipped_dir(text, Listing::kGit)) return;
    out.push_back(TreeFile{std::move(text), id});
  };
  KORVANE_TRY_STATUS(repo.walk_tree(tree, descend, visit));
  std::stable_sort(out.begin(), out.end(),
                   [](const TreeFile& a, const TreeFile& b) { return a.path < b.path; });
  return out;
}

Result<std::vector<SourceFile>> read_all(const GitRepo& repo, std::vector<TreeFile> files) {
  std::vector<SourceFile> out;
  out.reserve(files.size());
  for (TreeFile& f : files) {
    auto bytes = repo.read_blob(f.id);
    if (!bytes.ok()) return std::move(bytes).error().context("reading blob " + f.path);
    out.push_back(SourceFile{std::move(f.path), std::move(bytes).value()});
  }
  return out;
}

bool head_moved(const std::string& data_dir, std::string_view name) {
  auto state = load_state(data_dir, name);
  if (!state.ok() || state->plain || state->worktree) return false;
  auto repo = GitRepo::open(state->path);
  if (!repo.ok()) return false;
  auto h = head(*repo);
  if (!h.ok()) return false;
  if (!state->last_commit || *state->last_commit != h->commit) return true;
  // Damaged records are left to the re-index their message names.
  std::vector<index::DamagedPending> damaged;
  const std::vector<index::PendingFile> records =
      index::list_pending(join_path(data_dir, "shards"), &damaged);
  return std::any_of(records.begin(), records.end(),
                     [&](const index::PendingFile& p) { return p.deletion.repo == name; });
}

}  // namespace korvane::ingest
