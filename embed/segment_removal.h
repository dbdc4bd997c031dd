// Taking segments out of a plane. A segment that cannot be deleted (a permission problem, a
// platform that keeps mapped files) is parked under its name with the extension "stale", which
// drops it from every listing at once; compaction reaps parked files later. Both run only under
// the plane-writer lock (embed/plane_lock.h).
#pragma once

#include <string>

#include "types/result.h"

namespace korvane::embed::index {

// Deletes the segment, or else renames it to "<stem>.stale" (replacing such a file); only then
// deletes its side file, so a segment that stays listed never loses the rows its side file
// retired. Fails with "cannot remove {} ({}) nor park it" (the path, the deletion's error text),
// the rename's error as cause, when both fail.
Status remove_or_park(const std::string& path);

// Deletes every "*.stale" file in `dir`, and every side file ("*.tomb") whose segment is gone.
// Failures are ignored; an unreadable folder is left alone.
void reap_stale(const std::string& dir);

}  // namespace korvane::embed::index
