// What a plain folder indexes of each listed file: nothing, its own bytes, its PDF text entry, or
// a name-only entry, with the size caps that decide between them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::ingest {

inline constexpr uint64_t kPlainTextCap = 262144;   // files indexed as Text
inline constexpr uint64_t kPlainCodeCap = 4194304;  // files of every other known language
inline constexpr uint64_t kPlainPdfCap = 67108864;  // PDF files whose text layer is wanted

struct PlainFile {
  enum class Kind { kSkip, kNameOnly, kRead, kPdf };
  Kind kind = Kind::kSkip;
  std::string entry;  // the name-only entry, for kNameOnly

  static PlainFile skip() { return {}; }
  static PlainFile read() { return {Kind::kRead, {}}; }
  static PlainFile pdf() { return {Kind::kPdf, {}}; }
  static PlainFile name_only(std::string entry) { return {Kind::kNameOnly, std::move(entry)}; }
};

// The decision for one listed regular file of the given size; reads no contents.
PlainFile plain_file(std::string_view rel, uint64_t size, bool pdf_text);

// The bytes to index for one listed file of the folder at root, or nothing when it is not
// indexed (vanished, not a regular file, skipped, unreadable: the last with a warning).
std::optional<std::string> plain_bytes(const std::string& root, std::string_view rel,
                                       bool pdf_text);

// Whether the folder holds at least one file a plain index would take (with PDF text off).
// Never fails: a walk that fails gives false.
bool plain_tree_has_files(const std::string& data_dir, const std::string& root,
                          std::string_view name, const std::vector<std::string>& skip);

}  // namespace korvane::ingest
