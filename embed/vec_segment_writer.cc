/*
 * Streams a vector segment to disk without holding its vectors. Each added row's metadata, codes
 * (int8 with a float scale, or raw f32 bits) and sign bits go to three buffered spill files, and
 * only the per-row scale stays in memory. `finish` builds the header and removes any stale
 * tombstone side file. It then streams header, metadata, scales, codes, signs and tail through one
 * buffer into a temp file, padding blocks to 8 bytes and computing a CRC32C over all of it.
 * Finally it adds a checksum footer and renames the temp file onto the segment path.
 */
#include "embed/vec_segment_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "embed/checksum_footer.h"
#include "embed/tomb_side.h"
#include "index/crc32c.h"
#include "types/bytes.h"

namespace korvane::embed {
namespace {

constexpr char kMagicF32[] = "VRVEC002";
constexpr char kMagicI8[] = "VRVEC003";
// The 1 MiB threshold at which both the spill buffers and `finish`'s output buffer are written
// out.
constexpr size_t kSpillBuffer = size_t(1) << 20;

// Loops because `write` may take fewer bytes than asked. EINTR retries, and a zero-byte write is
// an error rather than an endless loop.
Status write_all(int fd, const char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Error(std::strerror(errno), ErrorKind::kIo, errno);
    if (w == 0) return Error("failed to write whole buffer", ErrorKind::kIo);
    done += size_t(w);
  }
  return ok_status();
}

}  // namespace

// Layout is 16 hash bytes, then repo and path each as a u64 length plus bytes, then start and end
// as u32. For example, repo "ab" and path "x.c" give 16+8+2+8+3+4+4 = 45 bytes.
void put_row_meta(std::string& out, const VecRowMeta& m) {
  out.append(reinterpret_cast<const char*>(m.hash.data()), 16);
  put_u64_le(out, m.repo.size());
  out += m.repo;
  put_u64_le(out, m.path.size());
  out += m.path;
  put_u32_le(out, m.start);
  put_u32_le(out, m.end);
}

Result<SpillFile> SpillFile::create(const std::string& dir) {
  SpillFile f;
  f.dir_ = dir;
  // O_TMPFILE asks for a file with no name in `dir`; a failure falls back to a named file.
  f.fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (f.fd_ < 0) {
    // File systems without unnamed files: a unique name, removed as soon as it is open.
    std::string name = dir + "/.spill-XXXXXX";
    f.fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (f.fd_ < 0) return Error::from_errno("create a spill file in " + dir, errno);
    ::unlink(name.c_str());
  }
  return f;
}

// The source keeps fd -1, so its destructor closes nothing and exactly one object owns the
// descriptor.
SpillFile::SpillFile(SpillFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      dir_(std::move(o.dir_)),
      buf_(std::move(o.buf_)),
      size_(o.size_) {}

// The self-move check keeps this from closing the descriptor it is about to keep.
SpillFile& SpillFile::operator=(SpillFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    dir_ = std::move(o.dir_);
    buf_ = std::move(o.buf_);
    size_ = o.size_;
  }
  return *this;
}

SpillFile::~SpillFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status SpillFile::append(const void* data, size_t len) {
  buf_.append(static_cast<const char*>(data), len);
  // `size_` counts buffered bytes too, and `replay` reads up to it after draining.
  size_ += len;
  if (buf_.size() >= kSpillBuffer) return drain();
  return ok_status();
}

// Called from `append` at the threshold and from `replay` before reading back, so `pread` sees
// every appended byte.
Status SpillFile::drain() {
  Status st = write_all(fd_, buf_.data(), buf_.size());
  buf_.clear();
  if (!st.ok()) return std::move(st).error().context("writing a spill file in " + dir_);
  return ok_status();
}

// A single `pread` may return fewer than `len` bytes; `replay` loops on the count returned. Zero
// means the file ends before the offset asked.
Result<size_t> SpillFile::read_at(uint64_t at, char* out, size_t len) const {
  for (;;) {
    ssize_t n = ::pread(fd_, out, len, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno("reading a spill file", errno);
    if (n == 0) return Error("spill file cut short", ErrorKind::kIo);
    return size_t(n);
  }
}

// Per-row scratch buffers are reused by every `add`. Sign bits take one bit per component, rounded
// up (dim 10 gives 2 bytes), and `row_bytes_` holds dim×4 f32 bytes.
VecSegmentWriter::VecSegmentWriter(std::string path, size_t dim, bool f32, SpillFile metas,
                                   SpillFile codes, SpillFile signs)
    : path_(std::move(path)),
      dim_(dim),
      f32_(f32),
      metas_(std::move(metas)),
      codes_(std::move(codes)),
      signs_(std::move(signs)),
      row_codes_(dim),
      row_signs_((dim + 7) / 8),
      row_bytes_(dim * 4, '\0') {}

Result<VecSegmentWriter> VecSegmentWriter::open(const std::string& path, size_t dim) {
  if (dim == 0) return Error::invalid_input("dim must be > 0");
  // `dim` is stored in the header as a u32.
  if (dim > UINT32_MAX) {
    return Error::invalid_input("vector segment too large: dim " + std::to_string(dim));
  }
  std::string parent = std::filesystem::path(path).parent_path().string();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  // The spill files go into the segment's own directory.
  std::filesystem::create_directories(parent, ec);
  if (ec) return Error(ec.message(), ErrorKind::kIo, ec.value()).context("create vec dir " + parent);
  KORVANE_ASSIGN_OR_RETURN(SpillFile metas, SpillFile::create(parent));
  KORVANE_ASSIGN_OR_RETURN(SpillFile codes, SpillFile::create(parent));
  KORVANE_ASSIGN_OR_RETURN(SpillFile signs, SpillFile::create(parent));
  // The variable's mere presence, whatever its value, selects the f32 layout.
  const bool f32 = std::getenv("KORVANE_VEC_F32") != nullptr;
  return VecSegmentWriter(path, dim, f32, std::move(metas), std::move(codes), std::move(signs));
}

Status VecSegmentWriter::add(const VecRowMeta& meta, std::span<const float> vector) {
  if (vector.size() != dim_) {
    return Error::invalid_input("row " + meta.path + " has dim " + std::to_string(vector.size()) +
                                ", expected " + std::to_string(dim_));
  }
  // The header stores the row count as a u32.
  if (scales_.size() >= UINT32_MAX) {
    return Error::invalid_input("vector segment too large: more than " +
                                std::to_string(UINT32_MAX) + " rows");
  }
  std::string m;
  put_row_meta(m, meta);
  KORVANE_TRY_STATUS(metas_.append(m.data(), m.size()));
  // The f32 layout stores each component's raw bits. A 0 scale is pushed only so that
  // `scales_.size()` still counts rows.
  if (f32_) {
    for (size_t j = 0; j < dim_; ++j) {
      uint32_t bits;
      std::memcpy(&bits, &vector[j], 4);
      store_u32_le(reinterpret_cast<uint8_t*>(row_bytes_.data()) + j * 4, bits);
    }
    KORVANE_TRY_STATUS(codes_.append(row_bytes_.data(), row_bytes_.size()));
    scales_.push_back(0.0f);
  } else {
    // `quantise_row` fills `dim` int8 codes and returns the row's scale.
    scales_.push_back(quantise_row(vector, row_codes_.data()));
    KORVANE_TRY_STATUS(codes_.append(row_codes_.data(), row_codes_.size()));
  }
  // Sign bits are kept in both layouts.
  sign_bits(vector, row_signs_.data());
  return signs_.append(row_signs_.data(), row_signs_.size());
}

Status VecSegmentWriter::finish() {
  // Header: 8-byte magic, dim, row count, a zero u32, 8 plus the metadata byte count, then the row
  // count again as u64.
  const uint32_t n = uint32_t(scales_.size());
  std::string head;
  head.append(f32_ ? kMagicF32 : kMagicI8, 8);
  put_u32_le(head, uint32_t(dim_));
  put_u32_le(head, n);
  put_u32_le(head, 0);
  put_u64_le(head, 8 + metas_.size());
  put_u64_le(head, n);

  // A side file left under this name belongs to a segment that is gone; it goes before the new
  // segment appears, so no reader ever sees the new rows retired by it.
  if (::unlink(index::tomb_side_path(path_).c_str()) != 0 && errno != ENOENT) {
    return Error::from_errno("remove " + index::tomb_side_path(path_), errno);
  }
  // For example, "d/a.vrvec" becomes "d/a.vrvec.tmp" in the same directory, so the rename stays
  // within one file system.
  std::filesystem::path tmp_path(path_);
  tmp_path.replace_extension("vrvec.tmp");
  const std::string tmp = tmp_path.string();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::from_errno("create " + tmp, errno);

  std::string buf;
  uint64_t written = 0;
  uint32_t crc = 0;  // of every byte written, for the checksum footer
  Status failed = ok_status();
  // The bytes are folded into `crc` before they are written, so the checksum covers exactly what
  // reached the file, in order.
  auto drain = [&]() -> Status {
    crc = korvane::index::crc32c_extend(crc, as_bytes(buf));
    KORVANE_TRY_STATUS(write_all(fd, buf.data(), buf.size()));
    written += buf.size();
    buf.clear();
    return ok_status();
  };
  auto put = [&](const char* data, size_t len) -> Status {
    buf.append(data, len);
    if (buf.size() >= kSpillBuffer) return drain();
    return ok_status();
  };
  // Pads to the next multiple of 8, counting buffered bytes as well. At offset 45 it adds 3 zeros;
  // at 48 it adds none.
  auto pad8 = [&]() -> Status {
    static const char kZeros[8] = {};
    uint64_t at = written + buf.size();
    return put(kZeros, ((at + 7) & ~uint64_t(7)) - at);
  };
  auto write_body = [&]() -> Status {
    KORVANE_TRY_STATUS(put(head.data(), head.size()));
    // `put` is the sink, so spilled bytes pass through the same buffer and checksum as the header.
    KORVANE_TRY_STATUS(metas_.replay(put));
    KORVANE_TRY_STATUS(pad8());
    // Scales, 4 bytes per row, exist only in the int8 layout and follow the aligned metadata.
    if (!f32_) {
      for (float scale : scales_) {
        uint32_t bits;
        std::memcpy(&bits, &scale, 4);
        char le[4];
        store_u32_le(reinterpret_cast<uint8_t*>(le), bits);
        KORVANE_TRY_STATUS(put(le, 4));
      }
    }
    KORVANE_TRY_STATUS(codes_.replay(put));
    if (!f32_) KORVANE_TRY_STATUS(pad8());
    KORVANE_TRY_STATUS(signs_.replay(put));
    std::string tail;
    put_u64_le(tail, 8);
    put_u64_le(tail, 0);
    KORVANE_TRY_STATUS(put(tail.data(), tail.size()));
    // Everything is drained before the footer so `crc` is final. The footer itself is written
    // outside the checksum.
    KORVANE_TRY_STATUS(drain());
    buf = checksum_footer(crc);
    return write_all(fd, buf.data(), buf.size());
  };
  failed = write_body();
  // On failure the temp file is removed and `path_` is left as it was.
  if (!failed.ok()) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::move(failed).error().context("writing " + tmp);
  }
  (void)::fsync(fd);
  ::close(fd);
  // The rename puts the finished file at `path_` in one step, so readers see either the former
  // file or the whole new one.
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    return Error::from_errno("rename to " + path_, errno);
  }
  return ok_status();
}

}  // namespace korvane::embed
