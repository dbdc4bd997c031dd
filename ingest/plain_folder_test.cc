/*
 * Exercises the plain-folder indexer end to end. Each test writes files under a temporary root,
 * registers it under the name "notes" with index_dir_skipping, and may then re-index it with
 * reindex_dir, reloading the saved state before every re-index. Results are judged by the report's
 * counts and paths, the reloaded state, and the documents visible in the data directory. The
 * fixture opens the content store in SetUp, and TearDown clears any lock wait a test set.
 */
#include "ingest/plain_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "ingest/lock_testing.h"
#include <sys/stat.h>

#include <cstdio>
#include <functional>

#include "core/file_util.h"
#include "ingest/child_process.h"
#include "ingest/name_only.h"
#include "ingest/test_support.h"

namespace korvane::ingest {
namespace {

using testing::live_copies;
using testing::shard_count;
using testing::TempDir;
using testing::visible_contents;
using testing::write_file;

// Sets a file's modification time (seconds, nanoseconds).
void set_mtime(const std::string& path, int64_t sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  // Both entries (access, then modification) get the same time; a failed ASSERT here returns only
  // from this helper, not from the calling test.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class PlainFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = cas::Cas::open(data_ / "cas");
    ASSERT_TRUE(c.ok());
    cas_.emplace(std::move(c).value());
  }
  // Clears the 50 ms wait set by the busy-lock test so that wait does not carry into other tests.
  void TearDown() override { set_repo_lock_wait_for_testing(std::nullopt); }

  Result<IndexReport> first(std::vector<std::string> skip = {}, bool pdf = false) {
    return index_dir_skipping(root_.path(), "notes", data_.path(), *cas_, std::move(skip), pdf);
  }
  // The state is loaded afresh each time, so a re-index starts from what the previous run saved.
  Result<IndexReport> again(WorktreeCache* cache) {
    auto state = load_state(data_.path(), "notes");
    EXPECT_TRUE(state.ok());
    return reindex_dir(*state, data_.path(), *cas_, cache);
  }
  void expect_no_duplicates() {
    // A re-index that wrote a new copy of a path without tombstoning the old one shows here as a
    // count above 1.
    for (const auto& [path, n] : live_copies(data_.path(), "notes")) EXPECT_EQ(n, 1) << path;
  }

  TempDir data_, root_;
  std::optional<cas::Cas> cas_;
};

TEST_F(PlainFolderTest, FirstIndexTakesEveryKindOfFile) {
  write_file(root_ / "a.md", "# a\n");
  write_file(root_ / "src/lib.rs", "fn lib() {}\n");
  write_file(root_ / "q3/report.docx", std::string(100, 'x'));
  write_file(root_ / "data.bin", "bin");
  write_file(root_ / ".env", "KEY=1");
  write_file(root_ / "node_modules/x.js", "x");
  write_file(root_ / "old/stale.md", "stale");
  auto r = first({"Old/"});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->repo, "notes");
  EXPECT_EQ(r->commit, "");
  // data.bin, .env, node_modules/x.js and old/stale.md are left out of the listing, while the docx
  // is kept.
  EXPECT_EQ(r->paths, (std::vector<std::string>{"a.md", "q3/report.docx", "src/lib.rs"}));
  EXPECT_EQ(r->added, 3u);
  // Each of the three added documents meets the content store exactly once, as either a hit or a
  // miss.
  EXPECT_EQ(r->cas_hits + r->cas_misses, 3u);
  EXPECT_EQ(visible_contents(data_.path(), "notes").at("q3/report.docx"),
            name_only_entry("q3/report.docx", 100, kNoteNotText));

  auto state = load_state(data_.path(), "notes");
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->plain);
  EXPECT_FALSE(state->worktree);
  EXPECT_FALSE(state->last_commit.has_value());
  EXPECT_EQ(state->path, root_.path());
  EXPECT_EQ(state->skip, std::vector<std::string>{"Old/"});  // as given, not normalised
  EXPECT_FALSE(state->pdf_text);
}

TEST_F(PlainFolderTest, FirstIndexErrors) {
  write_file(root_ / "a.md", "a");
  ASSERT_TRUE(first().ok());
  // The same name a second time is refused before anything is written.
  auto again = first();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "repo 'notes' is already registered; use korvane reindex --repo notes");

  TempDir data2;
  // A fresh data directory lets the stat checks below prove the refused call created nothing.
  auto file = index_dir_skipping(root_ / "a.md", "x", data2.path(), *cas_, {}, false);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), root_ / "a.md" + " is not a directory");
  // Nothing was created for the refused calls.
  struct stat st;
  EXPECT_NE(::stat((data2 / "repos").c_str(), &st), 0);
  EXPECT_NE(::stat((data2 / "shards").c_str(), &st), 0);
}

// Writes `file` at the end of a chain of folders below `root`, made one at a time through folder
// handles: a path past the system's limit cannot be made by name.
void write_deep(const std::string& root, const std::vector<std::string>& folders,
                const std::string& file, std::string_view contents) {
  // Each level is opened relative to the previous handle, so no call is ever given the full,
  // over-long path.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const std::string& f : folders) {
    ::mkdirat(fd, f.c_str(), 0700);
    int next = ::openat(fd, f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << f;
    fd = next;
  }
  int out = ::openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::close(fd);
  ASSERT_GE(out, 0);
  ASSERT_EQ(::write(out, contents.data(), contents.size()), ssize_t(contents.size()));
  ::close(out);
}

// A file or folder whose path is longer than the system opens is left out with a short note; the
// rest of the folder is indexed, on the first index and on every re-index.
TEST_F(PlainFolderTest, OverLongPathsAreLeftOutWithANote) {
  write_file(root_ / "a.md", "# a\n");
  write_file(root_ / "src/lib.rs", "fn lib() {}\n");
  // 19 folders of 210 bytes: the chain's path stays below 4096 bytes, a file of 249 bytes in it
  // and a 20th folder go past.
  std::vector<std::string> chain(19, std::string(210, 'd'));
  std::string chain_rel;
  for (const std::string& f : chain) chain_rel += f + "/";
  // chain_rel is 19 × 211 = 4009 bytes, so this holds only while the temporary root is under 76
  // bytes; the 10 bytes make room for near.rs (7 bytes).
  ASSERT_LT(root_.path().size() + 1 + chain_rel.size() + 10, 4096u);
  ASSERT_GE(root_.path().size() + 1 + chain_rel.size() + 200, 4096u);
  write_deep(root_.path(), chain, "near.rs", "fn near() {}\n");
  // The name is 246 + 3 = 249 bytes, which carries the file's path past 4096 although near.rs
  // beside it fits.
  write_deep(root_.path(), chain, std::string(246, 'f') + ".rs", "fn far() {}\n");
  std::vector<std::string> longer = chain;
  longer.push_back(std::string(200, 'e'));
  // Here the 20th folder's own path is already too long, so the note is for the folder and
  // below.rs is never reached.
  write_deep(root_.path(), longer, "below.rs", "fn below() {}\n");

  // Sorted, because visible_contents yields a map and its keys come in order.
  const std::vector<std::string> want = {"a.md", chain_rel + "near.rs", "src/lib.rs"};
  struct Case {
    std::string_view name;
    std::function<Result<IndexReport>()> run;
  };
  WorktreeCache cache;
  // Both cases share one cache, and the re-index runs after the first index has registered the
  // folder.
  const Case cases[] = {{"first index", [&] { return first(); }},
                        {"re-index", [&] { return again(&cache); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    Result<IndexReport> r = c.run();
    std::string err = ::testing::internal::GetCapturedStderr();
    // Truncated, since the error may carry paths thousands of bytes long.
    ASSERT_TRUE(r.ok()) << r.error().to_string().substr(0, 300);
    std::vector<std::string> visible;
    for (const auto& [path, content] : visible_contents(data_.path(), "notes"))
      visible.push_back(path);
    EXPECT_EQ(visible, want);
    // One note for the file and one for the folder, each a line of its own, short.
    size_t notes = 0;
    for (size_t at = err.find("skip: path too long"); at != std::string::npos;
         at = err.find("skip: path too long", at + 1)) {
      ++notes;
      size_t start = err.rfind('\n', at);
      // If a note were not followed by a newline, end would be npos and the length check below
      // would fail, so each note must end its line.
      size_t end = err.find('\n', at);
      start = start == std::string::npos ? 0 : start + 1;
      EXPECT_LT(end - start, 400u) << err.substr(start, 400);
    }
    // One note for the 249-byte file and one for the 20th folder.
    EXPECT_EQ(notes, 2u) << err.substr(0, 2000);
  }
}

TEST_F(PlainFolderTest, FolderWithNothingIndexableIsRegisteredWithoutAShard) {
  write_file(root_ / "a.bin", "1");
  auto r = first();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->added, 0u);
  // No shard is written, yet the state is still saved, so the folder counts as registered.
  EXPECT_EQ(shard_count(data_.path()), 0u);
  EXPECT_TRUE(load_state(data_.path(), "notes").ok());
}

TEST_F(PlainFolderTest, ReindexFollowsEditsAddsRemovalsAndRenames) {
  write_file(root_ / "a.md", "# a\n");
  write_file(root_ / "b.md", "# b\n");
  write_file(root_ / "c.docx", "c");
  ASSERT_TRUE(first().ok());
  WorktreeCache cache;
  auto r = again(&cache);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->added, 0u);
  EXPECT_EQ(r->deleted, 0u);
  // All three are unchanged, the docx's name-only entry included.
  EXPECT_EQ(r->unchanged, 3u);
  EXPECT_EQ(cache.size(), 3u);

  write_file(root_ / "a.md", "# a, edited\n");
  ::mkdir((root_ / "sub").c_str(), 0700);
  // A rename is seen only as b.md removed and sub/b2.md added.
  ASSERT_EQ(std::rename((root_ / "b.md").c_str(), (root_ / "sub/b2.md").c_str()), 0);
  std::remove((root_ / "c.docx").c_str());
  write_file(root_ / "d.txt", "new\n");
  r = again(&cache);
  ASSERT_TRUE(r.ok());
  // Added are a.md, d.txt and sub/b2.md; deleted are the old a.md, b.md and c.docx. paths holds
  // the union of both sets.
  EXPECT_EQ(r->added, 3u);
  EXPECT_EQ(r->deleted, 3u);
  EXPECT_EQ(r->paths, (std::vector<std::string>{"a.md", "b.md", "c.docx", "d.txt", "sub/b2.md"}));
  EXPECT_EQ(visible_contents(data_.path(), "notes"),
            (std::map<std::string, std::string>{
                {"a.md", "# a, edited\n"}, {"d.txt", "new\n"}, {"sub/b2.md", "# b\n"}}));
  EXPECT_EQ(cache.size(), 3u);
  // The cache keeps only this run's files, so the removed docx drops out of it.
  EXPECT_EQ(cache.count("c.docx"), 0u);
  expect_no_duplicates();
  auto state = load_state(data_.path(), "notes");
  EXPECT_TRUE(state->plain);
  EXPECT_EQ(state->last_commit, std::nullopt);
}

TEST_F(PlainFolderTest, CacheSparesReadsOfFilesWhoseTimeAndSizeMatch) {
  write_file(root_ / "a.md", "aaaa\n");
  // The 5 nanoseconds check that the cache keeps sub-second precision.
  set_mtime(root_ / "a.md", 1700000000, 5);
  ASSERT_TRUE(first().ok());
  WorktreeCache cache;
  ASSERT_TRUE(again(&cache).ok());
  ASSERT_EQ(cache.at("a.md").mtime, (FileTime{1700000000, 5}));

  // Same size and time, other bytes: with the cache the file is not read, so nothing changes.
  write_file(root_ / "a.md", "bbbb\n");
  set_mtime(root_ / "a.md", 1700000000, 5);
  auto r = again(&cache);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->added, 0u);
  EXPECT_EQ(visible_contents(data_.path(), "notes").at("a.md"), "aaaa\n");
  // Without the cache it is read and seen.
  r = again(nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->added, 1u);
  EXPECT_EQ(visible_contents(data_.path(), "notes").at("a.md"), "bbbb\n");

  // A touched file with the same content is read, hashed and found unchanged.
  ASSERT_TRUE(again(&cache).ok());
  set_mtime(root_ / "a.md", 1700000100, 0);
  r = again(&cache);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->added, 0u);
  EXPECT_EQ(r->unchanged, 1u);
  EXPECT_EQ(cache.at("a.md").mtime, (FileTime{1700000100, 0}));
}

TEST_F(PlainFolderTest, CrLfFilesGetTheIdOfTheirLfFormAndKeepTheirBytes) {
  write_file(root_ / "w.md", "one\r\ntwo\r\n");
  ASSERT_TRUE(first().ok());
  // The first index takes the bytes as they are.
  EXPECT_EQ(visible_contents(data_.path(), "notes").at("w.md"), "one\r\ntwo\r\n");
  auto state = load_state(data_.path(), "notes");
  WorktreeCache cache;
  auto files = read_plain_tree_cached(*state, data_.path(), &cache);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].content, "one\r\ntwo\r\n");
  // The id is computed from the LF form, while the content keeps its CR bytes.
  EXPECT_EQ((*files)[0].blob, BlobId::from_content("one\ntwo\n"));
  EXPECT_EQ(cache.at("w.md").blob, BlobId::from_content("one\ntwo\n"));
  auto r = again(&cache);
  ASSERT_TRUE(r.ok());
  // The re-index compares by the LF-form id, so the CRLF bytes kept by the first index count as
  // unchanged.
  EXPECT_EQ(r->unchanged, 1u);
  EXPECT_EQ(r->added, 0u);
  // An edit is indexed in its LF form.
  write_file(root_ / "w.md", "one\r\nthree\r\n");
  r = again(&cache);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->added, 1u);
  // Unlike the first index, a re-index stores the edited file in its LF form.
  EXPECT_EQ(visible_contents(data_.path(), "notes").at("w.md"), "one\nthree\n");
}

TEST_F(PlainFolderTest, PdfTextLayerWhenAsked) {
  if (!find_program("pdftotext")) GTEST_SKIP() << "pdftotext is not installed";
  std::string stream = "BT /F1 12 Tf 72 720 Td (Minutes of the planning meeting) Tj ET\n";
  // /Length is taken from the stream's real size, so the stream object is well formed.
  std::string pdf =
      "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
      "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
      "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >> endobj\n"
      "4 0 obj << /Length " +
      std::to_string(stream.size()) + " >>\nstream\n" + stream +
      "endstream endobj\n"
      "5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj\n"
      "trailer << /Root 1 0 R >>\n%%EOF\n";
  write_file(root_ / "minutes.pdf", pdf);
  // These 21 bytes give the size expected in its name-only entry below.
  write_file(root_ / "broken.pdf", "%PDF-1.4 nothing else");
  auto r = first({}, /*pdf=*/true);
  ASSERT_TRUE(r.ok());
  auto docs = visible_contents(data_.path(), "notes");
  ASSERT_EQ(docs.count("minutes.pdf"), 1u);
  // An rfind at position 0 tests for a prefix.
  EXPECT_EQ(docs["minutes.pdf"].rfind("korvane pdf text: extracted from minutes.pdf", 0), 0u);
  EXPECT_NE(docs["minutes.pdf"].find("Minutes of the planning meeting"), std::string::npos);
  EXPECT_EQ(docs.at("broken.pdf"), name_only_entry("broken.pdf", 21, kNoteNoTextLayer));
  // A re-index finds both entries unchanged.
  auto again_r = again(nullptr);
  ASSERT_TRUE(again_r.ok());
  EXPECT_EQ(again_r->added, 0u);
  // Without a cache both files are read again, yet both the text entry and the name-only entry
  // match.
  EXPECT_EQ(again_r->unchanged, 2u);
}

TEST_F(PlainFolderTest, ReindexUnderABusyLockIsSkipped) {
  write_file(root_ / "a.md", "a\n");
  ASSERT_TRUE(first().ok());
  write_file(root_ / "a.md", "b\n");
  // The lock is taken with no wait and stays held for the rest of the test.
  auto held = testing::held_lock(RepoLock::acquire(data_.path(), "notes", std::chrono::milliseconds(0)));
  ASSERT_TRUE(held.has_value());
  // The short wait makes the re-index give up quickly instead of blocking.
  set_repo_lock_wait_for_testing(std::chrono::milliseconds(50));
  WorktreeCache cache;
  auto r = again(&cache);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_repo_busy(r.error()));
  // The edit is not visible, so the refused re-index wrote nothing.
  EXPECT_EQ(visible_contents(data_.path(), "notes").at("a.md"), "a\n");
}

}  // namespace
}  // namespace korvane::ingest
