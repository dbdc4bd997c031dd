// PDF text entries: the text layer of a PDF file, cleaned and cut to fit the Text cap of
// document extraction, under a one-line header. The text comes from poppler's pdftotext run as
// a child process: a malformed or hostile PDF can crash it, hang it or make it allocate without
// bound, and none of that reaches the indexer, which waits at most 20 s and then kills it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/extract.h"  // kPdfMarker, kTextCap

namespace korvane::ingest {
// The whole entry stays under this (the Text cap of document extraction).
inline constexpr size_t kPdfEntryBudget = kTextCap;
inline constexpr size_t kPdfBudgetReserve = 64;
inline constexpr std::string_view kPdfTruncationNote =
    "\n[\u2026 text truncated at the size cap]\n";
// Fewer alphanumeric characters than this count as no text layer.
inline constexpr size_t kPdfMinTextChars = 20;

// How the text layer is obtained. The command gets the PDF's path and "-" (standard output)
// appended; the PDF is handed over as descriptor 3, so nothing is written to disk.
struct PdfTextTool {
  std::vector<std::string> command;
  std::chrono::milliseconds timeout{20000};
  uint64_t memory_limit = uint64_t(2) << 30;
  // Output beyond this is not read (the entry keeps far less).
  size_t max_output = size_t(64) << 20;
};

// pdftotext, quiet, UTF-8, no page-break characters; 20 s; 2 GiB of address space.
PdfTextTool default_pdf_text_tool();

// The text layer of a whole PDF held in memory, or nothing when the tool fails, crashes, is
// missing or runs past its timeout (it is then killed and reaped before this returns).
std::optional<std::string> pdf_text_layer(std::string_view pdf);
std::optional<std::string> pdf_text_layer(std::string_view pdf, const PdfTextTool& tool);

// The entry to index for the PDF at `rel`. Never fails: without usable text it is the name-only
// entry with the no-text-layer note.
std::string pdf_entry(std::string_view rel, std::string_view pdf);
std::string pdf_entry(std::string_view rel, std::string_view pdf, const PdfTextTool& tool);

// The entry for a PDF of `size` bytes whose text layer (if any) is `text`.
std::string pdf_entry_from_text(std::string_view rel, uint64_t size,
                                const std::optional<std::string>& text);

// NULs removed, trailing white space of each line removed, runs of blank lines made one.
std::string clean_pdf_text(std::string_view text);

}  // namespace korvane::ingest
