#include "embed/model_restart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/file_util.h"
#include "embed/crash_point.h"
#include "embed/model_file_id.h"
#include "embed/pipeline_planes.h"
#include "embed/plane_publication.h"
#include "embed/plane_sources.h"
#include "embed/segment_paths.h"
#include "embed/segment_removal.h"

namespace korvane::embed::pipeline {
namespace {

namespace fs = std::filesystem;

// Removes `path` (a folder with everything in it) when it exists.
Status remove_if_present(const std::string& path, bool folder) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return ok_status();
  if (folder) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  if (ec) return Error(ec.message(), ErrorKind::kIo, ec.value()).context("removing " + path);
  return ok_status();
}

}  // namespace

std::string restart_record_path(const std::string& data_dir, std::string_view model) {
  return vec_dir(data_dir) + "/" + model_file_id(model) + ".restart";
}

bool restart_pending(const std::string& data_dir, std::string_view model) {
  struct stat st {};
  return ::stat(restart_record_path(data_dir, model).c_str(), &st) == 0;
}

Error restart_pending_error(const std::string& data_dir, std::string_view model) {
  return Error::invalid_data(restart_record_path(data_dir, model) + ": a rebuild of the model \"" +
                             std::string(model) +
                             "\" from nothing is under way or was stopped before it finished, so "
                             "its planes hold no repository or only some; finish it with: "
                             "korvane embed");
}

Status check_no_restart(const std::string& data_dir, std::string_view model) {
  if (restart_pending(data_dir, model)) return restart_pending_error(data_dir, model);
  return ok_status();
}

Result<ModelRestart> ModelRestart::begin(const std::string& data_dir, std::string_view model) {
  KORVANE_ASSIGN_OR_RETURN(PlaneLock lock, PlaneLock::acquire(data_dir));
  repair_planes(data_dir, model);
  const std::string id = model_file_id(model);
  {
    std::error_code ec;
    fs::create_directories(vec_dir(data_dir), ec);
  }
  // The record comes before the first removal: from here on the model is named, whatever step
  // the restart dies at.
  KORVANE_TRY_STATUS(atomic_write(restart_record_path(data_dir, model), std::string(model) + "\n"));
  // The model goes first: its seen-list, left behind by a run stopped here, is cut back by the
  // next run to what the (absent) model learned.
  KORVANE_TRY_STATUS(remove_if_present(data_dir + "/sem/" + id + ".rimodel", false));
  crash_point("model-removed");
  KORVANE_TRY_STATUS(remove_if_present(data_dir + "/embcas/" + id, true));
  crash_point("cache-removed");
  // A segment that can be neither removed nor parked stays: the record names the planes until
  // the new pair replaces it.
  for (const std::string& p : index::segment_paths(vec_dir(data_dir), model)) {
    (void)index::remove_or_park(p);
  }
  crash_point("vector-segments-cleared");
  for (const std::string& p : bm25::segment_paths(bm25_dir(data_dir), model)) {
    (void)index::remove_or_park(p);
  }
  remove_plane_sources(data_dir, model);
  crash_point("segments-cleared");
  return ModelRestart(data_dir, std::string(model), std::move(lock));
}

Status ModelRestart::finish() {
  const std::string record = restart_record_path(data_dir_, model_);
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
    return Error::from_errno("removing " + record, errno);
  }
  (void)fsync_dir(vec_dir(data_dir_));
  lock_.release();
  return ok_status();
}

}  // namespace korvane::embed::pipeline
