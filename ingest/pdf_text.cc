/*
 * Turns a PDF held in memory into an entry to index. The PDF is written to an anonymous memory
 * file, which is handed to the text tool as descriptor 3 and read back from the tool's standard
 * output. The text is cleaned line by line and placed under a one-line header, then cut at a UTF-8
 * character boundary so that the whole entry fits the budget. When the tool fails, or its text has
 * too few alphanumeric characters, the file's name-only entry with the no-text-layer note is used
 * instead.
 */
#include "ingest/pdf_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "core/utf8.h"
#include "ingest/child_process.h"
#include "ingest/name_only.h"
#include "ingest/unicode_text.h"

namespace korvane::ingest {
namespace {

// Counts alphanumeric code points and returns as soon as kPdfMinTextChars (20) are seen, so a long
// text is not scanned to its end.
bool has_min_text(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    if (unicode::is_alphanumeric(unicode::next_code_point(text, i)) && ++count >= kPdfMinTextChars)
      return true;
  }
  return false;
}

// Length of the line without its trailing Unicode white space.
size_t trimmed_length(std::string_view line) {
  // keep is the byte offset just past the last code point that is not white space, because
  // next_code_point has already moved i past that code point. For "ab  " this gives 2, and a line
  // that is all white space gives 0.
  size_t keep = 0;
  for (size_t i = 0; i < line.size();) {
    char32_t c = unicode::next_code_point(line, i);
    if (!unicode::is_white_space(c)) keep = i;
  }
  return keep;
}

// Loops because write may take only part of the data, and retries when a signal interrupts the
// call. Any other error fails the whole write.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

PdfTextTool default_pdf_text_tool() {
  PdfTextTool tool;
  tool.command = {"pdftotext", "-q", "-nopgbrk", "-enc", "UTF-8"};
  return tool;
}

std::optional<std::string> pdf_text_layer(std::string_view pdf) {
  // Built once on the first call; a function-local static is initialised only once, even when
  // several threads call at the same time.
  static const PdfTextTool tool = default_pdf_text_tool();
  return pdf_text_layer(pdf, tool);
}

std::optional<std::string> pdf_text_layer(std::string_view pdf, const PdfTextTool& tool) {
  // An empty command means there is no tool to run, which gives no text rather than an error.
  if (tool.command.empty()) return std::nullopt;
  // An anonymous memory file: seekable, as the PDF reader needs, and gone with its last
  // descriptor, so nothing is left behind whatever happens to the child.
  int fd = ::memfd_create("korvane-pdf", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Closes the memory file on every return path, including those taken after the child has run.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The offset is rewound to 0 after writing, so that the tool reads the PDF from its first byte.
  if (!write_all(fd, pdf) || ::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;

  std::vector<std::string> argv = tool.command;
  // "/dev/fd/3" names the memory file passed as input_fd3, and "-" sends the text to standard
  // output, where max_stdout caps what is read.
  argv.push_back("/dev/fd/3");
  argv.push_back("-");
  ChildOptions options;
  options.timeout = tool.timeout;
  options.memory_limit = tool.memory_limit;
  options.max_stdout = tool.max_output;
  options.capture_stderr = false;
  options.input_fd3 = fd;
  Result<ChildResult> run = run_child(argv, options);
  if (!run.ok()) return std::nullopt;
  ChildResult& res = run.value();
  // Output cut at max_output is still text; everything else but a clean exit is a failure.
  if (res.timed_out || (!res.truncated && !res.success())) return std::nullopt;
  // utf8::lossy is applied because the tool's output bytes are not guaranteed to be valid UTF-8.
  return utf8::lossy(res.out);
}

std::string clean_pdf_text(std::string_view text) {
  std::string body;
  body.reserve(text.size());
  std::string no_nul;
  // A copy without NULs is made only when the text holds at least one, and text is then a view
  // into that copy for the rest of the function.
  if (text.find('\0') != std::string_view::npos) {
    no_nul.reserve(text.size());
    for (char c : text)
      if (c != '\0') no_nul.push_back(c);
    text = no_nul;
  }
  int blank_run = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    // A CR is dropped only before an LF. The last line, which has no LF, is still trimmed of
    // trailing white space by the next steps.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    line = line.substr(0, trimmed_length(line));
    // The first blank line of a run is kept and any further ones are dropped, so "a\n\n\n\nb"
    // becomes "a\n\nb\n". Every kept line ends with '\n', including a last line that had none.
    blank_run = line.empty() ? blank_run + 1 : 0;
    if (blank_run < 2) {
      body.append(line);
      body.push_back('\n');
    }
  }
  return body;
}

std::string pdf_entry_from_text(std::string_view rel, uint64_t size,
                                const std::optional<std::string>& text) {
  // Without text, or with fewer than 20 alphanumeric characters, the name-only entry is used, so
  // the PDF can still be found by its name.
  if (!text || !has_min_text(*text)) return name_only_entry(rel, size, kNoteNoTextLayer);
  std::string body = clean_pdf_text(*text);
  std::string entry;
  entry.append(kPdfMarker).append(": extracted from ").append(rel);
  entry.append(" (").append(std::to_string(size));
  entry.append(" bytes); open the file itself for layout and images\n\n");
  // The reserve of kPdfBudgetReserve bytes leaves room for the truncation note. If the header and
  // the reserve alone exceed the cap, the budget is 0.
  size_t overhead = entry.size() + kPdfBudgetReserve;
  size_t budget = overhead <= kPdfEntryBudget ? kPdfEntryBudget - overhead : 0;
  if (body.size() <= budget) {
    entry.append(body);
    return entry;
  }
  // body[cut] is in range because body is longer than the budget. Stepping back over UTF-8
  // continuation bytes (10xxxxxx) makes the cut fall before the lead byte of a character, so no
  // character is split.
  size_t cut = budget;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  entry.append(body, 0, cut);
  entry.append(kPdfTruncationNote);
  return entry;
}

std::string pdf_entry(std::string_view rel, std::string_view pdf) {
  return pdf_entry_from_text(rel, pdf.size(), pdf_text_layer(pdf));
}

std::string pdf_entry(std::string_view rel, std::string_view pdf, const PdfTextTool& tool) {
  return pdf_entry_from_text(rel, pdf.size(), pdf_text_layer(pdf, tool));
}

}  // namespace korvane::ingest
