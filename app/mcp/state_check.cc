#include "app/mcp/state_check.h"

#include <sys/stat.h>
#include <time.h>

#include "ingest/repo_state.h"

namespace korvane::mcp {
namespace {

int64_t ns_of(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t now_ns() {
  struct timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, int64_t(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

bool RegistrationCheck::registered(const std::string& data_dir, const std::string& name) {
  return registered_at(data_dir, name, now_ns());
}

bool RegistrationCheck::registered_at(const std::string& data_dir, const std::string& name,
                                      int64_t now) {
  // A name load_state refuses has no file to stamp (and may not be one to build a path of).
  if (!ingest::validate_repo_name(name).ok()) return false;
  const std::string path = ingest::state_path(data_dir, name);
  const std::optional<FileStamp> stamp = file_stamp(path);
  std::lock_guard<std::mutex> lock(mu_);
  if (stamp && !path_.empty() && path == path_ && *stamp == stamp_) return verdict_;
  // The stamp is taken before the read: a change in between shows as another stamp next time.
  const bool verdict = ingest::load_state(data_dir, name).ok();
  ++reads_;
  path_.clear();
  if (stamp && stamp->mtime_ns < now - kStampSettleNs && stamp->ctime_ns < now - kStampSettleNs) {
    path_ = path;
    stamp_ = *stamp;
    verdict_ = verdict;
  }
  return verdict;
}

uint64_t RegistrationCheck::reads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_;
}

}  // namespace korvane::mcp
