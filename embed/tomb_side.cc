/*
 * Reads and writes a segment's tombstone side file. Writers lock the segment, re-read the current
 * file, merge their ids into it and swap in the result by renaming a temporary file, so concurrent
 * writers add up rather than overwrite each other.
 */
#include "embed/tomb_side.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/file_util.h"
#include "embed/checksum_footer.h"

namespace korvane::embed::index {
namespace {

// Retries interrupted and short writes until every byte is out, and treats a failing close as a
// failed write.
Status write_all(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::from_errno("write " + path, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::from_errno("write " + path, e);
    }
    done += size_t(n);
  }
  if (::close(fd) != 0) return Error::from_errno("write " + path, errno);
  return ok_status();
}

}  // namespace

std::string tomb_side_path(const std::string& segment) { return segment + ".tomb"; }

std::optional<std::vector<uint32_t>> decode_u32_list(ByteView bytes) {
  if (bytes.size() < 8) return std::nullopt;
  uint64_t n = load_u64_le(bytes.data());
  // Compares against the bytes left rather than computing 8 + 4 * n, which a huge count could
  // overflow; 20 bytes allow at most 3 ids, so the vector never outgrows the input.
  if (n > (bytes.size() - 8) / 4) return std::nullopt;
  std::vector<uint32_t> ids(n);
  for (uint64_t i = 0; i < n; ++i) ids[i] = load_u32_le(bytes.data() + 8 + 4 * i);
  return ids;
}

void encode_u32_list(std::string& out, const std::set<uint32_t>& ids) {
  put_u64_le(out, ids.size());
  for (uint32_t id : ids) put_u32_le(out, id);
}

Result<std::vector<uint32_t>> read_tomb_side(const std::string& segment) {
  std::string side = tomb_side_path(segment);
  auto bytes = read_file(side);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::kNotFound) return std::vector<uint32_t>();
    return std::move(bytes).error().context("read " + side);
  }
  ByteView b = as_bytes(*bytes);
  KORVANE_ASSIGN_OR_RETURN(uint64_t length, checked_sections_length(b, side, "tombstone side"));
  auto ids = decode_u32_list(b.first(size_t(length)));
  if (!ids) return Error::invalid_data(side + ": corrupt tombstone side file");
  KORVANE_TRY_STATUS(check_sections_end(8 + 4 * uint64_t(ids->size()), length, side,
                                        "tombstone side"));
  return std::move(*ids);
}

Status write_tomb_side(const std::string& segment, const std::set<uint32_t>& ids) {
  std::string side = tomb_side_path(segment);
  std::string tmp = side + ".tmp";
  // The lock lives on the segment itself: it exists for as long as its side file means
  // anything, and nothing else locks it.
  int lock_fd = ::open(segment.c_str(), O_RDONLY | O_CLOEXEC);
  if (lock_fd < 0) return Error::from_errno("lock " + segment, errno);
  while (::flock(lock_fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(lock_fd);
    return Error::from_errno("lock " + segment, e);
  }
  // Read under the lock, so ids that another process merged just before are kept.
  auto current = read_tomb_side(segment);
  if (!current.ok()) {
    ::close(lock_fd);
    return std::move(current).error();
  }
  // The set sorts and de-duplicates: current {4, 5} and ids {5, 9} give {4, 5, 9}.
  std::set<uint32_t> merged(current->begin(), current->end());
  merged.insert(ids.begin(), ids.end());
  std::string out;
  out.reserve(8 + 4 * merged.size() + kChecksumFooterLen);
  encode_u32_list(out, merged);
  append_checksum_footer(out);
  Status st = write_all(tmp, out);
  // Rename replaces the side file in one step, so readers see the old list or the new one, never a
  // partial file; the lock is released only after it, so the next writer merges into the new file.
  if (st.ok() && ::rename(tmp.c_str(), side.c_str()) != 0) {
    st = Error::from_errno("rename to " + side, errno);
  }
  ::close(lock_fd);  // releases the flock
  return st;
}

}  // namespace korvane::embed::index
