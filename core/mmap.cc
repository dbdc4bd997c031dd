/*
 * Maps a whole file either read-only and private or read-write and shared, closing the descriptor
 * once the mapping exists. A MappedFile owns its mapping alone; moves hand it over and leave the
 * source empty.
 */
#include "core/mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace korvane {

MappedFile::~MappedFile() {
  // An empty file was never mapped, so data_ stays null and nothing is unmapped.
  if (data_ && size_) munmap(data_, size_);
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
      path_(std::move(o.path_)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    // Release the current mapping before taking the other's.
    if (data_ && size_) munmap(data_, size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    path_ = std::move(o.path_);
  }
  return *this;
}

Result<MappedFile> MappedFile::open(const std::string& path, Mode mode) {
  bool rw = mode == Mode::kReadWriteShared;
  int fd = ::open(path.c_str(), (rw ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return Error::from_errno("opening " + path, errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Error::from_errno("reading metadata of " + path, e);
  }
  MappedFile m;
  m.path_ = path;
  m.size_ = size_t(st.st_size);
  // mmap rejects a zero length, so an empty file keeps a null view.
  if (m.size_ > 0) {
    void* p = mmap(nullptr, m.size_, rw ? PROT_READ | PROT_WRITE : PROT_READ,
                   rw ? MAP_SHARED : MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      m.size_ = 0;
      return Error::from_errno("mapping " + path, e);
    }
    m.data_ = static_cast<uint8_t*>(p);
  }
  ::close(fd);
  return m;
}

}  // namespace korvane
