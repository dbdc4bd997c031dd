/*
 * Tests for the name-only entry: the exact seven-line text that name_only_entry builds for a file
 * in a folder, a dotfile and a name with two dots, that the entry begins with the extraction
 * marker, and how name_words splits, lower-cases and joins the words of a file's stem.
 */
#include "ingest/name_only.h"

#include <gtest/gtest.h>

namespace korvane::ingest {
namespace {

TEST(NameOnlyTest, EntryLines) {
  // A nested path gives the folder as everything before the last slash and the name as the last
  // component; the words come from the stem "report" with ".docx" dropped.
  EXPECT_EQ(name_only_entry("q3/report.docx", 12345, kNoteNotText),
            "korvane name-only entry: the contents are not indexed (not a text file); open the "
            "file itself to read it\n"
            "file: q3/report.docx\n"
            "folder: q3\n"
            "name: report.docx\n"
            "words: report\n"
            "size: 12345 bytes\n");
  // A dotfile has an empty stem, so its words line is empty, and a path with no slash has an empty
  // folder line.
  EXPECT_EQ(name_only_entry(".bashrc", 7, kNoteOverCap),
            "korvane name-only entry: the contents are not indexed (over the size cap); open the "
            "file itself to read it\n"
            "file: .bashrc\nfolder: \nname: .bashrc\nwords: \nsize: 7 bytes\n");
  EXPECT_EQ(name_only_entry("Makefile.in", 0, kNoteNoTextLayer),
            "korvane name-only entry: no text layer found (a scan, or unreadable); open the file "
            "itself to read it\n"
            "file: Makefile.in\nfolder: \nname: Makefile.in\nwords: makefile\nsize: 0 bytes\n");
  // The entry must start with kNameOnlyMarker, which makes extraction index it as Text whatever
  // the extension.
  EXPECT_EQ(name_only_entry("a/b/c.pdf", 1, kNoteNotText).substr(0, kNameOnlyMarker.size()),
            kNameOnlyMarker);
  EXPECT_NE(name_only_entry("a/b/c.pdf", 1, kNoteNotText).find("\nfolder: a/b\nname: c.pdf\n"),
            std::string::npos);
}

// Only the last extension is dropped ("archive.tar.gz" keeps "tar"), and breaks fall only where a
// lower-case letter meets an upper-case one, so "JSONFile" and "v2Beta" each stay one word.
TEST(NameOnlyTest, Words) {
  struct Case {
    std::string_view name, want;
  } cases[] = {
      {"MyReport_2024-final.docx", "my report 2024 final"},
      {"ParseJSONFile.pdf", "parse jsonfile"},
      {"v2Beta", "v2beta"},
      {".bashrc", ""},
      {"Makefile.in", "makefile"},
      {"archive.tar.gz", "archive tar"},
      {"__init__", "init"},
      {"", ""},
      {"---", ""},
      {"\xC3\x9C"
       "bersicht\xC3\x84nderung.xlsx",
       "\xC3\xBC"
       "bersicht \xC3\xA4nderung"},
      {"ΣΟΦΙΑ.doc", "σοφια"},
      {"日本語ファイル.pptx", "日本語ファイル"},
      {"a1B", "a1b"},  // a digit is not lower-case: no break before B
      {"aB", "a b"},
  };
  // SCOPED_TRACE names the input that failed, because the table runs inside a single test.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(name_words(c.name), c.want);
  }
}

}  // namespace
}  // namespace korvane::ingest
