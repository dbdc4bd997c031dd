// Which directories a listing of repository files never enters, and the listing of a plain
// folder (a registered repository without git). Every listing of repository files (the plain
// walk, the git HEAD and working-tree listings), checkout discovery and the file watcher share
// the directory-name rule here.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "types/result.h"

namespace korvane::ingest {

// True for a directory name that is never descended into: build outputs, dependency folders,
// caches and hidden directories other than a few well-known configuration ones. Compares the
// exact bytes, case-sensitively; the empty name is walked.
bool skip_dir_name(std::string_view name);

// True when `<dir>/CACHEDIR.TAG` is a regular file (links followed); its contents are not read.
bool is_cache_dir(const std::string& dir);

// True when `<dir>/.git` exists in any form (directory or file; a dangling link is absent).
bool is_git_checkout(const std::string& dir);

// Where a repository's files are listed from: git (the HEAD tree, the working tree's index, the
// patches of team overlays) or the walk of a plain folder.
enum class Listing { kGit, kPlain };

// What is indexed, by directory: the one rule for the directories whose files a repository's
// listing leaves out, shared by the listings, the MCP file watcher and team overlays. A plain
// folder skips what skip_dir_name rejects. A git listing, where every file was committed on
// purpose, walks `bin` as well: there it holds sources (a Rust crate's src/bin/, a JavaScript
// package's bin/ scripts), while in a plain folder it is usually build output. Binary files under
// it are still dropped by extraction's binary test.
bool skip_listed_dir_name(std::string_view name, Listing listing);

// True when a directory component of a relative path (every component followed by a '/', never
// the last one) is rejected by skip_listed_dir_name.
bool under_skipped_dir(std::string_view rel, Listing listing);

// Files korvane writes for its own bookkeeping inside folders it indexes (the transcript
// importer's state file and marker in <data>/sessions/<project>/): never listed.
bool is_bookkeeping_file(std::string_view name);

// Answers of the cache-directory test per relative directory prefix, for one listing.
using CacheDirMemo = std::unordered_map<std::string, bool>;

// True when some directory prefix of `rel` ("a", "a/b", ...) is a cache directory under root.
bool under_cache_dir(const std::string& root, std::string_view rel, CacheDirMemo& memo);

// The text form of a path used to compare repository locations: resolved, '\' turned into '/',
// lower-cased; the path as given (same conversions) when it does not resolve.
std::string path_key(const std::string& path);

// The skip list applied to a plain folder: the user's entries unchanged, then the relative
// location of every other registered repository that lies inside the folder. Never fails.
std::vector<std::string> plain_skips(const std::string& data_dir, const std::string& root,
                                     std::string_view name, const std::vector<std::string>& skip);

// Every regular file below root that a plain folder considers, as relative paths with '/'
// separators, sorted by bytes. Directories rejected by skip_dir_name, cache directories, git
// checkouts and the (normalised) skip entries are not entered; links of any kind are not listed.
// A file or folder whose path is too long for the system to open is left out with a note
// (note_path_too_long). A folder below root that is there but cannot be listed (no permission)
// is left out with the warning "skip: unreadable folder" naming it, and its relative path, with a
// '/' at the end, is appended to `unreadable` when given (sorted): its files are neither listed
// nor known to be gone. Only an unlistable root, or an entry that cannot be read, fails the walk
// ("reading <dir>").
Result<std::vector<std::string>> walk_plain_tree_skipping(
    const std::string& root, const std::vector<std::string>& skip,
    std::vector<std::string>* unreadable = nullptr);

// A skip entry as the walk compares it: leading and trailing '/' trimmed, then '\' made '/',
// then lower-cased.
std::string normalize_skip_entry(std::string_view entry);

// Whether the system refuses to open a path for its length alone (PATH_MAX bytes or more).
bool path_too_long(std::string_view path);
// The warning "skip: path too long" for a file or folder left out for that, naming the path by
// its start and end and giving its length.
void note_path_too_long(std::string_view path);

// `root` joined with a relative path.
std::string join_path(const std::string& root, std::string_view rel);

}  // namespace korvane::ingest
