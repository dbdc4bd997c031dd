// Blob reads from several threads at once. A libgit2 repository handle serves one thread at a
// time, so each read takes a handle that no other read holds, opening another on the same folder
// when none is free; handles are kept for the reads after.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ingest/git_repo.h"
#include "types/result.h"

namespace korvane::ingest {

class BlobReaders {
 public:
  // `first` serves reads too; it must outlive this and is not to be used elsewhere meanwhile.
  // `path` is the folder `first` was opened on.
  BlobReaders(std::string path, GitRepo& first);
  BlobReaders(const BlobReaders&) = delete;
  BlobReaders& operator=(const BlobReaders&) = delete;

  // GitRepo::read_blob with a free handle; any number of threads may call it at once.
  Result<std::string> read_blob(const GitOid& id);

 private:
  std::string path_;
  std::mutex mu_;
  std::vector<GitRepo*> free_;
  std::deque<GitRepo> opened_;  // the handles opened here (a deque keeps their addresses)
};

}  // namespace korvane::ingest
