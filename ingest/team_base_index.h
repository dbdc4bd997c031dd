// The index of a base commit's tree, kept for each user and repository between overlay updates.
// Reading a large tree into a fresh index is the dearest step of an update, while a user's
// patches are applied to the same base many times over. The kept index is
// <data_dir>/team/<user>/bases/<repo>.index, and <repo>.base holds the commit it was read from;
// an update starts from a copy of it. Callers hold the overlay lock of the user and repository.
#pragma once

#include <string>
#include <string_view>

#include "types/result.h"

namespace korvane::ingest {

// <user_dir>/bases: where the user's kept indexes live.
std::string base_index_dir(const std::string& user_dir);

// Makes `scratch` a copy of the kept index of `repo` when it holds `base` (a full, lower-case
// commit id); false when there is none or it cannot be copied. A later failure may come from a
// damaged copy: drop it and read the base anew.
bool copy_kept_base_index(const std::string& bases_dir, std::string_view repo,
                          std::string_view base, const std::string& scratch);

// Reads the tree of `base` in `checkout` into the kept index of `repo` with `git read-tree`,
// records its base, and makes `scratch` a copy of it. Errors: the read-tree failure as `git`
// reports it, or the copy's I/O error.
Status read_base_index(const std::string& checkout, const std::string& bases_dir,
                       std::string_view repo, std::string_view base, const std::string& scratch);

// Removes the kept index of `repo` and the file naming its base; what is not there is no error.
void drop_base_index(const std::string& bases_dir, std::string_view repo);

// Removes an index file and the lock file git may have left beside it when it was stopped.
void remove_index_file(const std::string& path);

}  // namespace korvane::ingest
