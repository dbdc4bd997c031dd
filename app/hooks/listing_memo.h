// What the hook processes remember of git's listing of a checkout (git_ls_files: tracked files
// and the untracked ones git does not ignore), so that freshening an unchanged tree does not run
// git. The memo is a file of its own, <data>/hook/<repo>.listing: the listing, and a stamp of
// everything the listing was taken from, compared with stat before the listing is reused:
//
// - git's index, .git/info/exclude, the checkout's .git/config and the user's and system's git
//   configuration and global ignore file (each present or absent);
// - every folder of the working tree outside .git folders (a file or folder added, removed or
//   renamed in a folder changes that folder's times), and every .gitignore in them.
//
// Along with it the memo names the folders that held no CACHEDIR.TAG entry, so that the reading of
// the listed files need not look for one (nor lstat the folder for a link) while the stamp holds.
//
// The memo is kept only for a checkout whose .git is a folder, with at most kMaxListingFolders
// folders, in an environment without GIT_ variables, and with no configuration naming an ignore
// file or another configuration file to include (git would read files the stamp does not
// cover); and only when every stamped time lay before the run that listed began (file times
// come from a coarse clock). Anything else runs git as before.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ingest/content_delta.h"
#include "types/result.h"

namespace korvane::hooks {

inline constexpr size_t kMaxListingFolders = 4096;

// What lstat shows of one stamped path; absent when there is nothing at the path.
struct PathStamp {
  std::string path;
  bool present = false;
  uint32_t mode = 0;
  ingest::FileTime mtime{0, 0};
  ingest::FileTime ctime{0, 0};
  uint64_t size = 0;
  uint64_t ino = 0;
  bool operator==(const PathStamp&) const = default;
};

struct ListingMemo {
  std::string root;
  std::string env;  // HOME and XDG_CONFIG_HOME as git saw them
  std::vector<PathStamp> stamps;
  std::vector<std::string> paths;
  // The stamped folders of the tree, relative to the root ("" for the root itself), that held no
  // entry named CACHEDIR.TAG: while the stamp holds, each is still a real folder without one.
  std::vector<std::string> plain_folders;
  bool operator==(const ListingMemo&) const = default;
};

// <data_dir>/hook/<repo>.listing
std::string listing_memo_path(const std::string& data_dir, std::string_view repo);

std::string encode_listing(const ListingMemo& memo);
std::optional<ListingMemo> decode_listing(std::string_view bytes);

// git_ls_files(root), or the memo's listing when its stamp still holds. `from_memo`, when given,
// tells which. The memo is rewritten after git ran when the checkout qualifies. `plain_folders`,
// when given, receives the memo's plain folders when the listing comes from it (the stamp of every
// folder having just held), and is left empty otherwise.
Result<std::vector<std::string>> list_with_memo(
    const std::string& data_dir, std::string_view repo, const std::string& root,
    bool* from_memo = nullptr, std::unordered_set<std::string>* plain_folders = nullptr);

}  // namespace korvane::hooks
