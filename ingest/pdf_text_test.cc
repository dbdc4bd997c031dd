/*
 * Tests PDF text extraction. A hand-built one-page PDF is run through pdftotext, and those tests
 * are skipped when pdftotext is not installed. Shell commands given as the tool check that a hang,
 * a crash, a missing program or a memory limit yield no text, and that the PDF arrives on
 * descriptor 3. Table cases drive pdf_entry_from_text through the minimum-text rule and the
 * cleaning, and the budget test checks the exact cut at the size cap, including the cut at a
 * character boundary.
 */
#include "ingest/pdf_text.h"

#include <gtest/gtest.h>

#include <chrono>

#include "ingest/child_process.h"
#include "ingest/name_only.h"

namespace korvane::ingest {
namespace {

// A one-page PDF whose text layer holds `text` (plain ASCII, no parentheses), with a correct
// cross-reference table.
std::string tiny_pdf(std::string_view text) {
  // The page's content stream places the text with a Type1 font, so that pdftotext has a text
  // layer to extract.
  std::string stream = "BT /F1 12 Tf 72 720 Td (" + std::string(text) + ") Tj ET\n";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  // The byte offset of each object is recorded before it is appended, for the cross-reference
  // table.
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  // The count includes object 0, the free head of the list with generation 65535, so five objects
  // give "0 6".
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // Each entry has a ten-digit, zero-padded offset, which keeps every line at the fixed width of
    // the cross-reference format.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\n";
  // startxref gives the byte offset of the "xref" keyword, so the file reads without any repair.
  pdf += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

bool have_pdftotext() { return find_program("pdftotext").has_value(); }

TEST(PdfTextTest, TextLayerOfAHandWrittenPdf) {
  // The test needs the real program on the PATH; without it the test is reported as skipped, not
  // as failed.
  if (!have_pdftotext()) GTEST_SKIP() << "pdftotext is not installed";
  std::string pdf = tiny_pdf("Quarterly revenue grew in every region");
  auto text = pdf_text_layer(pdf);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("Quarterly revenue grew in every region"), std::string::npos);

  std::string entry = pdf_entry("docs/q3.pdf", pdf);
  std::string header = "korvane pdf text: extracted from docs/q3.pdf (" +
                       std::to_string(pdf.size()) +
                       " bytes); open the file itself for layout and images\n\n";
  // The header is checked byte for byte, including the size in bytes of the PDF and the blank line
  // that ends the header.
  ASSERT_EQ(entry.substr(0, header.size()), header);
  // pdftotext ends the page with an empty line, which the cleaning keeps as one.
  EXPECT_EQ(entry.substr(header.size()), "Quarterly revenue grew in every region\n\n");
}

TEST(PdfTextTest, BrokenPdfGivesTheNameOnlyEntry) {
  if (!have_pdftotext()) GTEST_SKIP() << "pdftotext is not installed";
  struct Case {
    std::string_view name;
    std::string bytes;
  } cases[] = {
      {"garbage", "this is not a pdf at all, just text pretending"},
      {"empty", ""},
      {"cut short", tiny_pdf("Some words that never arrive here").substr(0, 120)},
      {"no text", tiny_pdf("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(pdf_entry("scan.pdf", c.bytes),
              name_only_entry("scan.pdf", c.bytes.size(), kNoteNoTextLayer));
  }
}

TEST(PdfTextTest, HungOrCrashingToolIsStoppedAndGivesNoText) {
  PdfTextTool hang;
  // The last "sh" becomes $0 of the script, so the appended "/dev/fd/3" and "-" become $1 and $2.
  hang.command = {"sh", "-c", "sleep 30", "sh"};
  hang.timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pdf_entry("slow.pdf", "%PDF", hang), name_only_entry("slow.pdf", 4, kNoteNoTextLayer));
  // The call must return well before the 30-second sleep ends, which shows that the child was
  // stopped at the 200 ms timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  PdfTextTool crash;
  // The output is neither cut nor followed by a clean exit, so the words printed before the signal
  // are discarded.
  crash.command = {"sh", "-c", "echo plenty of words before the crash happens; kill -SEGV $$",
                   "sh"};
  EXPECT_FALSE(pdf_text_layer("%PDF", crash).has_value());

  PdfTextTool missing;
  // A program that cannot be run must give no text, whether run_child fails or the child exits
  // with a failure.
  missing.command = {"/nonexistent/pdftotext"};
  EXPECT_FALSE(pdf_text_layer("%PDF", missing).has_value());

  // The tool reads the PDF from descriptor 3 and writes the text to standard output.
  PdfTextTool cat;
  // cat of $1 reads /dev/fd/3 and writes it to standard output, so the output equals the input
  // bytes passed in.
  cat.command = {"sh", "-c", "cat \"$1\"", "sh"};
  EXPECT_EQ(pdf_text_layer("the bytes", cat), "the bytes");
}

TEST(PdfTextTest, MemoryLimitStopsARunawayTool) {
  PdfTextTool hog;
  // Needs a 64 MiB buffer under a 32 MiB limit: the child fails, the caller carries on.
  hog.command = {"sh", "-c", "dd if=/dev/zero of=/dev/null bs=64M count=1 2>/dev/null && echo ok",
                 "sh"};
  hog.memory_limit = uint64_t(32) << 20;
  hog.timeout = std::chrono::seconds(10);
  EXPECT_FALSE(pdf_text_layer("%PDF", hog).has_value());
}

// n copies of "x", used to count alphanumeric characters exactly around the 20-character minimum.
std::string words(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "x";
  return s;
}

TEST(PdfTextTest, EntryFromText) {
  // These words add enough alphanumeric characters to pass the minimum in the case that is mostly
  // line breaks.
  std::string nine_words = " and enough further words";
  struct Case {
    std::string_view name;
    std::optional<std::string> text;
    std::string want_body;  // empty: the name-only entry
  } cases[] = {
      {"no text", std::nullopt, ""},
      {"19 letters", std::string(words(19)), ""},
      {"20 letters", std::string(words(20)), words(20) + "\n"},
      {"punctuation and NULs",
       std::string(std::string_view("... ,,, \0\0 ;;; !!! ??? --- ___ === +++ ***\n\n  \t")), ""},
      {"CR LF, NUL, blank runs", std::string("a\r\n\r\n\r\nb\0c", 10) + nine_words + "\n",
       "a\n\nbc" + nine_words + "\n"},
      {"trailing blanks go, indentation stays",
       std::string("  indented line   \t\nnext\xE2\x80\x83\nmore words to pass the minimum"),
       "  indented line\nnext\nmore words to pass the minimum\n"},
      {"leading blank lines", std::string("\n\n\nstarts after three blank lines"),
       "\nstarts after three blank lines\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::string entry = pdf_entry_from_text("docs/spec.pdf", 1234, c.text);
    if (c.want_body.empty()) {
      EXPECT_EQ(entry, name_only_entry("docs/spec.pdf", 1234, kNoteNoTextLayer));
    } else {
      EXPECT_EQ(entry,
                "korvane pdf text: extracted from docs/spec.pdf (1234 bytes); open the file "
                "itself for layout and images\n\n" +
                    c.want_body);
    }
  }
}

// This test rebuilds the budget exactly as pdf_entry_from_text computes it, from the header size
// and the reserve.
TEST(PdfTextTest, BodyIsCutAtACharacterBoundaryWithinTheBudget) {
  std::string header =
      "korvane pdf text: extracted from a.pdf (9 bytes); open the file itself for layout and "
      "images\n\n";
  size_t budget = kPdfEntryBudget - header.size() - kPdfBudgetReserve;
  // A body exactly at the budget fits (its final line feed included).
  std::string fits(budget - 1, 'w');
  EXPECT_EQ(pdf_entry_from_text("a.pdf", 9, fits), header + fits + "\n");
  // One byte more is cut to the budget.
  std::string over(budget, 'w');
  std::string entry = pdf_entry_from_text("a.pdf", 9, over);
  EXPECT_EQ(entry, header + std::string(budget, 'w') + std::string(kPdfTruncationNote));
  // The 38-byte note fits inside the 64-byte reserve, which keeps a cut entry under the cap.
  EXPECT_EQ(kPdfTruncationNote.size(), 38u);
  // The budget falling inside a two-byte character moves the cut back to its first byte.
  std::string multi(budget - 1, 'w');
  multi += "\xC3\xA9\xC3\xA9";
  entry = pdf_entry_from_text("a.pdf", 9, multi);
  EXPECT_EQ(entry, header + std::string(budget - 1, 'w') + std::string(kPdfTruncationNote));
  EXPECT_LE(entry.size(), kPdfEntryBudget);
}

}  // namespace
}  // namespace korvane::ingest
