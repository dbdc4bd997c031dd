#include "app/hooks/freshen_memo.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "ingest/lock_testing.h"
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/hooks/judge.h"
#include "app/hooks/lookup.h"
#include "core/file_util.h"
#include "ingest/lock_file.h"
#include "ingest/reindex.h"
#include "ingest/test_support.h"

namespace korvane::hooks {
namespace {

using ingest::testing::write_file;

TEST(FreshenMemo, BytesRoundTripAndDamageIsRefused) {
  FreshenMemo memo;
  memo.root = "/w/proj";
  memo.files["src/a.rs"] = {{ingest::FileTime{1700000000, 5}, {1700000001, 7}, 42, 99},
                            BlobId::from_content("a")};
  memo.files["b.py"] = {{std::nullopt, {3, 0}, 0, 1}, BlobId::from_content("")};
  const std::string bytes = encode_memo(memo);
  EXPECT_EQ(decode_memo(bytes), memo);
  EXPECT_EQ(decode_memo(encode_memo(FreshenMemo{})), FreshenMemo{});

  // A memo of one record whose change time has more than 10^9 nanoseconds (its u32 comes before
  // the size and the inode).
  std::string bad_ns = encode_memo(FreshenMemo{"/r", {{"x", {{std::nullopt, {1, 0}, 0, 0}, {}}}}});
  const size_t ns_at = bad_ns.size() - 8 - 8 - 4;
  bad_ns[ns_at + 3] = char(0xff);
  struct Case {
    std::string_view name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut in the header", bytes.substr(0, 10)},
      {"cut in a record", bytes.substr(0, bytes.size() - 1)},
      {"trailing byte", bytes + "x"},
      {"other magic", "korvane hook memo 2\n" + bytes.substr(20)},
      {"records cut away", bytes.substr(0, bytes.size() - 60)},
      {"nanoseconds out of range", bad_ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_memo(c.bytes), std::nullopt);
  }
}

// Waits until the file clock has moved past the change time of every file written so far, as it
// has when an agent's edit and the next hook are apart by more than a clock tick.
void let_the_clock_tick() {
  const ingest::FileTime start = ingest::file_clock_now();
  for (int i = 0; i < 400 && !(start < ingest::file_clock_now()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

class FreshenWithMemo : public ingest::testing::IndexedRepoTest {
 protected:
  void SetUp() override {
    files_ = {{"a.rs", "fn a() {}\n"}, {"b.py", "def b():\n    pass\n"}, {"c.md", "# c\n"}};
    index_first(files_);
  }

  // Freshens "r" as the hooks do and checks that the index holds the working tree.
  void freshen_and_check(index::ShardSet* reuse = nullptr) {
    let_the_clock_tick();
    freshen_with_memo(data_.path(), "r", reuse);
    expect_docs(files_);
  }

  std::optional<FreshenMemo> memo() {
    Result<std::string> bytes = read_file(memo_path(data_.path(), "r"));
    if (!bytes.ok()) return std::nullopt;
    return decode_memo(*bytes);
  }

  void edit(const std::string& path, const std::string& text) {
    files_[path] = text;
    write_file(repo_ / path, text);
  }

  std::map<std::string, std::string> files_;
};

TEST_F(FreshenWithMemo, RecordsStandOnlyForUnwrittenFiles) {
  freshen_and_check();
  std::optional<FreshenMemo> m = memo();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->root, repo_.path());
  ASSERT_EQ(m->files.size(), 3u);
  EXPECT_EQ(m->files.at("b.py").blob, BlobId::from_content(files_.at("b.py")));
  freshen_and_check();
  EXPECT_EQ(memo(), m);  // nothing read, nothing to write back

  // The same size and modification time with other bytes: the change time gives it away.
  struct stat st;
  ASSERT_EQ(::stat((repo_ / "b.py").c_str(), &st), 0);
  edit("b.py", "def c():\n    pass\n");
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (repo_ / "b.py").c_str(), times, 0), 0);
  freshen_and_check();
  EXPECT_EQ(memo()->files.at("b.py").blob, BlobId::from_content(files_.at("b.py")));

  // A new file, a removed one.
  edit("d.rs", "fn d() {}\n");
  files_.erase("c.md");
  std::remove((repo_ / "c.md").c_str());
  freshen_and_check();
  EXPECT_EQ(memo()->files.count("c.md"), 0u);
  EXPECT_EQ(memo()->files.count("d.rs"), 1u);
}

// The memo speaks of files, never of the index: whatever the index comes to hold meanwhile, the
// next freshen leaves it holding the working tree.
TEST_F(FreshenWithMemo, TheIndexChangingUnderneathIsSeen) {
  edit("a.rs", "fn a_edited() {}\n");
  freshen_and_check();

  // A re-index from HEAD puts the committed text back after the hook opened its set; the files,
  // and so the memo, are unchanged.
  Result<index::ShardSet> opened = open_index(data_.path());
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(ingest::reindex_repo("r", data_.path(), *cas_).ok());
  EXPECT_EQ(ingest::testing::visible_contents(data_.path(), "r").at("a.rs"), "fn a() {}\n");
  freshen_and_check(&*opened);

  // Shards folded by a compaction after the hook opened its set.
  opened = open_index(data_.path());
  ASSERT_TRUE(opened.ok());
  ASSERT_GT(opened->size(), 1u);
  {
    Result<index::ShardSet> other = index::ShardSet::open_dir(data_ / "shards");
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other->merge(data_ / "shards", 1).ok());
  }
  edit("c.md", "# c, edited\n");
  freshen_and_check(&*opened);

  // The hook's set, still current, is worked on in place.
  opened = open_index(data_.path());
  ASSERT_TRUE(opened.ok());
  edit("a.rs", "fn a_again() {}\n");
  freshen_and_check(&*opened);
}

// A grep of files lists the tree while it looks them up in the index: a file the index holds is
// freshened before the denial names the index tools, and a file it does not hold lets the search
// go ahead with nothing written.
TEST_F(FreshenWithMemo, AGrepOfFilesFreshensOnlyWhatItDenies) {
  const std::string state_file = data_ / "repos/r.json";
  edit("a.rs", "fn a_edited() {}\n");
  let_the_clock_tick();
  EXPECT_TRUE(judge(data_.path(), repo_.path(), "grep -n fn a.rs b.py").has_value());
  expect_docs(files_);

  // Not yet in the index: the search goes ahead, and the edit waits for the next freshen.
  write_file(repo_ / "n.rs", "fn n() {}\n");
  edit("b.py", "def b_edited():\n    pass\n");
  const std::string state_before = read_file(state_file).value();
  let_the_clock_tick();
  EXPECT_EQ(judge(data_.path(), repo_.path(), "grep -n fn a.rs n.rs"), std::nullopt);
  EXPECT_EQ(read_file(state_file).value(), state_before);
  EXPECT_FALSE(std::filesystem::exists(data_ / "repos/r.lock"));
  EXPECT_EQ(ingest::testing::visible_contents(data_.path(), "r").count("n.rs"), 0u);
  EXPECT_EQ(ingest::testing::visible_contents(data_.path(), "r").at("b.py"),
            "def b():\n    pass\n");

  files_["n.rs"] = "fn n() {}\n";
  EXPECT_TRUE(judge(data_.path(), repo_.path(), "grep -rn fn .").has_value());
  expect_docs(files_);
}

// A file with CRLF line ends indexed as committed holds its bytes' id in the index, not that of
// its LF form: the memo keeps the former once the delta has found the file unchanged, so that
// the next freshen need not read it again, and the file is seen anew once it or the index changes.
class FreshenCrlfWithMemo : public FreshenWithMemo {
 protected:
  void SetUp() override {
    files_ = {{"a.rs", "fn a() {}\n"}, {"e.rs", std::string(kCommitted)}};
    index_first(files_);
  }
  static constexpr std::string_view kCommitted = "fn e() {}\r\n";
};

TEST_F(FreshenCrlfWithMemo, ACrlfFileIndexedAsCommittedIsRememberedByItsBytes) {
  const BlobId raw = BlobId::from_content(kCommitted);
  freshen_and_check();
  EXPECT_EQ(memo()->files.at("e.rs").blob, raw);
  const std::optional<FreshenMemo> settled = memo();
  freshen_and_check();
  EXPECT_EQ(memo(), settled);

  // Edited, the file is indexed in its LF form, and remembered by that form's id.
  write_file(repo_ / "e.rs", "fn e2() {}\r\n");
  files_["e.rs"] = "fn e2() {}\n";
  freshen_and_check();
  EXPECT_EQ(memo()->files.at("e.rs").blob, BlobId::from_content(files_.at("e.rs")));

  // Back to the committed bytes: read once, found as the index holds them after a re-index from
  // HEAD underneath, and indexed as they stand otherwise.
  write_file(repo_ / "e.rs", std::string(kCommitted));
  files_["e.rs"] = "fn e() {}\n";
  freshen_and_check();
  ASSERT_TRUE(ingest::reindex_repo("r", data_.path(), *cas_).ok());
  files_["e.rs"] = ingest::testing::visible_contents(data_.path(), "r").at("e.rs");
  freshen_and_check();
  freshen_and_check();

  // The index re-made from HEAD while the file holds other bytes: the memo's id no longer
  // matches the index, and the file is read and indexed as it stands.
  write_file(repo_ / "e.rs", "fn e3() {}\r\n");
  files_["e.rs"] = "fn e3() {}\n";
  freshen_and_check();
  ASSERT_TRUE(ingest::reindex_repo("r", data_.path(), *cas_).ok());
  freshen_and_check();
}

TEST_F(FreshenWithMemo, AMemoOfAnotherCheckoutIsIgnored) {
  freshen_and_check();
  // The memo's records as if written for another root, claiming the indexed id of a.rs for its
  // edited file: trusted, it would keep the old text.
  FreshenMemo m = *memo();
  edit("a.rs", "fn z() {}\n");
  std::optional<FileStat> now = stat_regular(repo_ / "a.rs");
  ASSERT_TRUE(now.has_value());
  m.files.at("a.rs").stat = *now;
  m.root = repo_ / "elsewhere";
  ASSERT_TRUE(atomic_write(memo_path(data_.path(), "r"), encode_memo(m)).ok());
  freshen_and_check();
  // A damaged memo counts as none.
  ASSERT_TRUE(atomic_write(memo_path(data_.path(), "r"), "korvane hook memo 1\n\x05").ok());
  edit("a.rs", "fn y() {}\n");
  freshen_and_check();
  EXPECT_EQ(memo()->files.size(), 3u);
}

// The listing taken before the hook knows whether it freshens: given up, it leaves
// nothing behind; finished, it writes what a freshen writes; a lock held elsewhere is waited for
// as by any re-index, and a run that finds it still held writes nothing.
TEST_F(FreshenWithMemo, AListingBegunEarly) {
  const std::string state_file = data_ / "repos/r.json";
  const std::string state_before = read_file(state_file).value();
  edit("a.rs", "fn early() {}\n");
  {
    WorktreeFreshen f(data_.path(), "r");
    f.list_now();
    f.abandon();
  }
  EXPECT_EQ(read_file(state_file).value(), state_before);
  EXPECT_FALSE(std::filesystem::exists(data_ / "repos/r.lock"));
  EXPECT_EQ(ingest::testing::visible_contents(data_.path(), "r").at("a.rs"), "fn a() {}\n");

  let_the_clock_tick();
  {
    WorktreeFreshen f(data_.path(), "r");
    f.list_now();
    Result<index::ShardSet> opened = open_index(data_.path());
    ASSERT_TRUE(opened.ok());
    f.finish(&*opened);
  }
  expect_docs(files_);
  EXPECT_EQ(memo()->files.size(), 3u);

  edit("b.py", "def held():\n    pass\n");
  auto held = ingest::testing::held_lock(ingest::RepoLock::acquire(data_.path(), "r", std::chrono::milliseconds(0)));
  ASSERT_TRUE(held.has_value());
  ingest::set_repo_lock_wait_for_testing(std::chrono::milliseconds(50));
  const std::string state_held = read_file(state_file).value();
  {
    WorktreeFreshen f(data_.path(), "r");
    f.list_now();
    f.finish();
  }
  ingest::set_repo_lock_wait_for_testing(std::nullopt);
  EXPECT_EQ(read_file(state_file).value(), state_held);
  EXPECT_EQ(ingest::testing::visible_contents(data_.path(), "r").at("b.py"),
            "def b():\n    pass\n");
  held.reset();
  freshen_and_check();
}

}  // namespace
}  // namespace korvane::hooks
