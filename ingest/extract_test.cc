/*
 * Tests single-document ingestion. classify decides, through a fixed order of checks, whether a
 * path with its content is indexed and under which language; skip_before_reading has to agree with
 * it from the size alone. extract_docs turns sources into prepared documents in input order and
 * drops the skipped ones. The extract_docs tests use the fixture's cache, so the order of calls
 * inside a test matters: a second run over the same contents is expected to come from that cache.
 */
#include "ingest/extract.h"

#include <filesystem>

#include "core/grams.h"
#include "core/log.h"
#include "gtest/gtest.h"
#include "ingest/test_util.h"
#include "symbols/extract.h"
#include "types/lang.h"

namespace korvane::ingest {
namespace {

using testing::TempDir;
using testing::write_file;

// Builds `size` bytes of 'x' with one NUL at `at`, which must be below `size`. For example, size
// 9000 with the NUL at 8191 is found binary, while with the NUL at 8999 it is not, as the cases
// below expect.
std::string with_nul_at(size_t size, size_t at) {
  std::string s(size, 'x');
  s[at] = '\0';
  return s;
}

// The order of the checks shows where a case fails more than one of them. An unknown language is
// reported before binary or size (a.png with a NUL, a.bin over the content cap). A marked entry
// reports size before binary. A marker at the start makes an entry text under any path except a
// secret one, and 22 bytes that only begin the name-only marker do not count as it.
TEST(Classify, TheOrderOfTheTests) {
  const std::string name_only = std::string(kNameOnlyMarker);
  const std::string pdf = std::string(kPdfMarker);
  struct Case {
    std::string_view name;
    std::string path;
    std::string content;
    Lang lang;              // when indexed
    std::string_view skip;  // empty: indexed
  };
  const Case cases[] = {
      {"rust at the content cap", "a.rs", std::string(kContentCap, 'x'), Lang::kRust, ""},
      {"rust over the content cap", "a.rs", std::string(kContentCap + 1, 'x'), Lang::kUnknown,
       "skip: >4MiB"},
      {"rust of 1 MiB ignores the text cap", "a.rs", std::string(1 << 20, 'x'), Lang::kRust, ""},
      {"markdown at the text cap", "a.md", std::string(kTextCap, 'x'), Lang::kText, ""},
      {"markdown over the text cap", "a.md", std::string(kTextCap + 1, 'x'), Lang::kUnknown,
       "skip: text file over the cap"},
      {"NUL after the window", "a.go", with_nul_at(9000, 8999), Lang::kGo, ""},
      {"NUL at the window's last byte", "a.go", with_nul_at(9000, 8191), Lang::kUnknown,
       "skip: binary"},
      {"NUL at the first byte", "a.py", with_nul_at(10, 0), Lang::kUnknown, "skip: binary"},
      {"empty source file", "a.c", "", Lang::kCpp, ""},
      {"name-only entry under an unknown path", "report.docx", name_only + "\nreport.docx",
       Lang::kText, ""},
      {"pdf entry under a rust path", "x.rs", pdf + "\nfn main", Lang::kText, ""},
      {"exactly the pdf marker", "x.bin", pdf, Lang::kText, ""},
      {"22 bytes like the name-only marker", "x.docx", name_only.substr(0, 22), Lang::kUnknown,
       "skip: unknown language"},
      {"name-only entry over the text cap", "a.rs", name_only + std::string(kTextCap, ' '),
       Lang::kUnknown, "skip: text file over the cap"},
      {"marked entry over the content cap", "a.docx", pdf + std::string(kContentCap, ' '),
       Lang::kUnknown, "skip: >4MiB"},
      {"marked binary", "a.docx", pdf + std::string(1, '\0'), Lang::kUnknown, "skip: binary"},
      {"unknown extension with text", "notes.unknownext", "plain words", Lang::kUnknown,
       "skip: unknown language"},
      {"unknown and binary reports the language", "a.png", with_nul_at(100, 1), Lang::kUnknown,
       "skip: unknown language"},
      {"unknown and huge reports the language", "a.bin", std::string(kContentCap + 1, 'x'),
       Lang::kUnknown, "skip: unknown language"},
      {"secret file", "config/.env", "TOKEN=abc", Lang::kUnknown, "skip: unknown language"},
      {"private key", "keys/server.pem", "-----BEGIN", Lang::kUnknown, "skip: unknown language"},
      {"secret that begins like a pdf entry", "deploy/.env", pdf + "\nTOKEN=abc", Lang::kUnknown,
       "skip: unknown language"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Classification got = classify(c.path, c.content);
    EXPECT_EQ(got.skip, c.skip);
    // The language is compared only for indexed cases; for a skipped one the table holds kUnknown,
    // which this loop does not check.
    if (c.skip.empty()) {
      EXPECT_EQ(got.lang, c.lang);
    }
    // Skipping before the read never drops a file that would be indexed, and names the reason
    // that reading would give; only a marked entry over the cap under an unknown path, which
    // cannot be told from its size, is logged as of unknown language.
    auto early = skip_before_reading(c.path, c.content.size());
    if (early) {
      EXPECT_FALSE(c.skip.empty());
      if (c.name != "marked entry over the content cap") {
        EXPECT_EQ(*early, c.skip);
      }
    }
  }
}

// Each test gets the fixture's cache_ kept under dir_.
class ExtractDocs : public testing::CasTest {};

// Every third path (i = 0, 3, ..., 198) ends in .bin and is dropped, so 133 of the 200 remain, all
// Python, in input order.
TEST_F(ExtractDocs, KeepsInputOrderAndFillsMeta) {
  std::vector<SourceFile> in;
  for (int i = 0; i < 200; ++i) {
    std::string path = "src/f" + std::to_string(i) + (i % 3 == 0 ? ".bin" : ".py");
    in.push_back({path, "def f" + std::to_string(i % 50) + "():\n    return 1\n"});
  }
  // Output index k holds input k + k/2 + 1. So out[1] is input 2 and out[34] is input 52, and both
  // contain "def f2()", which the blob check relies on.
  auto out = extract_docs(in, *cache_);
  std::vector<std::string> want;
  for (auto& f : in)
    if (!f.path.ends_with(".bin")) want.push_back(f.path);
  ASSERT_EQ(out.size(), want.size());
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(want[i]);
    const PreparedDoc& d = out[i];
    EXPECT_EQ(d.meta.path, want[i]);
    EXPECT_EQ(d.meta.repo_id, 0u);
    EXPECT_EQ(d.meta.lang, Lang::kPython);
    // The size must agree three ways: the metadata, the content kept and the artifact.
    EXPECT_EQ(d.meta.size, d.content.size());
    EXPECT_EQ(d.meta.blob, BlobId::from_content(d.content));
    EXPECT_EQ(d.artifact.size, d.meta.size);
    EXPECT_EQ(d.artifact.lang, Lang::kPython);
    EXPECT_FALSE(d.artifact.grams.empty());
  }
  // Equal contents share a blob id.
  EXPECT_EQ(out[1].meta.blob, out[1 + 33].meta.blob);
  EXPECT_TRUE(extract_docs({}, *cache_).empty());
}

// A large source file (its grams are taken on a thread of their own, from 256 KiB on) gets the
// same artifact as the two steps give one after the other.
TEST_F(ExtractDocs, LargeSourceFileGetsTheWholeArtifact) {
  std::string content;
  // Appends numbered definitions, each calling its own g, until the content passes 300 KiB. That
  // is above the 256 KiB from which grams run on a thread of their own, and it yields well over
  // the 1000 symbols and calls checked at the end.
  for (int i = 0; content.size() < (300u << 10); ++i) {
    std::string n = std::to_string(i);
    content += "def f" + n + "(x):\n    return g" + n + "(x) + " + n + "\n\n";
  }
  auto out = extract_docs({{"big.py", content}}, *cache_);
  ASSERT_EQ(out.size(), 1u);
  const ExtractedArtifact& a = out[0].artifact;
  EXPECT_EQ(a.grams, grams::extract(content));
  symbols::SymbolsAndCalls sc = symbols::extract(Lang::kPython, content);
  EXPECT_EQ(a.symbols, sc.symbols);
  EXPECT_EQ(a.calls, sc.calls);
  EXPECT_GT(a.symbols.size(), 1000u);
  EXPECT_GT(a.calls.size(), 1000u);
}

// Documents are extracted with the grammar their path calls for: a TypeScript file's angle-bracket
// cast does not hide its definitions, as it would from the TSX grammar of a .tsx file.
TEST_F(ExtractDocs, TypeScriptFilesGetTheTypeScriptGrammar) {
  const std::string content =
      "export class Registry {\n"
      "  private readonly table = <Map<string, number>>new Map();\n"
      "  add(key: string) {\n"
      "    this.table.set(key, 1);\n"
      "  }\n"
      "}\n"
      "export function lookup(r: Registry) {}\n";
  auto out = extract_docs({{"src/registry.ts", content}}, *cache_);
  ASSERT_EQ(out.size(), 1u);
  std::vector<std::string> names;
  for (const SymbolRec& r : out[0].artifact.symbols) names.push_back(r.name);
  // The class field `table` is not among the names: only the class, its method and the function
  // are expected as symbols.
  EXPECT_EQ(names, (std::vector<std::string>{"Registry", "add", "lookup"}));
}

// Both runs share cache_. The first parses and stores, so each document of the second must be
// marked cached, with an equal artifact and blob.
TEST_F(ExtractDocs, SecondRunHitsTheCache) {
  std::vector<SourceFile> in = {{"a.rs", "fn main() { helper(); }\n"},
                                {"b.md", "# Title\n\nSome text.\n"},
                                {"c.java", "class C { void m() {} }\n"}};
  auto first = extract_docs(in, *cache_);
  auto second = extract_docs(in, *cache_);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(in[i].path);
    EXPECT_FALSE(first[i].cached);
    EXPECT_TRUE(second[i].cached);
    EXPECT_EQ(first[i].artifact, second[i].artifact);
    EXPECT_EQ(first[i].meta.blob, second[i].meta.blob);
  }
}

// A cached artifact is used only when its language matches. The same content first stored as Rust
// is parsed again as text, and only the second text run hits the cache.
TEST_F(ExtractDocs, CachedArtifactOfAnotherLanguageIsAMiss) {
  const std::string content = "fn helper() {}\nfn main() { helper(); }\n";
  auto as_rust = extract_docs({{"a.rs", content}}, *cache_);
  ASSERT_EQ(as_rust.size(), 1u);
  EXPECT_EQ(as_rust[0].artifact.lang, Lang::kRust);

  auto as_text = extract_docs({{"notes.txt", content}}, *cache_);
  ASSERT_EQ(as_text.size(), 1u);
  EXPECT_FALSE(as_text[0].cached);
  EXPECT_EQ(as_text[0].meta.lang, Lang::kText);
  EXPECT_EQ(as_text[0].artifact.lang, Lang::kText);
  EXPECT_TRUE(as_text[0].artifact.symbols.empty());
  EXPECT_TRUE(as_text[0].artifact.calls.empty());

  auto again = extract_docs({{"notes.txt", content}}, *cache_);
  EXPECT_TRUE(again[0].cached);
  EXPECT_EQ(again[0].artifact.lang, Lang::kText);
}

TEST_F(ExtractDocs, LogsSkipsAndFailedStores) {
  // A plain file takes the place of the store's v2 folder, so storing into the cache fails.
  // extract_docs must still give ok.go, uncached, and only log the failure.
  std::filesystem::remove_all(dir_ / "cas/v2");
  write_file(dir_ / "cas/v2", "a file where the store's folder should be");
  // Debug level for korvane_ingest lets the skip messages reach stderr; the filter is set back to
  // warn once the capture ends.
  korvane::log::set_filter("korvane_ingest=debug");
  ::testing::internal::CaptureStderr();
  // img.png is skipped for its language, and a.go for the NUL among its eight bytes, which are
  // built with an explicit length so that the NUL is kept.
  auto out = extract_docs(
      {{"img.png", "\x89PNG"}, {"a.go", std::string("pa\0ckage", 8)}, {"ok.go", "package ok\n"}},
      *cache_);
  std::string err = ::testing::internal::GetCapturedStderr();
  korvane::log::set_filter("warn");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].meta.path, "ok.go");
  EXPECT_FALSE(out[0].cached);
  EXPECT_NE(err.find("skip: unknown language path=img.png"), std::string::npos) << err;
  EXPECT_NE(err.find("skip: binary path=a.go"), std::string::npos) << err;
  EXPECT_NE(err.find("CAS put failed path=ok.go error="), std::string::npos) << err;
}

}  // namespace
}  // namespace korvane::ingest
