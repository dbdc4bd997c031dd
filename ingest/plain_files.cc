/*
 * Decides what a plain folder indexes for each file, and reads it. plain_file picks the outcome
 * from the language implied by the path, the file's size and the PDF setting, without reading the
 * file. plain_bytes follows that decision, reading the file and building the PDF entry when
 * needed. plain_tree_has_files uses the same decision to see whether a folder holds anything to
 * index.
 */
#include "ingest/plain_files.h"

#include <sys/stat.h>

#include "core/file_util.h"
#include "core/log.h"
#include "ingest/name_only.h"
#include "ingest/pdf_text.h"
#include "ingest/skip_rules.h"
#include "types/lang.h"

namespace korvane::ingest {
namespace {

// Compares the last four bytes against ".pdf", folding only ASCII upper case, so "Scan.PDF"
// matches.
bool ends_with_pdf(std::string_view rel) {
  if (rel.size() < 4) return false;
  std::string_view tail = rel.substr(rel.size() - 4);
  static constexpr std::string_view kPdf = ".pdf";
  for (size_t i = 0; i < 4; ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != kPdf[i]) return false;
  }
  return true;
}

}  // namespace

PlainFile plain_file(std::string_view rel, uint64_t size, bool pdf_text) {
  Lang lang = lang_from_path(rel);
  // Text files are read up to and including kPlainTextCap (256 KiB); a larger one becomes a
  // name-only entry with the over-cap note.
  if (lang == Lang::kText) {
    if (size <= kPlainTextCap) return PlainFile::read();
    return PlainFile::name_only(name_only_entry(rel, size, kNoteOverCap));
  }
  // Any other known language gets the larger 4 MiB cap, with the same over-cap outcome.
  if (lang != Lang::kUnknown) {
    if (size <= kPlainCodeCap) return PlainFile::read();
    return PlainFile::name_only(name_only_entry(rel, size, kNoteOverCap));
  }
  // Only files of unknown language get here. A PDF is sent for text extraction only when asked,
  // when at most 64 MiB, and when the path is not a secret path. A larger PDF, or a PDF with PDF
  // text off, goes on to the name-only check.
  if (pdf_text && size <= kPlainPdfCap && ends_with_pdf(rel) && !is_secret_path(rel))
    return PlainFile::pdf();
  if (is_name_only(rel)) return PlainFile::name_only(name_only_entry(rel, size, kNoteNotText));
  return PlainFile::skip();
}

std::optional<std::string> plain_bytes(const std::string& root, std::string_view rel,
                                       bool pdf_text) {
  std::string full = join_path(root, rel);
  struct stat st;
  // stat follows symbolic links, so a link to a regular file is read, while a vanished path or a
  // directory gives nothing.
  if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  PlainFile d = plain_file(rel, uint64_t(st.st_size), pdf_text);
  switch (d.kind) {
    case PlainFile::Kind::kSkip:
      return std::nullopt;
    case PlainFile::Kind::kNameOnly:
      return std::move(d.entry);
    case PlainFile::Kind::kRead:
    case PlainFile::Kind::kPdf:
      break;
  }
  Result<std::string> bytes = read_file(full);
  if (!bytes.ok()) {
    log::warn("korvane_ingest", "skip: unreadable",
              {{"path", full}, {"error", bytes.error().to_string()}});
    return std::nullopt;
  }
  // pdf_entry always returns an entry: a PDF without usable text still gives its name-only entry.
  if (d.kind == PlainFile::Kind::kPdf) return pdf_entry(rel, *bytes);
  return std::move(bytes).value();
}

bool plain_tree_has_files(const std::string& data_dir, const std::string& root,
                          std::string_view name, const std::vector<std::string>& skip) {
  auto files = walk_plain_tree_skipping(root, plain_skips(data_dir, root, name, skip));
  if (!files.ok()) return false;
  for (const std::string& rel : *files) {
    struct stat st;
    if (::stat(join_path(root, rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // PDF text is passed as off, so this check reads no file contents and runs no tool.
    if (plain_file(rel, uint64_t(st.st_size), false).kind != PlainFile::Kind::kSkip) return true;
  }
  return false;
}

}  // namespace korvane::ingest
