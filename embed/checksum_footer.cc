/*
 * Appends and checks a footer made of the tag "KVCRC32C" and the masked CRC32C of all bytes before
 * it. A file without the tag is taken as footerless, and its whole length counts as sections. The
 * mapped variant checksums in 8 MiB windows and releases each window's whole pages once they have
 * been read.
 */
#include "embed/checksum_footer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "index/crc32c.h"

namespace korvane::embed {
namespace {

constexpr char kTag[] = "KVCRC32C";

}  // namespace

std::string checksum_footer(uint32_t crc) {
  std::string out(kTag, 8);
  put_u32_le(out, korvane::index::crc32c_mask(crc));
  return out;
}

// The CRC covers the whole image before the footer is appended.
void append_checksum_footer(std::string& image) {
  image += checksum_footer(korvane::index::crc32c(as_bytes(image)));
}

namespace {

// Gives messages of the form "<path>: corrupt <kind> file (<why>)".
Error corrupt(const std::string& path, std::string_view kind, std::string_view why) {
  return Error::invalid_data(path + ": corrupt " + std::string(kind) + " file (" +
                             std::string(why) + ")");
}

}  // namespace

namespace {

template <typename Crc>
Result<uint64_t> sections_length(ByteView file, const std::string& path, std::string_view kind,
                                 Crc crc_of) {
  // A file too short for a footer is all sections.
  if (file.size() < kChecksumFooterLen) return uint64_t(file.size());
  const size_t length = file.size() - kChecksumFooterLen;
  // Without the tag the file reads as one written before footers, so truncations that remove the
  // tag are caught only by the section checks.
  if (std::memcmp(file.data() + length, kTag, 8) != 0) return uint64_t(file.size());
  if (load_u32_le(file.data() + length + 8) !=
      korvane::index::crc32c_mask(crc_of(file.first(length)))) {
    return corrupt(path, kind, "checksum mismatch");
  }
  return uint64_t(length);
}

}  // namespace

Result<uint64_t> checked_sections_length(ByteView file, const std::string& path,
                                         std::string_view kind) {
  return sections_length(file, path, kind,
                         [](ByteView bytes) { return korvane::index::crc32c(bytes); });
}

Result<uint64_t> checked_mapped_sections_length(ByteView file, const std::string& path,
                                                std::string_view kind) {
  return sections_length(file, path, kind, [](ByteView bytes) {
    // A window that is a multiple of the page size starts every window on a page boundary when the
    // mapping does.
    constexpr size_t kWindow = size_t(8) << 20;  // a multiple of any page size
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    uint32_t crc = 0;
    for (size_t at = 0; at < bytes.size(); at += kWindow) {
      ByteView piece = bytes.subspan(at, std::min(kWindow, bytes.size() - at));
      crc = korvane::index::crc32c_extend(crc, piece);
      // Whole pages of the piece, the first one included when the mapping starts it.
      const uintptr_t from = (reinterpret_cast<uintptr_t>(piece.data()) + page - 1) & ~(page - 1);
      const uintptr_t to = (reinterpret_cast<uintptr_t>(piece.data()) + piece.size()) & ~(page - 1);
      // On a file mapping MADV_DONTNEED only drops resident pages, which can be read back from the
      // file; the result is ignored.
      if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }
    return crc;
  });
}

Status check_sections_end(uint64_t end, uint64_t length, const std::string& path,
                          std::string_view kind) {
  // Called with where the last section ended, so any trailing bytes before the footer make the
  // file corrupt.
  if (end != length) return corrupt(path, kind, "bytes after the last section");
  return ok_status();
}

}  // namespace korvane::embed
