/*
 * Keeps the seen-list, a file of 16-byte keys, in step with the model file that counts them. take
 * opens the list and holds an exclusive flock for the SeenListLock's lifetime. length rounds the
 * file size down to whole records. settle cuts the list back to a model's seen mark, or reports
 * the keys that are missing. append writes keys at the rounded end, syncs them and returns the new
 * length, which a save then records as the model's mark. model_seen_mark reads that mark back from
 * the model file on disk.
 */
#include "embed/rindex_seen.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_util.h"
#include "embed/model_file_id.h"
#include "embed/rimodel.h"

namespace korvane::embed {
namespace {

// Bytes per record, the size of a SeenKey; lengths and marks are byte counts in multiples of it.
constexpr uint64_t kRecord = 16;

}  // namespace

std::string rindex_seen_list_path(const std::string& data_dir) {
  return data_dir + "/embcas/" + model_file_id("rindex-v2") + "/seen.idx";
}

Result<SeenListLock> SeenListLock::take(const std::string& path, bool create) {
  if (create) {
    const std::string dir = parent_dir(path);
    // The folder is made only when creating; without `create`, a missing list is not an error.
    if (Status made = create_private_dir(dir); !made.ok()) {
      return std::move(made).error().context("creating " + dir);
    }
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
  if (fd < 0) {
    // A missing list without `create` gives a lock with fd -1, which length reports as 0 and
    // append rejects.
    if (!create && errno == ENOENT) return SeenListLock(path, -1);
    return Error::from_errno("opening " + path, errno);
  }
  // Blocks until the lock is exclusive; an interrupted wait retries, and any other failure closes
  // the descriptor before returning.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return Error::from_errno("locking " + path, e);
  }
  return SeenListLock(path, fd);
}

SeenListLock::~SeenListLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<uint64_t> SeenListLock::length() const {
  if (fd_ < 0) return uint64_t(0);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Error::from_errno("reading " + path_, errno);
  // Rounds down: a 52-byte file, three keys plus a torn tail, reads as 48.
  return uint64_t(st.st_size) / kRecord * kRecord;
}

Status SeenListLock::settle(std::optional<uint64_t> mark, const std::string& model_path) {
  if (!mark) return ok_status();
  KORVANE_ASSIGN_OR_RETURN(uint64_t have, length());
  // Example: a 32-byte list against a mark of 48 reports 2 keys, fewer than 3.
  if (have < *mark) {
    return Error::invalid_data(
        path_ + ": the seen-list holds " + std::to_string(have / kRecord) +
        " keys, fewer than the " + std::to_string(*mark / kRecord) + " the model " + model_path +
        " learned from; rebuild the model with `korvane embed --rebuild-model`");
  }
  // Also a torn record at the end: the next append starts on a record boundary.
  struct stat st {};
  // Compares the raw size, not length(), so a torn tail past a whole mark is cut as well: 52 bytes
  // with mark 48 become 48.
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && uint64_t(st.st_size) != *mark) {
    if (::ftruncate(fd_, off_t(*mark)) != 0) {
      return Error::from_errno("cutting " + path_ + " back to what the model learned", errno);
    }
  }
  return ok_status();
}

Result<uint64_t> SeenListLock::append(std::span<const SeenKey> keys) {
  if (fd_ < 0) return Error::invalid_input(path_ + ": no seen-list to append to");
  KORVANE_ASSIGN_OR_RETURN(uint64_t end, length());
  std::string bytes;
  bytes.reserve(keys.size() * kRecord);
  for (const SeenKey& k : keys) bytes.append(reinterpret_cast<const char*>(k.data()), k.size());
  size_t done = 0;
  while (done < bytes.size()) {
    // Writes from the rounded end, so new records overwrite a torn tail; the loop resumes after
    // short writes.
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, off_t(end + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno("writing " + path_, errno);
    done += size_t(n);
  }
  // On disk before the model that counts them is put in place.
  if (::fdatasync(fd_) != 0) return Error::from_errno("syncing " + path_, errno);
  // Example: 32 bytes held plus one key gives 48.
  return end + bytes.size();
}

std::optional<uint64_t> model_seen_mark(const std::string& model_path) {
  struct stat st {};
  if (::stat(model_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return uint64_t(0);
    return std::nullopt;
  }
  // An empty file holds nothing learned, as no file does.
  if (S_ISREG(st.st_mode) && st.st_size == 0) return uint64_t(0);
  // A file that is not a snapshot, or that fails to open, yields no mark, and settle then leaves
  // the list as it is.
  if (!is_snapshot(model_path)) return std::nullopt;
  Result<SnapshotPtr> snap = Snapshot::open(model_path);
  if (!snap.ok()) return std::nullopt;
  return (*snap)->seen_mark();
}

}  // namespace korvane::embed
