// How a writer publishes a new segment pair so that a crash at any point leaves planes the next
// writer can put in step. Before the pair's first byte, the writer records what the pair is to do
// in "<vec>/<new vector segment's file name>.publish": the segments it replaces and the rows it
// retires in older segments. Then come the vector segment, its BM25 twin, the tombstones and the
// removal of the replaced segments; the record goes last. A writer that finds a record (its
// author died) rolls the publication forward when both files of the pair are in place, else back
// (the part of the pair that exists goes, nothing else was touched yet).
//
// Record format, text, one entry a line, file names without folders:
//   "replaces <vector segment file name>"
//   "tombstones <vector segment file name> <row> <row> ..."  (local row ids, ascending)
//
// `repair_planes` also removes what only a writer in progress may leave (temporaries of segments,
// side files and records) and gives the two side files of a pair the union of their rows. A
// segment without its twin and without a record belongs to a published pair that lost a file:
// it is left for readers and writers to name (plane_view.h) until a full run replaces it.
// Everything here runs under the plane lock (embed/plane_lock.h); `lock_planes` takes it and
// repairs. Readers never repair: they take the planes as this repair would leave them, without
// changing a file (embed/plane_view.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "embed/plane_lock.h"
#include "types/result.h"

namespace korvane::embed::pipeline {

// What a new pair does to the segments already in the planes.
struct PairIntent {
  std::vector<std::string> replaced;                     // vector segment paths it replaces
  std::map<std::string, std::set<uint32_t>> tombstones;  // vector segment path -> local rows
};

// "<vector segment path>.publish".
std::string publication_record_path(const std::string& vec_path);

// The intent the record beside `vec_path` holds, with full paths in `vec_path`'s folder. Nothing
// when there is no record; an error when it cannot be read or does not parse.
Result<std::optional<PairIntent>> read_publication_record(const std::string& vec_path);

// Writes the record of the pair whose vector segment will be `vec_path` (synced, renamed into
// place).
Status write_publication_record(const std::string& vec_path, const PairIntent& intent);

// Writes the retired rows into the side files of the vector segments, then of their BM25 twins
// (a writer that dies in between leaves side files that repair_planes joins). Segments that are
// gone are passed over.
Status retire_rows(const std::string& data_dir,
                   const std::map<std::string, std::set<uint32_t>>& tombstones);

// Carries out `intent` once the pair is in place (tombstones of the vector plane, then of the BM25
// plane; the replaced vector segments, then their twins) and removes the record.
Status finish_publication(const std::string& data_dir, const std::string& vec_path,
                          const PairIntent& intent);

// Takes a pair that will not be finished out of the planes again, with its record.
void abandon_publication(const std::string& data_dir, const std::string& vec_path);

// What a repair did; all zero for planes that were in step.
struct RepairReport {
  size_t temporaries = 0;     // temporaries of dead writers removed
  size_t rolled_forward = 0;  // recorded publications finished
  size_t rolled_back = 0;     // recorded publications undone
  size_t side_files = 0;      // pairs whose side files were joined
  bool any() const { return temporaries + rolled_forward + rolled_back + side_files != 0; }
};

// Puts the model's planes in step (see above). The caller holds the plane lock. Logs one WARN
// event "semantic planes repaired" when it changed anything.
RepairReport repair_planes(const std::string& data_dir, std::string_view model);

// The plane lock, waited for as PlaneLock::acquire does, with the model's planes repaired. Fails
// naming the restart record while the model is being started over (model_restart.h).
Result<PlaneLock> lock_planes(const std::string& data_dir, std::string_view model,
                              std::chrono::milliseconds wait = PlaneLock::kDefaultWait);

}  // namespace korvane::embed::pipeline
