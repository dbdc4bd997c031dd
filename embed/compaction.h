// Compaction of a model's semantic planes: the live rows of several vector segments and of their
// BM25 twins are copied (never re-embedded) into one new aligned pair, ordered by repository,
// path and first line; tombstones that reached the merged segments meanwhile are carried over;
// the merged segments are removed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace korvane::embed::pipeline {

// 1 − live / total over the segments (live = Σ max(rows − tombstoned, 0)); 0 without rows.
double dead_fraction(std::span<const uint64_t> rows, std::span<const uint64_t> tombstoned);

// Positions (ascending) of the segments to merge, or nothing: every segment when `force` or the
// dead fraction is above 0.3; otherwise nothing for 8 segments or fewer, and every segment but
// the largest for 9 or more (among equally large ones the last stays out).
std::optional<std::vector<size_t>> compaction_plan(std::span<const uint64_t> rows, double dead,
                                                   bool force);

// Compacts the model's planes under `<data>/planes.lock` (the caller holds `compact.lock` and
// must not hold the plane lock). Parked ".stale" files of both planes are deleted first. True
// when segments were merged, false when nothing needed it (`force` merges every segment
// whatever the thresholds). A merged segment whose BM25 twin holds another number of rows fails
// the run before anything is written; the new pair is published whole or not at all.
Result<bool> compact_vectors_opts(const std::string& data_dir, std::string_view model, bool force);

// The file ids (model_file_id) of every model with a vector or BM25 segment in `data_dir`, in
// byte order: a segment "<id>.vrvec" or "<id>.d<digits>.vrvec" (".vrbm25" in `bm25/`). A file id
// names the same files as the model id it came from, so it can stand for it here.
std::vector<std::string> plane_models(const std::string& data_dir);

}  // namespace korvane::embed::pipeline
