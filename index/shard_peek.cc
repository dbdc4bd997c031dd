/*
 * Reads a shard file's fixed header and, for the repository list, its section directory and META
 * section, through a read-only descriptor that is closed when the object leaves scope.
 * peek_created checks the magic at the start of the header and returns the 64-bit little-endian
 * value at byte 24. peek_repositories skips the magic check, bounds the section count and each
 * offset and length against the file size, then parses the first META entry it meets. Any failed
 * read or check yields nothing.
 */
#include "index/shard_peek.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "index/shard_format.h"
#include "types/bytes.h"

namespace korvane::index {
namespace {

// META larger than this is not read.
constexpr uint64_t kMaxPeekedMeta = uint64_t(64) << 20;

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Loops because pread may return fewer bytes than asked; a return of 0 (end of file) or -1
  // counts as failure, so a short file never yields a partly filled buffer.
  bool read_at(void* to, size_t len, uint64_t off) const {
    size_t done = 0;
    while (done < len) {
      const ssize_t n = ::pread(fd_, static_cast<char*>(to) + done, len - done, off_t(off + done));
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  std::optional<uint64_t> size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    return uint64_t(st.st_size);
  }

 private:
  int fd_;
};

bool shard_header(const ReadOnlyFile& file, uint8_t (&head)[kHeaderSize]) {
  return file.ok() && file.read_at(head, kHeaderSize, 0) &&
         std::string_view(reinterpret_cast<const char*>(head), kShardMagic.size()) == kShardMagic;
}

}  // namespace

std::optional<uint64_t> peek_created(const std::string& path) {
  ReadOnlyFile file(path);
  uint8_t head[kHeaderSize];
  if (!shard_header(file, head)) return std::nullopt;
  return load_u64_le(head + 24);
}

std::optional<std::vector<std::string>> peek_repositories(const std::string& path) {
  ReadOnlyFile file(path);
  uint8_t head[kHeaderSize];
  if (!file.ok()) return std::nullopt;
  // No check of the magic: a loader asks this of a shard that did not open, whatever its damage.
  const std::optional<uint64_t> size = file.size();
  if (!size || *size < kHeaderSize || !file.read_at(head, kHeaderSize, 0)) return std::nullopt;
  const uint32_t sections = load_u32_le(head + 12);
  // The cap of 64 and the size check bound the directory reads, and the count is widened to 64
  // bits so the product cannot overflow.
  if (sections > 64 || kHeaderSize + kDirEntrySize * uint64_t(sections) > *size) {
    return std::nullopt;
  }
  for (uint32_t i = 0; i < sections; ++i) {
    uint8_t entry[kDirEntrySize];
    if (!file.read_at(entry, kDirEntrySize, kHeaderSize + kDirEntrySize * uint64_t(i))) break;
    if (load_u32_le(entry) != section::kMeta) continue;
    const uint64_t off = load_u64_le(entry + 8), len = load_u64_le(entry + 16);
    // Checks len against size minus off only after off is known to be at most size, so off plus
    // len is never formed and cannot wrap; for example size 100, off 90, len 20 fails because 20
    // exceeds 10.
    if (off > *size || len > *size - off || len > kMaxPeekedMeta) return std::nullopt;
    std::string text(size_t(len), '\0');
    if (!file.read_at(text.data(), text.size(), off)) return std::nullopt;
    Result<ShardMeta> meta = parse_meta(text);
    if (!meta.ok()) return std::nullopt;
    return std::move(meta->repos);
  }
  return std::nullopt;
}

}  // namespace korvane::index
