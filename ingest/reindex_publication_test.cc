// A re-index and a merge of the same folder at once. The run is held at each of its steps while a
// merge whose inputs were opened earlier (before the run's record, beside another repository's
// newer shard) publishes: the merge waits for the run's publication lock from the run's first
// write to its last tombstone, and publishes after it. Each of them is also stopped at each of its
// steps while the other waits (the folder copied at that step stands for a kill; the other one
// then goes on in the copy). Every reader answers with the documents from before the run or from
// after it, and the next compaction and run end with those of an uninterrupted run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/file_util.h"
#include "index/publication_lock.h"
#include "ingest/interrupted_reindex_testing.h"

namespace korvane::ingest {
namespace {

namespace fs = std::filesystem;
using testing::Docs;
using testing::kBefore;
using testing::Kind;
using testing::live_copies;
using testing::pending_records;
using testing::snapshot;
using testing::visible_contents;
using testing::write_file;

const Docs kOtherBefore = {{"o.go", "package o\n"}};
const Docs kOtherAfter = {{"o.go", "package o\n\n// other two\n"}};

// Whether this thread runs the re-index under test, or the merge.
thread_local bool in_run = false;
thread_local bool in_merge = false;

// Makes the data folder `to` hold what `from` holds, as the process that wrote `from` would have
// left `to` had it worked there: a shard file of both is written over in place (a shard changes
// only in its TOMBSTONES, and sets open on `to` keep reading the same file), any other file is
// copied, and the shard files and records that `from` does not hold are removed. The state files
// are copied too; the repository locks are left alone.
void copy_over(const std::string& from, const std::string& to) {
  for (const fs::directory_entry& e : fs::directory_iterator(from + "/shards")) {
    const std::string name = e.path().filename().string();
    const std::string there = to + "/shards/" + name;
    auto bytes = read_file(e.path().string());
    ASSERT_TRUE(bytes.ok()) << name;
    if (fs::exists(there) && fs::file_size(there) == bytes->size()) {
      const int fd = ::open(there.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << there;
      EXPECT_EQ(::pwrite(fd, bytes->data(), bytes->size(), 0), ssize_t(bytes->size()));
      ::close(fd);
    } else {
      write_file(there, *bytes);
    }
  }
  for (const fs::directory_entry& e : fs::directory_iterator(to + "/shards")) {
    const std::string name = e.path().filename().string();
    if ((name.ends_with(".vrsk") || name.ends_with(".pending")) &&
        !fs::exists(from + "/shards/" + name))
      fs::remove(e.path());
  }
  for (const fs::directory_entry& e : fs::directory_iterator(from + "/repos"))
    if (e.path().extension() == ".json")
      fs::copy_file(e.path(), to + "/repos/" + e.path().filename().string(),
                    fs::copy_options::overwrite_existing);
}

class RunsAndMerges : public testing::InterruptedReindexFixture {
 protected:
  void SetUp() override {
    InterruptedReindexFixture::SetUp();
    if (HasFatalFailure()) return;
    // Another repository, whose run publishes a shard newer than any of "z": the newest input of
    // a merge that starts while "z" is being re-indexed.
    other_ = work_ / "other";
    write_file(other_ + "/o.go", kOtherBefore.at("o.go"));
    testing::git(other_, {"init", "-q"});
    testing::git(other_, {"add", "-A"});
    testing::git(other_, {"commit", "-q", "-m", "first"});
    auto indexed = index_repo(other_, "o", data_, *cas_);
    ASSERT_TRUE(indexed.ok()) << indexed.error().to_string();
    write_file(other_ + "/o.go", kOtherAfter.at("o.go"));
    testing::git(other_, {"commit", "-q", "-am", "second"});
  }
  void TearDown() override {
    index::testing::set_publication_wait_hook(nullptr);
    InterruptedReindexFixture::TearDown();
  }

  void run_other(const std::string& data) {
    const bool was_in_run = std::exchange(in_run, false);
    auto r = reindex_repo("o", data, *cas_);
    in_run = was_in_run;
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->added, 1u);
  }

  // The documents a reader sees in `data`: of "z" those from before the run under test or from
  // after it, as `published` says; of "o" those of its last run.
  void expect_answers(const std::string& data, bool published, const Docs& other) {
    EXPECT_EQ(visible_contents(data, "z"), published ? after() : kBefore);
    EXPECT_EQ(visible_contents(data, "o"), other);
  }

  // The user's next steps: a compaction, which changes no answer, then the next run, which ends
  // with the documents of an uninterrupted run.
  void expect_mended(const std::string& data, bool published, const Docs& other) {
    auto set = index::ShardSet::open_dir(data + "/shards");
    ASSERT_TRUE(set.ok()) << set.error().to_string();
    Status merged = set->merge(data + "/shards", 1);
    ASSERT_TRUE(merged.ok()) << merged.error().to_string();
    expect_answers(data, published, other);
    expect_finished_by_next_run(data);
    EXPECT_EQ(visible_contents(data, "o"), other);
  }

  // The points of the run: k once it made its k-th step (1-based); 0 before it starts.
  // Whether it holds the folder's publication lock at point k.
  bool holds_lock_at(size_t k) const {
    if (k == 0) return false;
    const std::string step = run_steps()[k - 1];
    return step == "deletions recorded" || step == "shard in place" || step == "shard tombstoned";
  }
  // The points at which a merge may open its inputs before the run's first tombstone.
  std::vector<size_t> opening_points() const {
    std::vector<size_t> out = {0};
    const std::vector<std::string> steps = run_steps();
    for (size_t k = 1; k <= steps.size(); ++k)
      if (steps[k - 1] != "shard tombstoned" && steps[k - 1] != "tombstones written" &&
          steps[k - 1] != "state saved")
        out.push_back(k);
    return out;
  }

  std::string other_;
};

// The run held at each of its points, a merge opened at that point or before tries to publish:
// it waits while the run holds the lock (from the place of its shard, or its record, to its last
// tombstone), else it publishes at once; readers meanwhile see the state the run is in, and both
// end with the run's documents in the compound shard or beside it.
TEST_P(RunsAndMerges, AMergeWaitsForTheRunsPublication) {
  const std::vector<std::string> steps = run_steps();
  std::mutex m;
  std::condition_variable cv;
  size_t at = 0, allowed = 0;
  bool merge_waiting = false, merge_done = false;
  set_run_step_hook_for_testing([&](std::string_view) {
    if (!in_run) return;
    std::unique_lock<std::mutex> lock(m);
    ++at;
    cv.notify_all();
    cv.wait(lock, [&] { return allowed > at; });
  });
  index::testing::set_publication_wait_hook([&](const std::string&) {
    if (!in_merge) return;
    std::lock_guard<std::mutex> lock(m);
    merge_waiting = true;
    cv.notify_all();
  });

  for (size_t opened : opening_points()) {
    for (size_t publishing = std::max<size_t>(opened, 1); publishing <= steps.size();
         ++publishing) {
      SCOPED_TRACE("merge opened at " + std::to_string(opened) + ", publishing at " +
                   std::to_string(publishing) + " (" + steps[publishing - 1] + ")");
      const std::string data =
          work_ / ("live-" + std::to_string(opened) + "-" + std::to_string(publishing));
      snapshot(data_, data);
      at = 0;
      allowed = opened;
      merge_waiting = merge_done = false;
      std::optional<index::ShardSet> inputs;
      bool other_ran = false;
      auto open_inputs = [&] {
        // Another repository's run publishes first when it can: its shard is the merge's newest
        // input, newer than the shard of the run under test if that took its place earlier.
        if (!holds_lock_at(opened)) {
          run_other(data);
          other_ran = true;
        }
        auto set = index::ShardSet::open_dir(data + "/shards");
        ASSERT_TRUE(set.ok()) << set.error().to_string();
        inputs.emplace(std::move(set).value());
      };
      if (opened == 0) open_inputs();
      std::optional<Result<IndexReport>> result;
      std::thread runner([&] {
        in_run = true;
        result.emplace(run(data));
        in_run = false;
      });
      auto wait_for_point = [&](size_t point) {
        std::unique_lock<std::mutex> lock(m);
        allowed = point;
        cv.notify_all();
        cv.wait(lock, [&] { return at == point; });
      };
      if (opened > 0) {
        wait_for_point(opened);
        open_inputs();
      }
      wait_for_point(publishing);
      std::optional<Status> merged;
      std::thread merger([&] {
        in_merge = true;
        Status st = inputs ? inputs->merge(data + "/shards", 1) : Status(Error("no inputs"));
        in_merge = false;
        std::lock_guard<std::mutex> lock(m);
        merged.emplace(std::move(st));
        merge_done = true;
        cv.notify_all();
      });
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return merge_waiting || merge_done; });
      }
      EXPECT_EQ(merge_waiting, holds_lock_at(publishing));
      expect_answers(data, published_at(steps[publishing - 1]),
                     other_ran ? kOtherAfter : kOtherBefore);
      {
        std::lock_guard<std::mutex> lock(m);
        allowed = SIZE_MAX;
        cv.notify_all();
      }
      runner.join();
      merger.join();
      ASSERT_TRUE(result && result->ok()) << (result ? result->error().to_string() : "");
      ASSERT_TRUE(merged && merged->ok()) << merged->error().to_string();
      expect_answers(data, true, other_ran ? kOtherAfter : kOtherBefore);
      for (const auto& [path, n] : live_copies(data, "z")) EXPECT_EQ(n, 1) << path;
      EXPECT_EQ(pending_records(data), std::vector<std::string>{});
      expect_mended(data, true, other_ran ? kOtherAfter : kOtherBefore);
    }
  }
}

// The run stopped after each of its steps while a merge that opened its inputs at an earlier
// point (before the run started, before its record, or once its record was written) waited for
// its lock: the merge then publishes in the folder the run left, stopped at each of its own steps
// or not, and every answer is the run's at the step it stopped.
TEST_P(RunsAndMerges, ARunStoppedWhileAMergeWaits) {
  const std::vector<std::string> steps = run_steps();
  // copies[k]: the folder as the run left it after its k-th step; copies[0]: before it.
  std::vector<std::string> copies = {work_ / "run-0"};
  const std::string ran = work_ / "ran";
  snapshot(data_, ran);
  snapshot(ran, copies[0]);
  set_run_step_hook_for_testing([&](std::string_view) {
    if (!in_run) return;
    // Another repository publishes while the run has not taken the lock yet.
    if (copies.size() == 1) run_other(ran);
    copies.push_back(work_ / ("run-" + std::to_string(copies.size())));
    snapshot(ran, copies.back());
  });
  in_run = true;
  auto r = run(ran);
  in_run = false;
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(copies.size(), steps.size() + 1);

  for (size_t opened : {size_t(0), size_t(1), size_t(2)}) {
    for (size_t stopped = opened + 1; stopped <= steps.size(); ++stopped) {
      SCOPED_TRACE("merge opened at " + std::to_string(opened) + ", run stopped after " +
                   steps[stopped - 1]);
      const bool published = published_at(steps[stopped - 1]);
      const std::string data =
          work_ / ("stopped-" + std::to_string(opened) + "-" + std::to_string(stopped));
      snapshot(copies[opened], data);
      auto inputs = index::ShardSet::open_dir(data + "/shards");
      ASSERT_TRUE(inputs.ok()) << inputs.error().to_string();
      copy_over(copies[stopped], data);
      std::vector<std::pair<std::string, std::string>> merge_steps;  // (step, copy)
      index::testing::set_merge_step_hook([&](std::string_view step) {
        merge_steps.emplace_back(std::string(step),
                                 data + "-m" + std::to_string(merge_steps.size()));
        snapshot(data, merge_steps.back().second);
      });
      Status merged = inputs->merge(data + "/shards", 1);
      index::testing::set_merge_step_hook(nullptr);
      ASSERT_TRUE(merged.ok()) << merged.error().to_string();
      expect_answers(data, published, kOtherAfter);
      for (const auto& [step, copy] : merge_steps) {
        SCOPED_TRACE("and the merge stopped after " + step);
        expect_answers(copy, published, kOtherAfter);
      }
      expect_mended(data, published, kOtherAfter);
    }
  }
}

// A merge whose inputs the run opened (beside another repository's newer shard) publishes while the
// run has not taken its lock yet, and is stopped after each of its steps; the run then goes on in
// the folder the merge left, and is itself stopped after each of its steps. Every answer is the
// run's at the step it reached, and the next compaction and run end where an uninterrupted run
// ends.
TEST_P(RunsAndMerges, AMergeStoppedWhileARunWaits) {
  const std::string before = work_ / "before";
  snapshot(data_, before);
  run_other(before);
  // The merge of that folder, copied after each of its steps.
  std::vector<std::pair<std::string, std::string>> merge_steps;  // (step, copy)
  {
    const std::string merged = work_ / "merged";
    snapshot(before, merged);
    index::testing::set_merge_step_hook([&](std::string_view step) {
      merge_steps.emplace_back(std::string(step),
                               work_ / ("merge-" + std::to_string(merge_steps.size())));
      snapshot(merged, merge_steps.back().second);
    });
    auto set = index::ShardSet::open_dir(merged + "/shards");
    ASSERT_TRUE(set.ok());
    ASSERT_TRUE(set->merge(merged + "/shards", 1).ok());
    index::testing::set_merge_step_hook(nullptr);
    merge_steps.emplace_back("merged", merged);
  }

  const std::vector<std::string> steps = run_steps();
  for (const auto& [merge_step, merge_copy] : merge_steps) {
    SCOPED_TRACE("merge stopped after " + merge_step);
    const std::string data = work_ / ("waited-" + merge_copy.substr(merge_copy.rfind('/') + 1));
    snapshot(before, data);
    std::vector<std::pair<std::string, std::string>> run_copies;  // (step, copy)
    set_run_step_hook_for_testing([&](std::string_view step) {
      if (!in_run) return;
      // Before the run takes the lock, the merge publishes and stops.
      if (run_copies.empty()) copy_over(merge_copy, data);
      run_copies.emplace_back(std::string(step), data + "-r" + std::to_string(run_copies.size()));
      snapshot(data, run_copies.back().second);
    });
    in_run = true;
    auto r = run(data);
    in_run = false;
    set_run_step_hook_for_testing(nullptr);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // As many tombstone writes as shards hold what it deletes: one more beside a compound shard.
    std::set<std::string> reached, all(steps.begin(), steps.end());
    for (const auto& [step, copy] : run_copies) reached.insert(step);
    EXPECT_EQ(reached, all);
    expect_answers(data, true, kOtherAfter);
    // One live copy of each path the run wrote, none of those it deleted: a merge stopped after
    // its compound shard took its name leaves a second copy of the others, which the compound
    // shard hides and the next merge drops.
    for (const auto& [path, n] : live_copies(data, "z")) {
      auto was = kBefore.find(path);
      if (was == kBefore.end() || !after().contains(path) || after().at(path) != was->second) {
        EXPECT_EQ(n, 1) << path;
      }
    }
    EXPECT_EQ(pending_records(data), std::vector<std::string>{});
    for (const auto& [step, copy] : run_copies) {
      SCOPED_TRACE("and the run stopped after " + step);
      expect_answers(copy, published_at(step), kOtherAfter);
      expect_mended(copy, published_at(step), kOtherAfter);
    }
    expect_mended(data, true, kOtherAfter);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RunsAndMerges, ::testing::ValuesIn(testing::kKinds),
                         testing::kind_name);

}  // namespace
}  // namespace korvane::ingest
