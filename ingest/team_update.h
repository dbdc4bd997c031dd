// A team member's uncommitted work becomes their overlay of one registered repository: a binary
// patch of their working tree against a base commit is applied to a scratch index in the server's
// checkout (never to a working tree), the changed files are read out of the patched index into
// an overlay shard, and the overlay's state file names that shard and the paths it hides.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ingest/cas.h"
#include "ingest/team_error.h"
#include "ingest/team_git.h"
#include "types/result.h"

namespace korvane::ingest {

// The result of one update.
struct OverlayReport {
  std::string repo;
  std::string user;
  std::string base;        // lower-cased
  uint64_t docs = 0;       // documents in the shard written (unchanged: the previous changed count)
  uint64_t changed = 0;    // length of the state's changed list
  uint64_t deleted = 0;    // length of the state's deleted list
  bool unchanged = false;  // same patch and base as the overlay in force; nothing done
  bool cleared = false;    // empty patch; the overlay was removed
  uint64_t elapsed_ms = 0;  // since the start, lock wait included

  bool operator==(const OverlayReport&) const = default;
};

inline constexpr size_t kMaxOverlayPatchBytes = size_t(32) << 20;

struct OverlayOptions {
  // How long to wait for another update of the same overlay.
  std::chrono::milliseconds lock_wait{10000};
  // How long the fetch run for a missing base may take.
  std::chrono::milliseconds fetch_timeout = kFetchTimeout;
  // Tests only: called once the new state is saved and before the shard it replaces is retired,
  // where a reader finds the new state beside both shards.
  std::function<void()> after_save_for_testing;
};

// Applies `patch` (made with `git diff --cached --binary <base>`) as the overlay of `user` on the
// registered repository `repo`. Rejections the caller must tell apart carry an OverlayError
// (OverlayError::of): an unknown repository, a base the checkout does not have even after a
// fetch, and invalid input (user name, base, size, a plain folder, a patch that does not apply).
// Any other error is a failure of the server. A failed update leaves the overlay in force as it
// was and no shard of its own behind. The patch and base of the overlay in force are recognised
// and nothing is done, unless the shard that overlay names does not read whole (missing or
// damaged): the overlay is then built again and the unreadable shard retired.
Result<OverlayReport> apply_worktree_patch(const std::string& data_dir, const cas::Cas& cache,
                                           std::string_view repo, std::string_view user,
                                           std::string_view base, std::string_view patch,
                                           const OverlayOptions& options = {});

}  // namespace korvane::ingest
