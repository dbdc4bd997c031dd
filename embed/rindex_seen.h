// The model's seen-list: the embedding cache's seen.idx of the random-indexing model, the keys of
// the texts its model learned from. The two are published together: a save appends the keys its
// model learned since the last one, then writes the model file carrying the list's new length
// (its seen mark), all under the list's exclusive flock, the lock the cache's own appends take.
// Keys past the mark of the model file on disk were appended by a save that never put its model
// in place; a list shorter than the mark lost keys of texts the model learned.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "types/result.h"

namespace korvane::embed {

using SeenKey = std::array<uint8_t, 16>;

// <data dir>/embcas/rindex-v2/seen.idx
std::string rindex_seen_list_path(const std::string& data_dir);

// The seen-list open and under its exclusive flock for the lock's lifetime.
class SeenListLock {
 public:
  // With `create` the list (and its folder) is created when missing; without, a missing list is
  // held as empty and nothing is created.
  static Result<SeenListLock> take(const std::string& path, bool create);
  SeenListLock(SeenListLock&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
  SeenListLock& operator=(SeenListLock&&) = delete;
  SeenListLock(const SeenListLock&) = delete;
  ~SeenListLock();

  // The length of the whole records it holds.
  Result<uint64_t> length() const;
  // Brings the list in step with the mark of the model file at `model_path`: nothing without a
  // mark (`std::nullopt`: a file saved before marks, whose list is taken as it is), the keys past
  // the mark cut off, and a list shorter than the mark an error naming both files and the fix.
  Status settle(std::optional<uint64_t> mark, const std::string& model_path);
  // Appends the keys; returns the list's new length.
  Result<uint64_t> append(std::span<const SeenKey> keys);

  const std::string& path() const { return path_; }

 private:
  SeenListLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;  // -1: no list
};

// The seen mark of the model file at `model_path`: 0 when there is no file or an empty one
// (nothing learned),
// nothing when the file carries no mark or is no readable snapshot.
std::optional<uint64_t> model_seen_mark(const std::string& model_path);

}  // namespace korvane::embed
