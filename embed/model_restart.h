// A model started over from nothing (`korvane embed --rebuild-model`): its model file, its
// embedding cache and every segment of its two planes go, then every repository is embedded
// again with a fresh model. Between the first removal and the publication of the new pair the
// model answers for no repository, or for some (a pair written by an incremental run in between
// would hold only its own repository). "<data>/vec/<model>.restart" says so: it is written
// before the first removal and removed once the new pair is published. While it is there the
// model's planes are not whole, and every reader (plane_view.h) and every writer (lock_planes,
// plane_publication.h) fails naming it and `korvane embed`, which starts the model over again
// and finishes the work. So a restart killed or failed at any step leaves a state every later
// step names or completes, never a model of some repositories answering for all.
//
// The restart holds the plane lock from the record to the publication, so a reader that finds
// the record while another process holds the lock meets a restart under way, not a dead one;
// the message says both.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "embed/plane_lock.h"
#include "types/result.h"

namespace korvane::embed::pipeline {

// "<data>/vec/<model file id>.restart".
std::string restart_record_path(const std::string& data_dir, std::string_view model);

// Whether the model's restart record is there (one stat).
bool restart_pending(const std::string& data_dir, std::string_view model);

// The error a reader or writer of a model under restart gives: names the record and
// `korvane embed`.
Error restart_pending_error(const std::string& data_dir, std::string_view model);

// Ok, or restart_pending_error when the record is there.
Status check_no_restart(const std::string& data_dir, std::string_view model);

// A restart under way: holds the plane lock until the new pair is published (or the restart
// dies, leaving its record).
class ModelRestart {
 public:
  // Takes the plane lock, writes the record (synced), then removes the model file
  // "<data>/sem/<id>.rimodel" (an error "removing <path>" when it stays), the embedding cache
  // "<data>/embcas/<id>" (likewise), every segment of both planes with its side file, and the
  // record of the rows' sources. A record already there (an earlier restart that died) is
  // taken over. Nothing is removed when the lock or the record cannot be had.
  static Result<ModelRestart> begin(const std::string& data_dir, std::string_view model);

  ModelRestart(ModelRestart&&) = default;
  ModelRestart& operator=(ModelRestart&&) = default;

  const std::string& data_dir() const { return data_dir_; }
  const std::string& model() const { return model_; }

  // The model's new pair is published (or there is nothing to embed): the record goes, then
  // the lock. A failure to remove the record is returned; the model then stays named.
  Status finish();

 private:
  ModelRestart(std::string data_dir, std::string model, PlaneLock lock)
      : data_dir_(std::move(data_dir)), model_(std::move(model)), lock_(std::move(lock)) {}

  std::string data_dir_;
  std::string model_;
  PlaneLock lock_;
};

}  // namespace korvane::embed::pipeline
