// Whether the sessions folder is indexed as it stands on disk, told without reading a file.
//
// Each successful index of <data>/sessions records a print of the folder's listing taken before
// the index listed it: every file the plain-folder walk lists, with its inode, size, modification
// and change times, summarised in one hash. Rendering writes each file under a new name and
// renames it into place; a file removed or added changes the listing, and one rewritten or
// renamed changes its inode or change time, so a listing whose print equals the recorded one holds
// exactly the files that index read. Anything
// else (an import killed before its index ran, an import without indexing, a crash during the
// index) leaves a different print, and the next run indexes again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "types/result.h"

namespace korvane::sessions {

struct ListingPrint {
  std::string hash;  // 32 hexadecimal digits
  // Every listed file's change time lay before the clock tick in which the listing began. A file
  // rewritten within the tick of its stat could keep inode number, size and times, so only a
  // settled print stands for the files' contents.
  bool settled = false;
};

// The print of the plain-folder listing of `root` with the skip entries `skip` (the registered
// repository "sessions" of `data_dir`). Errors: the walk's "reading <dir>".
Result<ListingPrint> listing_print(const std::string& data_dir, const std::string& root,
                                   const std::vector<std::string>& skip);

// A settled print of the sessions folder as it will be indexed (its registration's path and skip
// entries, or <data>/sessions with none when it is not registered), waiting out at most a few
// clock ticks for files written just before. Nothing when none could be taken: the index then
// runs without recording one.
std::optional<ListingPrint> settled_sessions_print(const std::string& data_dir);

// Records `print` as the one the latest successful index of the sessions folder started from.
// Stored in <data>/sessions/.index/listing (a hidden folder, which the walk never lists).
Status record_indexed_print(const std::string& data_dir, const ListingPrint& print);

// True when an index of the sessions folder would change nothing: the repository "sessions" is
// registered and the folder's listing prints as the recorded one, or it is not registered and the
// folder holds nothing to index. False when the folder changed since its last index, or no print
// is recorded.
Result<bool> sessions_index_current(const std::string& data_dir);

}  // namespace korvane::sessions
