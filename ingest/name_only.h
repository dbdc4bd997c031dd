// Name-only entries: a small text document that stands in for a file whose contents are not
// indexed (office formats, files over their size cap, PDF files without a text layer), so that
// a search for the file's name still finds it. The marker at its start makes document
// extraction index it as Text whatever the file's extension.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ingest/extract.h"  // kNameOnlyMarker

namespace korvane::ingest {

inline constexpr std::string_view kNoteNotText =
    "the contents are not indexed (not a text file); open the file itself to read it";
inline constexpr std::string_view kNoteOverCap =
    "the contents are not indexed (over the size cap); open the file itself to read it";
inline constexpr std::string_view kNoteNoTextLayer =
    "no text layer found (a scan, or unreadable); open the file itself to read it";

// Seven lines: marker and note, file, folder, name, words of the name, size in bytes.
std::string name_only_entry(std::string_view rel, uint64_t size, std::string_view note);

// The words of a file name's stem, split at non-alphanumeric characters and at lower-to-upper
// case changes, lower-cased and joined by blanks: "MyReport_2024-final" -> "my report 2024 final".
std::string name_words(std::string_view name);

}  // namespace korvane::ingest
