#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/file_util.h"
#include "index/merge_lock.h"
#include "index/merge_testing.h"
#include "index/shard_set.h"
#include "index/shard_testing.h"

namespace korvane::index {
namespace {

using testing::make_doc;
using testing::TempDir;
using testing::TestDoc;
using testing::write_shard;

// repo:path -> content of every visible document.
std::map<std::string, std::string> visible_contents(const ShardSet& set) {
  std::map<std::string, std::string> out;
  for (const auto& d : set.cache().docs) {
    const Shard& s = set.shard(d.shard);
    out[s.repos()[d.meta.repo_id] + ":" + std::string(d.meta.path)] = *s.content(d.docid);
  }
  return out;
}

size_t vrsk_files(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    n += e.path().extension() == ".vrsk";
  return n;
}

TEST(Merge, NothingToDo) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) write_shard(dir.path(), {make_doc("f" + std::to_string(i), "abc")});
  auto set = ShardSet::open_dir(dir.path());
  for (size_t keep : {0u, 3u, 4u}) {
    ASSERT_TRUE(set->merge(dir.path(), keep).ok());
    EXPECT_EQ(set->size(), 3u);
  }
  EXPECT_EQ(vrsk_files(dir.path()), 3u);
}

TEST(Merge, KeepsExactlyTheVisibleDocuments) {
  TempDir dir;
  // Oldest first: a.rs three times, b.rs twice (newest copy tombstoned), two repositories.
  write_shard(dir.path(),
              {make_doc("a.rs", "fn a_v1() { call_me(); }", 0,
                        {{"a_v1", SymbolKind::kFn, 1, 3, "Mod"}}, {{"call_me", "a_v1", 1}}),
               make_doc("b.rs", "fn b_v1() {}"), make_doc("gone.rs", "fn gone() {}")},
              {"r"}, 100);
  write_shard(dir.path(),
              {make_doc("a.rs", "fn a_v2() {}"), make_doc("b.rs", "fn b_v2() {}"),
               make_doc("x.py", "def x(): pass", 1)},
              {"r", "py"}, 200);
  write_shard(dir.path(),
              {make_doc("a.rs", "fn a_v3() { call_me(); }", 0,
                        {{"a_v3", SymbolKind::kFn, 1, 3, "Mod"}, {"odd", SymbolKind(13), 2, 0, ""}},
                        {{"call_me", "a_v3", 1}})},
              {"r"}, 300);
  {
    auto set = ShardSet::open_dir(dir.path());
    uint32_t b = 1, gone = 2;
    ASSERT_TRUE(set->shard_mut(1).delete_docs({&b, 1}).ok());     // b.rs v2
    ASSERT_TRUE(set->shard_mut(2).delete_docs({&gone, 1}).ok());  // gone.rs
  }
  auto set = ShardSet::open_dir(dir.path());
  auto before = visible_contents(*set);
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before["r:b.rs"], "fn b_v1() {}");
  ASSERT_TRUE(set->merge(dir.path(), 1).ok());
  ASSERT_EQ(set->size(), 1u);
  EXPECT_EQ(vrsk_files(dir.path()), 1u);
  EXPECT_EQ(visible_contents(*set), before);
  const Shard& s = set->shard(0);
  EXPECT_EQ(s.doc_count(), 3u);  // nothing dead was copied
  EXPECT_EQ(s.created(), 300u);
  EXPECT_EQ(s.meta().repos, (std::vector<std::string>{"r", "py"}));
  // Grams, symbols and calls were rebuilt from the inputs.
  EXPECT_EQ(set->posting_doc_ids("_v3").size(), 1u);
  EXPECT_TRUE(set->posting_doc_ids("_v2").empty());
  auto syms = set->symbol_postings_visible("a_v3", set->visible_ids());
  ASSERT_EQ(syms.size(), 1u);
  EXPECT_EQ(syms[0].container, "Mod");
  auto odd = s.symbol_postings("odd");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].kind, 11);
  EXPECT_TRUE(s.symbol_postings("a_v1").empty());
  auto calls = s.call_postings("call_me");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].caller, "a_v3");
  // The same from a fresh open.
  auto fresh = ShardSet::open_dir(dir.path());
  EXPECT_EQ(visible_contents(*fresh), before);
}

TEST(Merge, EightShardsKeepSix) {
  TempDir dir;
  for (int i = 0; i < 8; ++i)
    write_shard(dir.path(), {make_doc("f" + std::to_string(i), "content " + std::to_string(i))},
                {"r"}, uint64_t(1000 + i));
  auto set = ShardSet::open_dir(dir.path());
  auto before = visible_contents(*set);
  std::vector<std::string> kept_paths;
  for (size_t i = 0; i < 5; ++i) kept_paths.push_back(set->shard(i).path());
  ASSERT_TRUE(set->merge(dir.path(), 6).ok());
  ASSERT_EQ(set->size(), 6u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(set->shard(i).path(), kept_paths[i]);
  EXPECT_EQ(set->shard(5).created(), 1002u);
  EXPECT_EQ(set->shard(5).doc_count(), 3u);
  EXPECT_EQ(visible_contents(*set), before);
}

// Two processes compact one folder at the same moment: ours listed the shards before the other's
// merge replaced some of them. A plain merge fails (its compound's name is taken, or an input is
// gone); the relisting merge lists again and ends with the visible documents of the folder, merged
// down to its own count.
TEST(Merge, AnInputRemovedByAnotherMergeIsListedAgain) {
  struct Case {
    std::string_view name;
    size_t other_keep, keep, shards_after;
  } cases[] = {
      {"the other merged everything", 1, 1, 1},
      {"the other kept more", 4, 2, 2},
      {"the other kept fewer", 2, 5, 2},
      {"the other merged only the oldest", 7, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (int i = 0; i < 8; ++i)
      write_shard(dir.path(), {make_doc("f" + std::to_string(i), "content " + std::to_string(i))},
                  {"r"}, uint64_t(1000 + i));
    auto ours = ShardSet::open_dir(dir.path());
    auto stale = ShardSet::open_dir(dir.path());
    auto other = ShardSet::open_dir(dir.path());
    const auto before = visible_contents(*ours);
    ASSERT_TRUE(other->merge(dir.path(), c.other_keep).ok());

    Status plain = stale->merge(dir.path(), c.keep);
    ASSERT_FALSE(plain.ok());
    // The other's compound shard took our name, or an input is gone.
    EXPECT_TRUE(plain.error().sys_errno() == EEXIST || plain.error().sys_errno() == ENOENT)
        << plain.error().to_string();

    Status relisted = ours->merge_relisting(dir.path(), c.keep);
    ASSERT_TRUE(relisted.ok()) << relisted.error().to_string();
    EXPECT_EQ(ours->size(), c.shards_after);
    EXPECT_EQ(visible_contents(*ours), before);
    auto reopened = ShardSet::open_dir(dir.path());
    EXPECT_EQ(visible_contents(*reopened), before);
    EXPECT_EQ(vrsk_files(dir.path()), c.shards_after);
  }
}

TEST(Merge, AllDeadInputsGiveAnEmptyCompoundShard) {
  TempDir dir;
  write_shard(dir.path(), {make_doc("a", "aaa")}, {"r"}, 1);
  write_shard(dir.path(), {make_doc("b", "bbb")}, {"r"}, 2);
  {
    auto set = ShardSet::open_dir(dir.path());
    uint32_t zero = 0;
    ASSERT_TRUE(set->shard_mut(0).delete_docs({&zero, 1}).ok());
    ASSERT_TRUE(set->shard_mut(1).delete_docs({&zero, 1}).ok());
  }
  auto set = ShardSet::open_dir(dir.path());
  ASSERT_TRUE(set->merge(dir.path(), 1).ok());
  ASSERT_EQ(set->size(), 1u);
  EXPECT_EQ(set->shard(0).doc_count(), 0u);
  EXPECT_EQ(vrsk_files(dir.path()), 1u);
}

// A kept shard from the same second as the newest input holds a newer copy: the compound shard
// must not sort before it.
TEST(Merge, CompoundShardDoesNotShadowSameSecondNewerShards) {
  TempDir dir;
  write_shard(dir.path(), {make_doc("x.rs", "oldest")}, {"r"}, 50);
  write_shard(dir.path(), {make_doc("x.rs", "older")}, {"r"}, 77);
  std::string newer = write_shard(dir.path(), {make_doc("x.rs", "newest")}, {"r"}, 77);
  auto set = ShardSet::open_dir(dir.path());
  ASSERT_EQ(set->shard(0).path(), newer);
  ASSERT_EQ(visible_contents(*set)["r:x.rs"], "newest");
  ASSERT_TRUE(set->merge(dir.path(), 2).ok());
  ASSERT_EQ(set->size(), 2u);
  EXPECT_EQ(set->shard(0).path(), newer);
  EXPECT_EQ(visible_contents(*set)["r:x.rs"], "newest");
  EXPECT_EQ(visible_contents(*ShardSet::open_dir(dir.path()))["r:x.rs"], "newest");
}

TEST(Merge, TombstonesWrittenDuringTheMergeAreKept) {
  TempDir dir;
  write_shard(dir.path(), {make_doc("a", "aaa"), make_doc("b", "bbb")}, {"r"}, 1);
  write_shard(dir.path(), {make_doc("c", "ccc")}, {"r"}, 2);
  auto set = ShardSet::open_dir(dir.path());
  auto other = ShardSet::open_dir(dir.path());  // another reader, as another process would be
  // After `set` was opened, the other deletes b.
  uint32_t one = 1;
  ASSERT_TRUE(other->shard_mut(1).delete_docs({&one, 1}).ok());
  ASSERT_TRUE(set->merge(dir.path(), 1).ok());
  EXPECT_EQ(set->shard(0).tombstones().cardinality(), 1u);
  auto after = visible_contents(*ShardSet::open_dir(dir.path()));
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(after.count("r:b"), 0u);
  // The other set still maps the old inputs: deleting there fails instead of being lost.
  uint32_t zero = 0;
  auto st = other->shard_mut(1).delete_docs({&zero, 1});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("no longer in its folder"), std::string::npos);
}

// A deleter in another process races a merge: each deletion it reports done is visible in the
// folder afterwards, whichever side of the merge it landed on.
TEST(Merge, ConcurrentDeleterInAnotherProcess) {
  TempDir dir;
  std::vector<std::string> names;
  for (int s = 0; s < 3; ++s) {
    std::vector<TestDoc> docs;
    for (int i = 0; i < 60; ++i) {
      names.push_back("s" + std::to_string(s) + "/f" + std::to_string(i));
      docs.push_back(make_doc(names.back(), "text of " + names.back()));
    }
    write_shard(dir.path(), docs, {"r"}, uint64_t(10 + s));
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto set = ShardSet::open_dir(dir.path());
    if (!set.ok()) ::_exit(2);
    for (uint32_t d = 0; d < 60; d += 2)
      for (size_t s = 0; s < set->size(); ++s) {
        if (!set->shard_mut(s).delete_docs({&d, 1}).ok()) continue;
        std::string line = set->shard(s).doc(d)->path + "\n";
        if (::write(fds[1], line.data(), line.size()) != ssize_t(line.size())) ::_exit(3);
      }
    ::_exit(0);
  }
  ::close(fds[1]);
  auto set = ShardSet::open_dir(dir.path());
  ASSERT_TRUE(set.ok());
  auto merged = set->merge(dir.path(), 1);
  std::string reported;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) reported.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  auto after = visible_contents(*ShardSet::open_dir(dir.path()));
  std::set<std::string> deleted;
  for (size_t at = 0, nl; (nl = reported.find('\n', at)) != std::string::npos; at = nl + 1)
    deleted.insert(reported.substr(at, nl - at));
  EXPECT_FALSE(deleted.empty());
  for (const auto& name : names)
    EXPECT_EQ(after.count("r:" + name), deleted.count(name) ? 0u : 1u) << name;
}

// Readers open the folder while merges replace its shards: a shard listed and then removed by a
// merge before it is opened makes the reader list the folder again, so every open succeeds and
// sees the same documents. (Whether a round hits that window depends on timing; a round that
// does not still has to give the same answer.)
TEST(Merge, ReadersOpeningDuringMergesSeeEveryDocument) {
  TempDir dir;
  write_shard(dir.path(), {make_doc("a", "aaa"), make_doc("b", "bbb")}, {"r"}, 100);
  write_shard(dir.path(), {make_doc("c", "ccc"), make_doc("d", "ddd")}, {"r"}, 101);
  const auto want = visible_contents(*ShardSet::open_dir(dir.path()));
  ASSERT_EQ(want.size(), 4u);
  std::atomic<bool> done{false};
  std::string merge_error;
  std::thread merger([&] {
    // Each round adds a newer copy of "a" (same content) and merges everything into one shard.
    for (int round = 0; round < 12 && merge_error.empty(); ++round) {
      if (write_shard(dir.path(), {make_doc("a", "aaa")}, {"r"}, uint64_t(200 + round)).empty()) {
        merge_error = "writing round " + std::to_string(round);
        break;
      }
      auto set = ShardSet::open_dir(dir.path());
      Status st = set.ok() ? set->merge(dir.path(), 1) : Status(set.error());
      if (!st.ok()) merge_error = st.error().to_string();
    }
    done = true;
  });
  int opens = 0;
  while (!done) {
    auto set = ShardSet::open_dir(dir.path());
    ++opens;
    if (!set.ok()) {
      ADD_FAILURE() << "open " << opens << ": " << set.error().to_string();
      break;
    }
    EXPECT_EQ(visible_contents(*set), want) << "open " << opens;
  }
  merger.join();
  EXPECT_EQ(merge_error, "");
  EXPECT_GT(opens, 0);
  EXPECT_EQ(vrsk_files(dir.path()), 1u);
}

// Documents as a statistics reader counts them: every shard's documents that are not
// tombstoned, shadowed copies included.
uint64_t counted_docs(const ShardSet& set) {
  uint64_t n = 0;
  for (const Shard& s : set.shards()) {
    uint64_t dead = 0;
    for (uint32_t id : s.tombstones().to_vector()) dead += id < s.doc_count();
    n += s.doc_count() - dead;
  }
  return n;
}

// Whether something holds a lock on the folder that keeps readers out.
bool readers_kept_out(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool out = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return out;
}

// What others do in the folder at the moment a merge has put its compound shard in place and not
// yet removed its inputs. Whatever they do then is done when no lock keeps them out, and waits
// for the merge to finish otherwise: either way they must find the folder before or after the
// merge, never with a merged document twice (a reader counting the compound shard and its inputs
// together, or an overtaken merge publishing a second compound shard beside the first).
TEST(Merge, OthersNeverFindTheCompoundShardBesideItsInputs) {
  struct Case {
    std::string_view name;
    // Runs in the folder; returns the documents it counted (a reader) or nothing.
    std::function<std::optional<uint64_t>(const std::string& dir, ShardSet& other)> act;
  };
  const Case cases[] = {
      {"a reader opens the folder",
       [](const std::string& dir, ShardSet&) -> std::optional<uint64_t> {
         auto set = ShardSet::open_dir(dir);
         if (!set.ok()) return 0;
         return counted_docs(*set);
       }},
      {"a merge of fewer shards, listed before",
       [](const std::string& dir, ShardSet& other) -> std::optional<uint64_t> {
         (void)other.merge(dir, 2);  // it may fail: its inputs are gone
         return std::nullopt;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (int i = 0; i < 4; ++i) {
      const std::string k = std::to_string(i);
      write_shard(dir.path(), {make_doc("a" + k, "alpha " + k), make_doc("b" + k, "beta " + k)},
                  {"r"}, uint64_t(1000 + i));
    }
    auto ours = ShardSet::open_dir(dir.path());
    auto other = ShardSet::open_dir(dir.path());
    ASSERT_TRUE(ours.ok() && other.ok());
    const auto want = visible_contents(*ours);
    ASSERT_EQ(counted_docs(*ours), 8u);

    std::thread acting;
    std::optional<uint64_t> counted;
    bool fired = false;
    testing::set_merge_published_hook([&] {
      if (fired) return;
      fired = true;
      acting = std::thread([&] { counted = c.act(dir.path(), *other); });
      // Without a lock the act runs now, in the middle of the merge.
      if (!readers_kept_out(dir.path())) acting.join();
    });
    Status merged = ours->merge(dir.path(), 1);
    if (acting.joinable()) acting.join();
    testing::set_merge_published_hook({});
    ASSERT_TRUE(fired);
    EXPECT_TRUE(merged.ok()) << merged.error().to_string();
    if (counted) {
      EXPECT_EQ(*counted, 8u);
    }
    auto after = ShardSet::open_dir(dir.path());
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(counted_docs(*after), 8u);
    EXPECT_EQ(visible_contents(*after), want);
  }
}

// One repository indexed and then re-indexed four times, as runs leave it: each run's shard holds
// the two files it changed, and the older copies of those are tombstoned. Five shards whose
// documents a statistics reader counts once each.
void write_reindexed_repo(const std::string& dir) {
  std::vector<TestDoc> first;
  for (int f = 0; f < 6; ++f)
    first.push_back(
        make_doc("f" + std::to_string(f) + ".go", "package f // v0 " + std::to_string(f)));
  write_shard(dir, first, {"r"}, 1000);
  for (int run = 1; run <= 4; ++run) {
    std::set<std::string> changed;
    std::vector<TestDoc> docs;
    for (int f : {run, (run + 1) % 6}) {
      changed.insert("f" + std::to_string(f) + ".go");
      docs.push_back(make_doc("f" + std::to_string(f) + ".go",
                              "package f // v" + std::to_string(run) + " " + std::to_string(f)));
    }
    write_shard(dir, docs, {"r"}, uint64_t(1000 + run));
    auto set = ShardSet::open_dir(dir);
    ASSERT_TRUE(set.ok());
    for (size_t i = 1; i < set->size(); ++i)
      for (uint32_t d = 0; d < set->shard(i).doc_count(); ++d)
        if (!set->shard(i).is_deleted(d) && changed.count(set->shard(i).doc(d)->path))
          ASSERT_TRUE(set->shard_mut(i).delete_docs({&d, 1}).ok());
  }
}

// The folder's state as a merge killed at its next write would leave it.
void copy_folder(const std::string& from, const std::string& to) {
  for (const auto& e : std::filesystem::directory_iterator(from))
    if (e.is_regular_file())
      std::filesystem::copy_file(e.path(), to + "/" + e.path().filename().string(),
                                 std::filesystem::copy_options::overwrite_existing);
}

size_t merge_records(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    n += e.path().extension() == ".merging";
  return n;
}

// Whether some process waits for a flock (a merge or a reader held off by another's lock).
bool someone_waits_for_a_lock() {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line))
    if (line.find("-> FLOCK") != std::string::npos) return true;
  return false;
}

// What must hold of a folder after its merges: it opens, answers what `want` holds, a statistics
// reader counts each document once, no merge record is left, and a later merge succeeds.
void expect_sound(const std::string& dir, const std::map<std::string, std::string>& want) {
  auto set = ShardSet::open_dir(dir);
  ASSERT_TRUE(set.ok()) << set.error().to_string();
  EXPECT_EQ(visible_contents(*set), want);
  EXPECT_EQ(counted_docs(*set), want.size());
  EXPECT_EQ(merge_records(dir), 0u);
  ASSERT_FALSE(write_shard(dir, {make_doc("later.go", "package later")}, {"r"}).empty());
  auto later = ShardSet::open_dir(dir);
  ASSERT_TRUE(later.ok());
  Status merged = later->merge_relisting(dir, 1);
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  auto after = ShardSet::open_dir(dir);
  ASSERT_TRUE(after.ok());
  std::map<std::string, std::string> more = want;
  more["r:later.go"] = "package later";
  EXPECT_EQ(visible_contents(*after), more);
  EXPECT_EQ(counted_docs(*after), more.size());
  EXPECT_EQ(vrsk_files(dir), 1u);
}

// A second merge of the folder starts at each step of a first one: while it builds its compound
// shard, syncs it, records it, publishes it and removes its inputs. One second merge listed the
// folder before the first began, another lists it at that moment. Each steps aside (or, held off
// by the first's lock on the folder, finds it merged): the first publishes a sound shard, nothing
// is counted twice, and the folder stays mergeable.
TEST(Merge, ASecondMergeAtEachStepOfAFirstStepsAside) {
  int fired = 0;
  for (int at = 0; at < 64; ++at) {
    TempDir dir;
    write_reindexed_repo(dir.path());
    auto first = ShardSet::open_dir(dir.path());
    auto listed_before = ShardSet::open_dir(dir.path());
    ASSERT_TRUE(first.ok() && listed_before.ok());
    const auto want = visible_contents(*first);
    ASSERT_EQ(counted_docs(*first), want.size());

    std::string step_name;
    int step = 0;
    std::vector<std::thread> seconds;
    std::array<std::atomic<bool>, 2> done{};
    std::vector<Status> outcomes(2, ok_status());
    testing::set_merge_step_hook([&](std::string_view s) {
      if (step++ != at) return;
      step_name = s;
      for (int k = 0; k < 2; ++k) {
        seconds.emplace_back([&, k] {
          if (k == 0) {
            outcomes[k] = listed_before->merge_relisting(dir.path(), 1);
          } else {
            auto now = ShardSet::open_dir(dir.path());
            outcomes[k] = now.ok() ? now->merge_relisting(dir.path(), 2) : Status(now.error());
          }
          done[k] = true;
        });
        // Bounded by count: it steps aside at once, or waits for one of the first's locks.
        for (int i = 0; i < 20000 && !done[k] && !someone_waits_for_a_lock(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    Status merged = first->merge(dir.path(), 1);
    testing::set_merge_step_hook({});
    for (std::thread& t : seconds) t.join();
    if (step_name.empty()) break;  // past the first's last step
    ++fired;
    SCOPED_TRACE("second merges started after \"" + step_name + "\", step " + std::to_string(at));
    ASSERT_TRUE(merged.ok()) << merged.error().to_string();
    for (const Status& o : outcomes)
      EXPECT_TRUE(o.ok() || merging_elsewhere(o.error())) << o.error().to_string();
    EXPECT_EQ(vrsk_files(dir.path()), 1u);
    expect_sound(dir.path(), want);
  }
  EXPECT_GE(fired, 8);  // started, synced, recorded, in place, five inputs removed
}

// A merge killed at each of its steps (the folder as it was then), followed by the next merge of
// the folder, keeping one shard or two: readers answer (and count) the state before or after in
// the meantime, and the next merge finishes the stopped one (or it never published), so that the
// folder answers and counts what a fresh index does. A deletion that a process which knew only the
// inputs wrote into one of them after the kill reaches the compound shard too.
TEST(Merge, AMergeKilledAtEachStepIsFinishedOrUndoneByTheNext) {
  TempDir dir;
  write_reindexed_repo(dir.path());
  auto set = ShardSet::open_dir(dir.path());
  ASSERT_TRUE(set.ok());
  const auto want = visible_contents(*set);
  std::vector<std::string> input_names;
  for (const Shard& s : set->shards())
    input_names.push_back(std::filesystem::path(s.path()).filename());
  std::vector<std::pair<std::string, std::unique_ptr<TempDir>>> killed;
  testing::set_merge_step_hook([&](std::string_view step) {
    killed.emplace_back(std::string(step), std::make_unique<TempDir>());
    copy_folder(dir.path(), killed.back().second->path());
  });
  Status merged = set->merge(dir.path(), 1);
  testing::set_merge_step_hook({});
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  ASSERT_GE(killed.size(), 9u);

  struct Case {
    std::string_view name;
    size_t next_keep;
    bool delete_in_input;
  };
  const Case cases[] = {
      {"the next merge keeps two shards", 2, false},
      {"the next merge keeps one shard", 1, false},
      {"an input's copy deleted after the kill", 2, true},
  };
  for (size_t k = 0; k < killed.size(); ++k) {
    for (const Case& c : cases) {
      SCOPED_TRACE("killed after \"" + killed[k].first + "\", step " + std::to_string(k) + ": " +
                   std::string(c.name));
      TempDir work;
      copy_folder(killed[k].second->path(), work.path());
      auto opened = ShardSet::open_dir(work.path());
      ASSERT_TRUE(opened.ok()) << opened.error().to_string();
      EXPECT_EQ(visible_contents(*opened), want);
      EXPECT_EQ(counted_docs(*opened), want.size());
      std::map<std::string, std::string> expected = want;
      if (c.delete_in_input) {
        // f0.go lives in the oldest input only, which is the last to go.
        const std::string oldest = work / input_names.back();
        if (std::filesystem::exists(oldest)) {
          auto in = Shard::open(oldest);
          ASSERT_TRUE(in.ok());
          for (uint32_t d = 0; d < in->doc_count(); ++d)
            if (in->doc(d)->path == "f0.go") ASSERT_TRUE(in->delete_docs({&d, 1}).ok());
          expected.erase("r:f0.go");
        }
      }
      Status next = opened->merge_relisting(work.path(), c.next_keep);
      ASSERT_TRUE(next.ok()) << next.error().to_string();
      EXPECT_LE(vrsk_files(work.path()), c.next_keep);
      expect_sound(work.path(), expected);
    }
  }
}

}  // namespace
}  // namespace korvane::index

namespace korvane::index {
namespace {

// Writes `bytes` leaving runs of zeros of 4 KiB and more as holes (the TOMBSTONES padding), so
// that thousands of small shards cost little disk.
void write_sparse(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  for (size_t at = 0; at < bytes.size(); at += 4096) {
    size_t n = std::min<size_t>(4096, bytes.size() - at);
    std::string_view page(bytes.data() + at, n);
    if (page.find_first_not_of('\0') == std::string_view::npos) continue;
    ASSERT_EQ(::pwrite(fd, page.data(), n, off_t(at)), ssize_t(n));
  }
  ASSERT_EQ(::ftruncate(fd, off_t(bytes.size())), 0);
  ::close(fd);
}

// An index of 2,000 shards under a limit of 256 descriptors: opening the set, tombstoning in it
// and merging it down to four shards hold at most a few descriptors at a time.
TEST(Merge, TwoThousandShardsUnderA256DescriptorLimit) {
  TempDir dir;
  TempDir tpl;
  std::string bytes = *read_file(write_shard(tpl.path(), {make_doc("p0000", "shared text")}));
  const size_t at = bytes.find("p0000");
  ASSERT_NE(at, std::string::npos);
  constexpr int kShards = 2000;
  for (int i = 0; i < kShards; ++i) {
    char name[64], path[16];
    std::snprintf(path, sizeof path, "p%04d", i);
    bytes.replace(at, 5, path);
    std::string sealed = bytes;
    testing::reseal_checksums(sealed);
    // Names sort like the shards' order, with room for the merged shard's name (the ULID right
    // after its newest input's).
    std::snprintf(name, sizeof name, "shard-01J0000000000000000000%04d.vrsk", 2 * i);
    write_sparse(dir.file(name), sealed);
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit lim = {256, 256};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(2);
    auto set = ShardSet::open_dir(dir.path());
    if (!set.ok() || set->size() != kShards) ::_exit(3);
    if (set->cache().docs.size() != kShards) ::_exit(4);
    set->clear_cache();
    uint32_t zero = 0;
    for (size_t i = 0; i < kShards; i += 100)
      if (!set->shard_mut(i).delete_docs({&zero, 1}).ok()) ::_exit(5);
    auto merged = set->merge(dir.path(), 4);
    if (!merged.ok()) std::fprintf(stderr, "%s\n", merged.error().to_string().c_str());
    if (!merged.ok() || set->size() != 4) ::_exit(6);
    auto again = ShardSet::open_dir(dir.path());
    if (!again.ok() || again->cache().docs.size() != kShards - kShards / 100) ::_exit(7);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace korvane::index
