// The checksum footer of the semantic planes' files: after the last section of a vector segment,
// a BM25 segment or a tombstone side file, the 8 bytes "KVCRC32C" and the masked CRC-32C of every
// byte before them (u32, little-endian). Readers that predate the footer never look past the
// last section, so they read such files as before; files written before it carry none and are
// read unchecked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "types/bytes.h"
#include "types/result.h"

namespace korvane::embed {

inline constexpr size_t kChecksumFooterLen = 12;

// Appends the footer of `image` (every byte of the file before it).
void append_checksum_footer(std::string& image);
// The footer of a file written piece by piece, from the plain CRC-32C of its bytes so far
// (index::crc32c_extend over each piece, starting from 0).
std::string checksum_footer(uint32_t crc);

// Checked before a file's sections are read, so that any damage to a file with a footer is
// reported as such, naming the file: the length of the sections, which is the file's size less
// the footer, or the whole size when the file does not end in one (written before footers).
// A footer whose checksum does not match fails with "<path>: corrupt <kind> file (checksum
// mismatch)", e.g. kind ".vrbm25".
Result<uint64_t> checked_sections_length(ByteView file, const std::string& path,
                                         std::string_view kind);
// The same for a file mapped read-only and shared (MAP_SHARED, PROT_READ): the pages the checksum
// reads are given back as it passes them (they stay in the page cache and come back on the next
// access), so that checking a large file does not make it all resident in the process.
Result<uint64_t> checked_mapped_sections_length(ByteView file, const std::string& path,
                                                std::string_view kind);
// Checked once the sections are read: they end at `end`, exactly the length found above;
// otherwise "<path>: corrupt <kind> file (bytes after the last section)".
Status check_sections_end(uint64_t end, uint64_t length, const std::string& path,
                          std::string_view kind);

}  // namespace korvane::embed
