#include "ingest/content_delta.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/file_util.h"
#include "ingest/extract.h"
#include "ingest/lock_file.h"
#include "ingest/lock_testing.h"
#include "ingest/test_support.h"

namespace korvane::ingest {
namespace {

using testing::live_copies;
using testing::shard_count;
using testing::TempDir;
using testing::visible_contents;
using testing::write_file;

TEST(NormalizeCrlfTest, Table) {
  struct Case {
    std::string_view name;
    std::string in, want;
  } cases[] = {
      {"CR LF", "a\r\nb", "a\nb"},        {"lone CR", "a\rb", "a\rb"},
      {"final CR", "a\r", "a\r"},         {"CR CR LF", "a\r\r\nb", "a\r\nb"},
      {"only CR LF", "\r\n\r\n", "\n\n"}, {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(normalize_crlf(c.in), c.want);
  }
  // Input without CR is handed back itself, not copied.
  std::string storage;
  std::string_view plain = "no carriage return here";
  EXPECT_EQ(normalize_crlf(plain, storage).data(), plain.data());
  EXPECT_TRUE(storage.empty());
  EXPECT_EQ(WtFile::from_bytes("x.md", "a\r\nb").blob, BlobId::from_content("a\nb"));
  EXPECT_EQ(WtFile::from_bytes("x.md", "a\r\nb").content, "a\r\nb");
}

class ContentDeltaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = cas::Cas::open(data_ / "cas");
    ASSERT_TRUE(c.ok());
    cas_.emplace(std::move(c).value());
    state_.name = "r";
    state_.path = root_.path();
    state_.indexed_at = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(save_state(data_.path(), state_).ok());
    ASSERT_TRUE(create_private_dir(data_ / "shards").ok());
  }
  void TearDown() override { set_repo_lock_wait_for_testing(std::nullopt); }

  // Writes a shard of repository "r" holding `files` as they are, with no tombstones: what the
  // index holds after a run that wrote its shard and then failed.
  void write_docs(std::vector<SourceFile> files) {
    auto docs = extract_docs(std::move(files), *cas_);
    ASSERT_TRUE(write_shard(data_ / "shards", "r", std::move(docs)).ok());
  }

  Result<IndexReport> delta(std::vector<WtFile> files) {
    RepoState next = state_;
    next.indexed_at = "2026-02-02T00:00:00Z";
    return delta_by_content(state_, next, data_.path(), *cas_, std::move(files), "worktree");
  }

  TempDir data_, root_;
  std::optional<cas::Cas> cas_;
  RepoState state_;
};

TEST_F(ContentDeltaTest, IdenticalFilesWriteNothingButSaveTheState) {
  write_docs({{"a.rs", "fn a() {}\n"}, {"b.md", "# b\n"}});
  auto r = delta({WtFile::from_bytes("a.rs", "fn a() {}\n"), WtFile::from_bytes("b.md", "# b\n")});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->added, 0u);
  EXPECT_EQ(r->deleted, 0u);
  EXPECT_EQ(r->unchanged, 2u);
  EXPECT_TRUE(r->paths.empty());
  EXPECT_EQ(r->commit, "worktree");
  EXPECT_EQ(shard_count(data_.path()), 1u);
  EXPECT_EQ(load_state(data_.path(), "r")->indexed_at, "2026-02-02T00:00:00Z");
}

TEST_F(ContentDeltaTest, EditedAddedAndVanishedFiles) {
  write_docs({{"a.rs", "fn a() {}\n"}, {"b.md", "# b\n"}, {"gone.py", "x = 1\n"}});
  auto r = delta({WtFile::from_bytes("a.rs", "fn a2() {}\n"), WtFile::from_bytes("b.md", "# b\n"),
                  WtFile::from_bytes("new.go", "package x\n")});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->added, 2u);
  EXPECT_EQ(r->deleted, 2u);
  EXPECT_EQ(r->unchanged, 1u);
  EXPECT_EQ(r->cas_hits + r->cas_misses, r->added);
  EXPECT_EQ(r->paths, (std::vector<std::string>{"a.rs", "gone.py", "new.go"}));
  EXPECT_EQ(visible_contents(data_.path(), "r"),
            (std::map<std::string, std::string>{
                {"a.rs", "fn a2() {}\n"}, {"b.md", "# b\n"}, {"new.go", "package x\n"}}));
  for (const auto& [path, n] : live_copies(data_.path(), "r")) EXPECT_EQ(n, 1) << path;
}

TEST_F(ContentDeltaTest, LineEndsCompareByTheirLfForm) {
  // A CR LF file whose document holds LF is unchanged ...
  write_docs({{"lf.md", "a\nb\n"}, {"crlf.md", "a\r\nb\r\n"}});
  auto r =
      delta({WtFile::from_bytes("lf.md", "a\r\nb\r\n"), WtFile::from_bytes("crlf.md", "a\nb\n")});
  ASSERT_TRUE(r.ok());
  // ... while an LF file whose document holds CR LF (as a HEAD blob stores it) is re-extracted
  // with LF line ends.
  EXPECT_EQ(r->paths, std::vector<std::string>{"crlf.md"});
  EXPECT_EQ(r->added, 1u);
  EXPECT_EQ(visible_contents(data_.path(), "r").at("crlf.md"), "a\nb\n");
  // A changed CR LF file is indexed in its LF form.
  r = delta({WtFile::from_bytes("lf.md", "c\r\nd\r\n"), WtFile::from_bytes("crlf.md", "a\nb\n")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(visible_contents(data_.path(), "r").at("lf.md"), "c\nd\n");
}

TEST_F(ContentDeltaTest, FilesWithoutContentAreDecidedByTheirCachedId) {
  write_docs({{"a.rs", "fn a() {}\n"}, {"b.rs", "fn b() {}\n"}});
  write_file(root_ / "b.rs", "fn b2() {}\n");
  // a.rs: cached id equals the document's, nothing is read. b.rs: the id differs, so the file
  // is read from the root. c.rs: not there to read, so its path is kept without a document.
  auto r = delta({WtFile{"a.rs", std::nullopt, BlobId::from_content("fn a() {}\n"), std::nullopt},
                  WtFile{"b.rs", std::nullopt, BlobId::from_content("stale"), std::nullopt},
                  WtFile{"c.rs", std::nullopt, BlobId::from_content("c"), std::nullopt}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->paths, std::vector<std::string>{"b.rs"});
  EXPECT_EQ(
      visible_contents(data_.path(), "r"),
      (std::map<std::string, std::string>{{"a.rs", "fn a() {}\n"}, {"b.rs", "fn b2() {}\n"}}));
}

TEST_F(ContentDeltaTest, EntriesOfNoLanguageStayWhileTheirFileExists) {
  std::string entry = "korvane name-only entry: x\n";
  write_docs({{"report.docx", entry}, {"old.docx", entry}});
  write_file(root_ / "report.docx", "binary");
  auto r = delta({});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->paths, std::vector<std::string>{"old.docx"});
  EXPECT_EQ(visible_contents(data_.path(), "r").count("report.docx"), 1u);
  EXPECT_EQ(visible_contents(data_.path(), "r").count("old.docx"), 0u);
}

TEST_F(ContentDeltaTest, SecretLookingDocumentsAreTombstonedEvenWhenListed) {
  // Such a document can only come from an index written under older rules.
  write_docs({{"a.rs", "fn a() {}\n"}});
  auto set = index::ShardSet::open_dir(data_ / "shards");
  ASSERT_TRUE(set.ok());
  {
    // Forge a secret-named document through the writer directly.
    std::vector<PreparedDoc> docs = extract_docs({{"keys.md", "secret\n"}}, *cas_);
    ASSERT_EQ(docs.size(), 1u);
    docs[0].meta.path = ".env";
    ASSERT_TRUE(write_shard(data_ / "shards", "r", std::move(docs)).ok());
  }
  auto r =
      delta({WtFile::from_bytes("a.rs", "fn a() {}\n"), WtFile::from_bytes(".env", "secret\n")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->deleted, 1u);
  EXPECT_EQ(visible_contents(data_.path(), "r").count(".env"), 0u);
}

TEST_F(ContentDeltaTest, OlderOrphanCopiesAreTombstonedWithTheVisibleOne) {
  // An earlier run wrote a newer a.rs and failed before tombstoning the old one: two live copies.
  write_docs({{"a.rs", "fn old() {}\n"}, {"b.rs", "fn b() {}\n"}});
  write_docs({{"a.rs", "fn newer() {}\n"}});
  ASSERT_EQ(live_copies(data_.path(), "r").at("a.rs"), 2);
  // a.rs is deleted: neither copy may stay, or the stale one would surface.
  auto r = delta({WtFile::from_bytes("b.rs", "fn b() {}\n")});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->deleted, 1u);  // the visible copy; the orphan is not counted
  EXPECT_EQ(visible_contents(data_.path(), "r"),
            (std::map<std::string, std::string>{{"b.rs", "fn b() {}\n"}}));
  EXPECT_EQ(live_copies(data_.path(), "r").count("a.rs"), 0u);
}

TEST_F(ContentDeltaTest, OtherRepositoriesAreLeftAlone) {
  write_docs({{"a.rs", "fn a() {}\n"}});
  auto docs = extract_docs({{"a.rs", "fn other() {}\n"}}, *cas_);
  ASSERT_TRUE(write_shard(data_ / "shards", "other", std::move(docs)).ok());
  auto r = delta({});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->deleted, 1u);
  EXPECT_EQ(visible_contents(data_.path(), "other").size(), 1u);
}

TEST_F(ContentDeltaTest, TombstonesFollowDocumentsIntoAShardMergedMeanwhile) {
  write_docs({{"a.rs", "fn old() {}\n"}, {"b.rs", "fn b() {}\n"}});
  write_docs({{"c.rs", "fn c() {}\n"}});
  auto stale = index::ShardSet::open_dir(data_ / "shards");
  ASSERT_TRUE(stale.ok());
  auto visible = repo_visible(*stale, "r");
  // This run writes its shard; then a compaction folds the two older shards into one.
  auto written =
      write_shard(data_ / "shards", "r", extract_docs({{"a.rs", "fn new() {}\n"}}, *cas_));
  ASSERT_TRUE(written.ok() && written->has_value());
  {
    auto other = index::ShardSet::open_dir(data_ / "shards");
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(other->size(), 3u);
    ASSERT_TRUE(other->merge(data_ / "shards", 2).ok());
  }
  auto is_a = [](std::string_view p) { return p == "a.rs"; };
  auto n = tombstone_replaced(data_ / "shards", *stale, "r", visible, is_a, *written);
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(visible_contents(data_.path(), "r"),
            (std::map<std::string, std::string>{
                {"a.rs", "fn new() {}\n"}, {"b.rs", "fn b() {}\n"}, {"c.rs", "fn c() {}\n"}}));
  for (const auto& [path, copies] : live_copies(data_.path(), "r")) EXPECT_EQ(copies, 1) << path;
}

TEST_F(ContentDeltaTest, TombstoneMatchingNothing) {
  write_docs({{"a.rs", "fn a() {}\n"}});
  auto set = index::ShardSet::open_dir(data_ / "shards");
  ASSERT_TRUE(set.ok());
  auto visible = repo_visible(*set, "r");
  auto n = tombstone_replaced(
      data_ / "shards", *set, "r", visible, [](std::string_view) { return false; }, std::nullopt);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(visible_contents(data_.path(), "r").size(), 1u);
}

TEST_F(ContentDeltaTest, BusyLockSkipsTheRunAndSaysSo) {
  write_docs({{"a.rs", "fn a() {}\n"}});
  auto held =
      testing::held_lock(RepoLock::acquire(data_.path(), "r", std::chrono::milliseconds(0)));
  ASSERT_TRUE(held.has_value());
  set_repo_lock_wait_for_testing(std::chrono::milliseconds(100));
  auto before = load_state(data_.path(), "r");
  auto r = delta({WtFile::from_bytes("a.rs", "changed\n")});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_repo_busy(r.error()));
  EXPECT_EQ(r.error().message(), "another process is re-indexing repo 'r'; skipped");
  EXPECT_EQ(*load_state(data_.path(), "r"), *before);
  EXPECT_EQ(visible_contents(data_.path(), "r").at("a.rs"), "fn a() {}\n");
}

// A set opened earlier stands for the folder until anything writes to it: another shard, another
// process's tombstones, a compaction, a merge's leftover.
TEST_F(ContentDeltaTest, AnEarlierSetIsCurrentUntilTheFolderChanges) {
  write_docs({{"a.rs", "fn a() {}\n"}, {"b.rs", "fn b() {}\n"}});
  write_docs({{"c.rs", "fn c() {}\n"}});
  const std::string dir = data_ / "shards";
  struct Case {
    std::string_view name;
    std::function<void()> change;
  } cases[] = {
      {"nothing", [] {}},
      {"a new shard",
       [&] {
         write_docs({{"d.rs", "fn d() {}\n"}});
       }},
      {"tombstones written by another set",
       [&] {
         auto other = index::ShardSet::open_dir(dir);
         ASSERT_TRUE(other.ok());
         auto visible = repo_visible(*other, "r");
         ASSERT_TRUE(tombstone_replaced(
                         dir, *other, "r", visible, [](std::string_view p) { return p == "a.rs"; },
                         std::nullopt)
                         .ok());
       }},
      {"a compaction",
       [&] {
         auto other = index::ShardSet::open_dir(dir);
         ASSERT_TRUE(other.ok());
         ASSERT_TRUE(other->merge(dir, 1).ok());
       }},
      {"a merge's leftover", [&] { write_file(data_ / "shards/old.stale", "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = index::ShardSet::open_dir(dir);
    ASSERT_TRUE(set.ok());
    ASSERT_TRUE(set_still_current(*set, dir));
    c.change();
    EXPECT_EQ(set_still_current(*set, dir), c.name == "nothing");
    ASSERT_TRUE(index::ShardSet::open_dir(dir).ok());  // sweeps the leftover
  }

  // A set handed to the delta after such a change is not used: the delta sees the new shard.
  auto set = index::ShardSet::open_dir(dir);
  ASSERT_TRUE(set.ok());
  write_docs({{"a.rs", "fn a2() {}\n"}});
  RepoState next = state_;
  auto r = delta_by_content_locked(state_, next, data_.path(), *cas_,
                                   {WtFile::from_bytes("a.rs", "fn a2() {}\n")}, "worktree",
                                   std::chrono::steady_clock::now(), &*set);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->added, 0u);
  EXPECT_EQ(visible_contents(data_.path(), "r").at("a.rs"), "fn a2() {}\n");
}

}  // namespace
}  // namespace korvane::ingest
