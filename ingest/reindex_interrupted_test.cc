// Re-indexes stopped between any two of their writes. The data folder is copied at every step of
// a run (what lies on disk then is what a run killed at its next write leaves, its lock aside,
// which the next run takes over from a dead holder): a reader of the copy must see the documents
// from before the run or from after it, never the new shard beside documents it replaces, and the
// next run on the copy must end where an uninterrupted run ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/file_util.h"
#include "ingest/interrupted_reindex_testing.h"

namespace korvane::ingest {
namespace {

using testing::Docs;
using testing::git;
using testing::kBefore;
using testing::Kind;
using testing::live_copies;
using testing::pending_records;
using testing::snapshot;
using testing::TempDir;
using testing::visible_contents;
using testing::write_file;

class InterruptedReindex : public testing::InterruptedReindexFixture {
 protected:
  // Whether the run under test started from a HEAD commit (the one before HEAD now).
  bool started_from_head() const {
    return GetParam() == Kind::kFastForward || GetParam() == Kind::kFull ||
           GetParam() == Kind::kDeletesOnly;
  }
  // Takes the source back to where the run under test started: the commit before, or kBefore's
  // files over the working tree or the folder.
  void go_back() {
    if (started_from_head()) {
      git(src_, {"checkout", "-q", "HEAD~1"});
      return;
    }
    for (const auto& [path, text] : after())
      if (kBefore.count(path) == 0) std::filesystem::remove(src_ + "/" + path);
    for (const auto& [path, text] : kBefore) write_file(src_ + "/" + path, text);
  }
  // A run of the source as go_back left it, of the kind that indexed it before the run under test.
  Result<IndexReport> run_back(const std::string& data) {
    if (GetParam() == Kind::kBackToHead || GetParam() == Kind::kWorktree)
      return reindex_worktree_cached("z", data, *cas_, nullptr);
    return reindex_repo("z", data, *cas_);
  }
};

TEST_P(InterruptedReindex, EveryStepShowsTheOldOrTheNewDocuments) {
  std::vector<std::pair<std::string, std::string>> steps;  // (step, copy of the data folder)
  set_run_step_hook_for_testing([&](std::string_view step) {
    const std::string copy = work_ / ("step-" + std::to_string(steps.size()));
    snapshot(data_, copy);
    steps.emplace_back(std::string(step), copy);
  });
  auto r = run(data_);
  set_run_step_hook_for_testing(nullptr);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(visible_contents(data_, "z"), after());
  EXPECT_EQ(pending_records(data_), std::vector<std::string>{});

  const bool writes_shard = this->writes_shard();
  std::vector<std::string> names;
  for (const auto& [step, copy] : steps) names.push_back(step);
  ASSERT_EQ(names, run_steps());

  bool published = false;
  for (const auto& [step, copy] : steps) {
    SCOPED_TRACE("stopped after " + step + " (" + copy + ")");
    published =
        published || step == "shard in place" || (!writes_shard && step == "deletions recorded");
    EXPECT_EQ(visible_contents(copy, "z"), published ? after() : kBefore);
    expect_finished_by_next_run(copy);
  }
}

// A run stopped once readers see its documents, before it saved its state, and the source then
// taken back to where the run started (HEAD checked out again, the edits undone): the next run
// compares with what readers see, not with the state's start, and leaves the documents from before
// the stopped run, saying what it changed; the run after it changes nothing. The next run stopped
// too (after it wrote the first one's deletions, before or after its own shard took its name)
// leaves the one after it to do the same.
TEST_P(InterruptedReindex, TheNextRunStartsFromWhatReadersSee) {
  const std::string published = writes_shard() ? "shard in place" : "deletions recorded";
  std::string stopped;
  set_run_step_hook_for_testing([&](std::string_view step) {
    if (step != published || !stopped.empty()) return;
    stopped = work_ / "stopped";
    snapshot(data_, stopped);
  });
  ASSERT_TRUE(run(data_).ok());
  set_run_step_hook_for_testing(nullptr);
  ASSERT_FALSE(stopped.empty());
  ASSERT_EQ(visible_contents(stopped, "z"), after());
  go_back();

  std::vector<std::pair<std::string, std::string>> again;  // (where the next run stopped, copy)
  {
    const std::string data = work_ / "next-stopped";
    snapshot(stopped, data);
    set_run_step_hook_for_testing([&](std::string_view step) {
      if (step != "shard synced" && step != "shard in place") return;
      const std::string copy = work_ / ("next-" + std::to_string(again.size()));
      snapshot(data, copy);
      again.emplace_back(std::string(step), copy);
    });
    ASSERT_TRUE(run_back(data).ok());
    set_run_step_hook_for_testing(nullptr);
    ASSERT_EQ(again.size(), 2u);
  }
  again.emplace_back("nowhere", stopped);
  for (const auto& [step, data] : again) {
    SCOPED_TRACE("the next run stopped after " + step);
    const bool differs = visible_contents(data, "z") != kBefore;
    auto next = run_back(data);
    ASSERT_TRUE(next.ok()) << next.error().to_string();
    EXPECT_EQ(next->added + next->deleted > 0, differs);
    EXPECT_EQ(visible_contents(data, "z"), kBefore);
    for (const auto& [path, n] : live_copies(data, "z")) EXPECT_EQ(n, 1) << path;
    EXPECT_EQ(pending_records(data), std::vector<std::string>{});
    if (started_from_head()) {
      auto st = load_state(data, "z");
      ASSERT_TRUE(st.ok());
      EXPECT_EQ(st->last_commit, git(src_, {"rev-parse", "HEAD"}).substr(0, 40));
      EXPECT_FALSE(st->worktree);
    }
    auto after_next = run_back(data);
    ASSERT_TRUE(after_next.ok()) << after_next.error().to_string();
    EXPECT_EQ(after_next->added, 0u);
    EXPECT_EQ(after_next->deleted, 0u);
    EXPECT_EQ(visible_contents(data, "z"), kBefore);
  }
}

// Readers of the live folder while the run goes on: each lists the folder at one point of the run
// and is held there, between its listing and its opens, while the run goes on to a later point
// (its next step, any step after, or its end, which removes its record). Whatever the two points,
// the reader answers with the documents from before the run or from after it: never the new
// shard's documents gone from the old shards without the new shard. A reader held before the
// record and let go after it does not occur: the record takes its name under the folder's
// exclusive lock, which the held reader shares.
TEST_P(InterruptedReindex, AReaderHeldBetweenItsListingAndItsOpens) {
  const std::vector<std::string> steps = run_steps();
  // Points of the run: 0 before it starts, k once it made its k-th step, steps.size() + 1 once it
  // returned.
  const size_t end = steps.size() + 1;
  const size_t recorded =
      size_t(std::find(steps.begin(), steps.end(), "deletions recorded") - steps.begin()) + 1;
  struct Reader {
    size_t listed_at = 0, opened_at = 0;
    bool listed = false, go = false;
    Docs seen;
    std::thread thread;
  };
  std::mutex m;
  std::condition_variable cv;
  size_t at = 0, allowed = 0;  // the run's point, and the point it may go on to
  bool returned = false;
  static thread_local Reader* held = nullptr;
  index::testing::set_folder_listed_hook([&](const std::string&) {
    Reader* r = std::exchange(held, nullptr);
    if (r == nullptr) return;  // the run's own opens, or a reader let go already
    std::unique_lock<std::mutex> lock(m);
    r->listed = true;
    cv.notify_all();
    cv.wait(lock, [&] { return r->go; });
  });
  set_run_step_hook_for_testing([&](std::string_view) {
    std::unique_lock<std::mutex> lock(m);
    ++at;
    cv.notify_all();
    cv.wait(lock, [&] { return allowed > at; });
  });
  std::optional<Result<IndexReport>> result;
  std::thread run_thread;

  std::list<Reader> readers;
  for (size_t point = 0;; ++point) {
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return point == end ? returned : at == point; });
      for (Reader& r : readers)
        if (r.opened_at == point) r.go = true;
      cv.notify_all();
    }
    for (Reader& r : readers) {
      if (r.opened_at != point) continue;
      r.thread.join();
      SCOPED_TRACE("listed at " + std::to_string(r.listed_at) + ", opened at " +
                   std::to_string(point) + " of " + std::to_string(end));
      EXPECT_TRUE(r.seen == kBefore || r.seen == after()) << ::testing::PrintToString(r.seen);
    }
    if (point == end) break;
    for (size_t later = point + 1; later <= end; ++later) {
      if (point < recorded && later >= recorded) continue;
      Reader& r = readers.emplace_back();
      r.listed_at = point;
      r.opened_at = later;
      r.thread = std::thread([&, reader = &r] {
        held = reader;
        reader->seen = visible_contents(data_, "z");
      });
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return r.listed; });
    }
    std::unique_lock<std::mutex> lock(m);
    allowed = point + 1;
    cv.notify_all();
    if (point == 0) {
      run_thread = std::thread([&] {
        result.emplace(run(data_));
        std::lock_guard<std::mutex> done(m);
        returned = true;
        cv.notify_all();
      });
    }
  }
  run_thread.join();
  set_run_step_hook_for_testing(nullptr);
  index::testing::set_folder_listed_hook(nullptr);
  ASSERT_TRUE(result->ok()) << result->error().to_string();
  EXPECT_EQ(at, steps.size());
  EXPECT_EQ(visible_contents(data_, "z"), after());
}

// A tombstone rewrite cut short inside a shard (the run fails there) leaves the section whole
// and the run's record in place: readers see the run's documents, the next run finishes it.
TEST_P(InterruptedReindex, ATombstoneRewriteCutShort) {
  for (int cut : {2, 3}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string data = work_ / ("cut-" + std::to_string(cut));
    snapshot(data_, data);
    index::set_tombstone_cut_for_testing(cut);
    auto r = run(data);
    index::set_tombstone_cut_for_testing(0);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(visible_contents(data, "z"), after());
    expect_finished_by_next_run(data);
  }
}

// A run stopped with its record in place and none of its tombstones written (its shard not yet
// in place, or in place), then the folder merged (the new shard folded away with the rest, or kept
// and only the older ones folded), the merge itself stopped between any two of its writes: every
// copy answers as the stopped run did, a whole merge of it too, and the next run ends as an
// uninterrupted one.
TEST_P(InterruptedReindex, AMergeOfAnInterruptedRunStoppedAnywhere) {
  const bool writes_shard = GetParam() != Kind::kDeletesOnly;
  std::map<std::string, std::string> stopped;  // step -> copy
  set_run_step_hook_for_testing([&](std::string_view step) {
    if (step != "deletions recorded" && step != "shard in place") return;
    stopped[std::string(step)] = work_ / ("stopped-" + std::to_string(stopped.size()));
    snapshot(data_, stopped[std::string(step)]);
  });
  ASSERT_TRUE(run(data_).ok());
  set_run_step_hook_for_testing(nullptr);
  ASSERT_EQ(stopped.size(), writes_shard ? 2u : 1u);
  for (const auto& [at, stop] : stopped) {
    const Docs& answer = writes_shard && at == "deletions recorded" ? kBefore : after();
    for (size_t keep : {1u, 2u}) {
      SCOPED_TRACE("stopped at " + at + ", merged to " + std::to_string(keep));
      const std::string data = work_ / ("merged-" + std::to_string(keep) + "-" + at);
      snapshot(stop, data);
      std::vector<std::pair<std::string, std::string>> steps;  // (step, copy)
      index::testing::set_merge_step_hook([&](std::string_view step) {
        const std::string copy = data + "-" + std::to_string(steps.size());
        snapshot(data, copy);
        steps.emplace_back(std::string(step), copy);
      });
      auto set = index::ShardSet::open_dir(data + "/shards");
      ASSERT_TRUE(set.ok()) << set.error().to_string();
      Status merged = set->merge(data + "/shards", keep);
      index::testing::set_merge_step_hook(nullptr);
      ASSERT_TRUE(merged.ok()) << merged.error().to_string();
      EXPECT_EQ(visible_contents(data, "z"), answer);
      steps.emplace_back("merged", data);
      for (const auto& [step, copy] : steps) {
        SCOPED_TRACE("merge stopped after " + step);
        EXPECT_EQ(visible_contents(copy, "z"), answer);
        auto again = index::ShardSet::open_dir(copy + "/shards");
        ASSERT_TRUE(again.ok());
        ASSERT_TRUE(again->merge(copy + "/shards", 1).ok());
        EXPECT_EQ(visible_contents(copy, "z"), answer);
        expect_finished_by_next_run(copy);
      }
    }
  }
}

// A stopped run's record damaged: every open of the folder fails naming the record and the
// re-index that mends it, rather than answer with what the record hid; that re-index ends as an
// uninterrupted run and removes the record. A record whose repository cannot be read any more is
// removed once every repository was re-indexed (reindex --all).
TEST_P(InterruptedReindex, ADamagedRecordIsNamedThenMended) {
  std::string stopped;
  set_run_step_hook_for_testing([&](std::string_view step) {
    if (!stopped.empty() || (step != "shard in place" && step != "deletions recorded")) return;
    if (step == "deletions recorded" && GetParam() != Kind::kDeletesOnly) return;
    stopped = work_ / "stopped";
    snapshot(data_, stopped);
  });
  ASSERT_TRUE(run(data_).ok());
  set_run_step_hook_for_testing(nullptr);
  ASSERT_FALSE(stopped.empty());
  const std::vector<std::string> records = pending_records(stopped);
  ASSERT_EQ(records.size(), 1u);
  const std::string record = records.front();
  std::string oldest;  // a shard of the folder that is not the record's anchor
  for (const auto& e : std::filesystem::directory_iterator(stopped + "/shards")) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".vrsk") && (oldest.empty() || name < oldest)) oldest = name;
  }
  auto replace = [](std::string text, std::string_view from, std::string_view to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    std::string_view name;
    std::function<std::string(std::string)> damage;
    bool names_repo;  // the message names `reindex --repo z` rather than `--all`
  } cases[] = {
      {"a byte flipped",
       [](std::string t) {
         t[t.size() / 2] ^= 0x01;
         return t;
       },
       true},
      {"cut short", [](std::string t) { return t.substr(0, t.size() / 2); }, true},
      {"the anchor changed",
       [&](std::string t) {
         size_t at = t.find("shard-");
         return t.replace(at, oldest.size(), oldest);
       },
       true},
      {"the paths changed",
       [&](std::string t) {
         return t.find("\"all\":true") != std::string::npos
                    ? replace(t, "\"all\":true", "\"paths\":[\"a.go\"]")
                    : replace(t, "cmd/x/main.go", "cmd/x/mane.go");
       },
       true},
      {"the repository unreadable", [](std::string t) { return t.substr(0, 6); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::string data = work_ / ("damaged-" + std::string(c.name));
    snapshot(stopped, data);
    const std::string path = data + "/shards/" + record;
    auto text = read_file(path);
    ASSERT_TRUE(text.ok());
    const std::string damaged = c.damage(*text);
    ASSERT_NE(damaged, *text);
    write_file(path, damaged);

    const std::string repair =
        c.names_repo ? "(to mend it, re-index its repository: korvane reindex --repo z)"
                     : "(to mend it, re-index every repository: korvane reindex --all)";
    auto opened = index::ShardSet::open_dir(data + "/shards");
    ASSERT_FALSE(opened.ok());
    const std::string error = opened.error().to_string();
    EXPECT_EQ(error.rfind("damaged record of pending deletions " + path + ": ", 0), 0u) << error;
    EXPECT_TRUE(error.ends_with(repair)) << error;

    auto next = run(data);
    ASSERT_TRUE(next.ok()) << next.error().to_string();
    if (!c.names_repo) {
      // Re-indexing z alone does not remove it: it may hide documents of another repository.
      EXPECT_FALSE(index::ShardSet::open_dir(data + "/shards").ok());
      const std::vector<std::string> unclaimed = unclaimed_damaged_records(data + "/shards", {"z"});
      EXPECT_EQ(unclaimed, std::vector<std::string>{path});
      ASSERT_TRUE(remove_unclaimed_damaged_records(unclaimed).ok());
    }
    EXPECT_EQ(pending_records(data), std::vector<std::string>{});
    EXPECT_EQ(visible_contents(data, "z"), after());
    expect_finished_by_next_run(data);
  }
}

// A run that only adds files deletes nothing and is recorded all the same: stopped once its shard
// is in place, it leaves readers with the added file, and the next run, HEAD back where the run
// started, takes the file away again.
class AddingRun : public testing::IndexedRepoTest {
 protected:
  void TearDown() override { set_run_step_hook_for_testing(nullptr); }
};

TEST_F(AddingRun, StoppedWithItsShardInPlaceThenHeadMovedBack) {
  index_first({{"a.go", "package a\n"}});
  const std::string start = git(repo_.path(), {"rev-parse", "HEAD"}).substr(0, 40);
  write_file(repo_ / "added.go", "package added // ADDED-9c1\n");
  commit("adds");
  std::vector<std::string> steps;
  TempDir elsewhere;
  const std::string stopped = elsewhere / "stopped";
  set_run_step_hook_for_testing([&](std::string_view step) {
    steps.emplace_back(step);
    if (step == "shard in place") snapshot(data_.path(), stopped);
  });
  ASSERT_TRUE(reindex_repo("r", data_.path(), *cas_).ok());
  set_run_step_hook_for_testing(nullptr);
  EXPECT_EQ(steps, (std::vector<std::string>{"shard synced", "deletions recorded", "shard in place",
                                             "state saved"}));
  EXPECT_EQ(pending_records(data_.path()), std::vector<std::string>{});
  EXPECT_EQ(pending_records(stopped).size(), 1u);
  EXPECT_EQ(visible_contents(stopped, "r"),
            (Docs{{"a.go", "package a\n"}, {"added.go", "package added // ADDED-9c1\n"}}));

  git(repo_.path(), {"checkout", "-q", start});
  auto next = reindex_repo("r", stopped, *cas_);
  ASSERT_TRUE(next.ok()) << next.error().to_string();
  EXPECT_EQ(next->added, 0u);
  EXPECT_EQ(next->deleted, 1u);
  EXPECT_EQ(visible_contents(stopped, "r"), (Docs{{"a.go", "package a\n"}}));
  EXPECT_EQ(pending_records(stopped), std::vector<std::string>{});
  EXPECT_EQ(load_state(stopped, "r")->last_commit, start);
}

INSTANTIATE_TEST_SUITE_P(Kinds, InterruptedReindex, ::testing::ValuesIn(testing::kKinds),
                         testing::kind_name);

}  // namespace
}  // namespace korvane::ingest
