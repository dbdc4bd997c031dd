// The git checkouts below a local-folder source: a depth-first walk that records every folder
// holding a .git entry without looking inside it, never follows symbolic links, never enters a
// directory the indexer always skips, and leaves out the sub-trees the source excludes.
#pragma once

#include <string>
#include <vector>

namespace korvane::ingest {

// The checkout folders, each `root` joined with the relative path that led to it, in depth-first
// pre-order with siblings in byte order of their names. `exclude` holds paths relative to root
// (either separator, any case); an entry matches a folder's whole relative path. Unreadable
// folders are passed over; never fails.
std::vector<std::string> discover_repos_excluding(const std::string& root,
                                                  const std::vector<std::string>& exclude);

}  // namespace korvane::ingest
