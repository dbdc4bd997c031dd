#include "embed/checksum_footer.h"

#include <cstring>

#include "index/crc32c.h"

namespace korvane::embed {
namespace {

constexpr char kTag[] = "KVCRC32C";

uint32_t checksum_of(ByteView bytes) {
  return korvane::index::crc32c_mask(korvane::index::crc32c(bytes));
}

}  // namespace

std::string checksum_footer(uint32_t crc) {
  std::string out(kTag, 8);
  put_u32_le(out, korvane::index::crc32c_mask(crc));
  return out;
}

void append_checksum_footer(std::string& image) {
  image += checksum_footer(korvane::index::crc32c(as_bytes(image)));
}

namespace {

Error corrupt(const std::string& path, std::string_view kind, std::string_view why) {
  return Error::invalid_data(path + ": corrupt " + std::string(kind) + " file (" +
                             std::string(why) + ")");
}

}  // namespace

Result<uint64_t> checked_sections_length(ByteView file, const std::string& path,
                                         std::string_view kind) {
  if (file.size() < kChecksumFooterLen) return uint64_t(file.size());
  const size_t length = file.size() - kChecksumFooterLen;
  if (std::memcmp(file.data() + length, kTag, 8) != 0) return uint64_t(file.size());
  if (load_u32_le(file.data() + length + 8) != checksum_of(file.first(length))) {
    return corrupt(path, kind, "checksum mismatch");
  }
  return uint64_t(length);
}

Status check_sections_end(uint64_t end, uint64_t length, const std::string& path,
                          std::string_view kind) {
  if (end != length) return corrupt(path, kind, "bytes after the last section");
  return ok_status();
}

}  // namespace korvane::embed
