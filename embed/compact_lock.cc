#include "embed/compact_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "ingest/lock_file.h"

namespace korvane::embed {

struct CompactLock::State {
  ingest::LockFile file;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread refresher;

  void run(std::chrono::milliseconds every) {
    std::unique_lock<std::mutex> lock(mu);
    while (!cv.wait_for(lock, every, [&] { return stop; })) file.refresh();
  }
};

CompactLock::CompactLock(std::unique_ptr<State> s) : state_(std::move(s)) {}
CompactLock::CompactLock(CompactLock&&) noexcept = default;
CompactLock& CompactLock::operator=(CompactLock&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}
CompactLock::~CompactLock() { release(); }

const std::string& CompactLock::path() const { return state_->file.path(); }

void CompactLock::release() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (state_->refresher.joinable()) state_->refresher.join();
  state_->file.release();
  state_.reset();
}

std::optional<CompactLock> CompactLock::try_acquire(const std::string& data_dir) {
  return try_acquire(data_dir, kRefreshEvery);
}

std::optional<CompactLock> CompactLock::try_acquire(const std::string& data_dir,
                                                    std::chrono::milliseconds refresh_every) {
  Result<std::optional<CompactLock>> lock = acquire(data_dir, refresh_every);
  if (!lock.ok()) {
    log::warn("korvane_embed::pipeline", "cannot take the compaction lock",
              {{"error", lock.error().to_string()}});
    return std::nullopt;
  }
  return std::move(*lock);
}

Result<std::optional<CompactLock>> CompactLock::acquire(const std::string& data_dir) {
  return acquire(data_dir, kRefreshEvery);
}

Result<std::optional<CompactLock>> CompactLock::acquire(const std::string& data_dir,
                                                        std::chrono::milliseconds refresh_every) {
  const std::string path = data_dir + "/compact.lock";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto state = std::make_unique<State>();
    int failure = 0;
    const auto outcome = ingest::LockFile::create(path, &state->file, &failure);
    if (outcome == ingest::LockFile::Outcome::kFailed) {
      // Not a lock someone holds: a folder that cannot be written, which no takeover mends.
      return ingest::LockFile::creation_error(path, failure);
    }
    if (outcome == ingest::LockFile::Outcome::kCreated) {
      State* s = state.get();
      s->refresher = std::thread([s, refresh_every] { s->run(refresh_every); });
      return std::optional<CompactLock>(CompactLock(std::move(state)));
    }
    struct stat st {};
    bool have = ::lstat(path.c_str(), &st) == 0;
    // A holder killed outright is gone from this host: its lock is taken over at once. So is an
    // empty file: a holder writes its owner before the file appears (ingest::LockFile::create),
    // so one without an owner was left by a crash between an exclusive create and its write.
    std::optional<pid_t> dead = have ? ingest::LockFile::dead_holder(path) : std::nullopt;
    const bool empty = have && S_ISREG(st.st_mode) && st.st_size == 0;
    if (have && !dead && !empty && !ingest::LockFile::is_stale(path, kStaleSecs)) {
      return std::optional<CompactLock>();
    }
    if (dead) {
      log::warn("korvane_embed::pipeline",
                "taking over the compaction lock of a process that is gone",
                {{"path", path}, {"pid", int64_t(*dead)}});
    } else if (empty) {
      log::warn("korvane_embed::pipeline", "taking over a compaction lock that names no holder",
                {{"path", path}});
    } else {
      log::warn("korvane_embed::pipeline", "taking over a stale compaction lock", {{"path", path}});
    }
    // Only the file judged stale goes: a holder that took it over meanwhile keeps its own.
    if (have) ingest::LockFile::remove_left_behind(path, st);
  }
  return std::optional<CompactLock>();
}

}  // namespace korvane::embed
