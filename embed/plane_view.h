// A model's planes as a reader takes them: the last complete state, whatever a writer is doing
// or left half done. Writers publish a pair by a record, the two segments, tombstones and the
// removal of what the pair replaces (plane_publication.h); a reader that listed the folders at
// any point of that, or after a writer died in it, would meet a segment without its twin, a
// replaced segment next to its successor, or side files of a pair that disagree. The view is
// what the next writer's repair leaves, read without changing a file:
//   - a recorded pair whose two files are in place counts as published: what its record replaces
//     is left out and the rows it retires are dead, whether or not the writer got to them;
//   - a recorded pair that is not whole yet is left out;
//   - a segment without its twin is left out while a record covers it (a writer at work or one
//     that died); without a record it is what is left of a published pair that lost a file,
//     which fails the opening naming the missing file and `korvane embed`, which mends it;
//   - a row retired in either side file of a pair is dead in both planes;
//   - a model being started over (model_restart.h) has no view: its planes hold no repository or
//     only some, which fails the opening naming the restart record and `korvane embed`.
// Readers never take the plane lock and never repair; a segment that vanishes between the listing
// and its opening (a writer finished meanwhile) makes the reader list again.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "embed/bm25_set.h"
#include "embed/vec_set.h"
#include "types/result.h"

namespace korvane::embed::pipeline {

// A model's two planes opened together; global row ids coincide.
struct PlaneSets {
  std::shared_ptr<const VecSet> vec;
  std::shared_ptr<const Bm25Set> bm25;
};

struct PlaneView {
  std::vector<std::string> vec;          // vector segments, in listing order
  std::vector<std::string> bm25;         // their twins, in the same order
  std::vector<std::set<uint32_t>> dead;  // per pair: rows retired beyond the segments' own
};

// The error "<missing file>: BM25 (or vector) segment missing beside its published twin
// <present file>; make the planes again with: korvane embed" when a published pair lost a file.
Result<PlaneView> read_plane_view(const std::string& data_dir, std::string_view model);

// The sets of the view, reusing the segments of `previous` whose files are unchanged; listed
// again (a bounded number of times) when a segment vanished before it was opened. Both null when
// the model has no pair.
Result<PlaneSets> open_plane_view(const std::string& data_dir, std::string_view model,
                                  const PlaneSets* previous = nullptr);

}  // namespace korvane::embed::pipeline
