/*
 * Lends each blob read a repository handle that no other read holds. It takes a free one from the
 * pool under the lock, or opens a new one kept in opened_, and gives it back to free_ after the
 * read, whether the read succeeded or failed.
 */
#include "ingest/blob_readers.h"

#include <utility>

namespace korvane::ingest {

BlobReaders::BlobReaders(std::string path, GitRepo& first) : path_(std::move(path)) {
  free_.push_back(&first);
}

Result<std::string> BlobReaders::read_blob(const GitOid& id) {
  GitRepo* handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      handle = free_.back();
      free_.pop_back();
    }
  }
  if (!handle) {
    // Opened outside the lock: the other reads go on meanwhile.
    Result<GitRepo> opened = GitRepo::open(path_);
    // A failed open takes no handle from the pool and adds none.
    if (!opened.ok()) return std::move(opened).error().context("opening " + path_ + " again");
    std::lock_guard<std::mutex> lock(mu_);
    handle = &opened_.emplace_back(std::move(opened).value());
  }
  Result<std::string> out = handle->read_blob(id);
  std::lock_guard<std::mutex> lock(mu_);
  free_.push_back(handle);
  return out;
}

}  // namespace korvane::ingest
