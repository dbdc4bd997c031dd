/*
 * Tests plain-folder decisions and reads. A table checks each size cap at its limit and one byte
 * past it, along with the PDF setting and the files that are skipped or kept by name only.
 * Temporary files check what plain_bytes returns for ordinary, linked, missing, directory,
 * unreadable and non-PDF files. Temporary folders check when plain_tree_has_files finds something
 * to index.
 */
#include "ingest/plain_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ingest/name_only.h"
#include "ingest/test_support.h"

namespace korvane::ingest {
namespace {

using testing::TempDir;
using testing::write_file;

constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;

// The caps are inclusive: 256 KiB, 4 MiB and 64 MiB are each read or extracted, and each one byte
// more is not. A PDF over its cap, or with PDF text off, falls back to the not-a-text-file note.
TEST(PlainFilesTest, Decisions) {
  using K = PlainFile::Kind;
  struct Case {
    std::string_view rel;
    uint64_t size;
    bool pdf_text;
    K want;
    std::string_view note;  // for name-only entries
  } cases[] = {
      {"notes.txt", 300 * KiB, false, K::kNameOnly, kNoteOverCap},
      {"notes.txt", 200 * KiB, false, K::kRead, ""},
      {"notes.txt", 256 * KiB, false, K::kRead, ""},
      {"notes.txt", 256 * KiB + 1, false, K::kNameOnly, kNoteOverCap},
      {"src/big.rs", 5 * MiB, false, K::kNameOnly, kNoteOverCap},
      {"src/big.rs", 4 * MiB, false, K::kRead, ""},
      {"src/big.rs", 4 * MiB + 1, false, K::kNameOnly, kNoteOverCap},
      {"Scan.PDF", 10 * MiB, true, K::kPdf, ""},
      {"Scan.PDF", 10 * MiB, false, K::kNameOnly, kNoteNotText},
      {"Scan.PDF", 70 * MiB, true, K::kNameOnly, kNoteNotText},
      {"Scan.PDF", 64 * MiB, true, K::kPdf, ""},
      {"report.docx", 100, true, K::kNameOnly, kNoteNotText},
      {"data.bin", 100, true, K::kSkip, ""},
      {".env", 10, true, K::kSkip, ""},
      {"id_rsa", 10, true, K::kSkip, ""},
      {"Cargo.lock", 10, false, K::kSkip, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rel) + " " + std::to_string(c.size));
    PlainFile d = plain_file(c.rel, c.size, c.pdf_text);
    EXPECT_EQ(d.kind, c.want);
    if (c.want == K::kNameOnly) {
      EXPECT_EQ(d.entry, name_only_entry(c.rel, c.size, c.note));
    }
  }
}

TEST(PlainFilesTest, BytesToIndex) {
  TempDir dir;
  write_file(dir / "a.md", "# title\n");
  write_file(dir / "q/report.docx", std::string(12345, 'x'));
  write_file(dir / "data.bin", "bin");
  write_file(dir / "not.pdf", "plain words, no pdf structure at all here");
  ::mkdir((dir / "folder.md").c_str(), 0700);
  ASSERT_EQ(::symlink("a.md", (dir / "link.md").c_str()), 0);

  EXPECT_EQ(plain_bytes(dir.path(), "a.md", false), "# title\n");
  // The link is read through to its target's bytes.
  EXPECT_EQ(plain_bytes(dir.path(), "link.md", false), "# title\n");  // links followed
  EXPECT_EQ(plain_bytes(dir.path(), "q/report.docx", false),
            name_only_entry("q/report.docx", 12345, kNoteNotText));
  EXPECT_EQ(plain_bytes(dir.path(), "data.bin", true), std::nullopt);
  EXPECT_EQ(plain_bytes(dir.path(), "gone.md", false), std::nullopt);
  EXPECT_EQ(plain_bytes(dir.path(), "folder.md", false), std::nullopt);
  // A PDF whose text cannot be had is still found by its name.
  EXPECT_EQ(plain_bytes(dir.path(), "not.pdf", true),
            name_only_entry("not.pdf", 41, kNoteNoTextLayer));
  // Root ignores permission bits, so the unreadable case is checked only for other users.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod((dir / "a.md").c_str(), 0), 0);
    EXPECT_EQ(plain_bytes(dir.path(), "a.md", false), std::nullopt);
  }
}

TEST(PlainFilesTest, TreeHasFiles) {
  TempDir data, docs, bins, empty;
  write_file(docs / "only.docx", "d");
  write_file(bins / "a.bin", "1");
  write_file(bins / "node_modules/x.js", "x");
  // A folder holding only a .docx still counts, because its name-only entry is something to index.
  EXPECT_TRUE(plain_tree_has_files(data.path(), docs.path(), "docs", {}));
  // Neither file in this folder is indexed, so the folder counts as empty of indexable files.
  EXPECT_FALSE(plain_tree_has_files(data.path(), bins.path(), "bins", {}));
  EXPECT_FALSE(plain_tree_has_files(data.path(), empty.path(), "empty", {}));
  // A folder that does not exist makes the walk fail, which gives false, not an error.
  EXPECT_FALSE(plain_tree_has_files(data.path(), empty / "missing", "missing", {}));
  write_file(bins / "sub/readme.md", "r");
  EXPECT_TRUE(plain_tree_has_files(data.path(), bins.path(), "bins", {}));
  // The test expects the skip entry "SUB" to leave out the folder "sub", so the skip match ignores
  // case.
  EXPECT_FALSE(plain_tree_has_files(data.path(), bins.path(), "bins", {"SUB"}));
}

}  // namespace
}  // namespace korvane::ingest
