// The vector step of `compact`: folds the default embedder's vector and BM25 segments under the
// compaction lock and prints one "vector segments: ..." line.
#pragma once

#include <string>

#include "embed/env.h"
#include "types/result.h"

namespace korvane::app {

// Skipped without a word when the default embedder cannot be opened, and with a line when
// another process holds `compact.lock` (both succeed). `force` folds every segment whatever the
// thresholds. A failed compaction prints its line and then fails the command.
Status compact_vector_step(const std::string& data_dir, bool force,
                           const embed::EnvLookup& env = embed::process_env);

}  // namespace korvane::app
