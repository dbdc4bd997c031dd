/*
 * Scripted tests of CallerScheduler. Script plays "+caller" and "-caller" steps and records which
 * requests start, either at once or through the callback a later leave() runs, and which are
 * refused. Each case then compares the start order and the waiting count.
 */
#include "app/serve/caller_scheduler.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace korvane::serve {
namespace {

// A scripted run: "+a" enters a request of caller a, "-a" ends one of a's running requests. Each
// request is named by its caller and its number among that caller's entries ("a2"); the test
// records the order in which requests start and what each entry answered.
struct Script {
  explicit Script(size_t slots, size_t max_waiting = 8) : scheduler(slots, max_waiting) {}

  void play(const std::vector<std::string>& steps) {
    for (const std::string& step : steps) {
      const std::string caller = step.substr(1);
      if (step[0] == '-') {
        scheduler.leave(caller);
        continue;
      }
      // The number counts every entry of the caller, refused ones included, so names follow the
      // order of "+" steps.
      const std::string name = caller + std::to_string(++entries[caller]);
      // A waiting request records its name only when a later leave() runs this callback.
      switch (scheduler.enter(caller, [this, name] { started.push_back(name); })) {
        case CallerScheduler::Entry::kNow:
          started.push_back(name);
          break;
        case CallerScheduler::Entry::kWaiting:
          break;
        case CallerScheduler::Entry::kFull:
          refused.push_back(name);
          break;
      }
    }
  }

  CallerScheduler scheduler;
  std::map<std::string, int> entries;
  std::vector<std::string> started;
  std::vector<std::string> refused;
};

TEST(CallerSchedulerTest, SharesSlotsAmongWaitingCallers) {
  struct Case {
    const char* name;
    size_t slots;
    std::vector<std::string> steps;
    std::vector<std::string> started;
    size_t waiting;
  };
  // Second case: a1 and a2 fill both slots, and a3 to a5 and b1 wait. When a leaves, a still runs
  // one and b none, so b1 starts ahead of a's earlier waiters and three remain. Fifth case: b and
  // c both run none and were never served; b arrived first, so b1 and then c1 start before a3.
  const Case cases[] = {
      {"a caller alone takes every slot",
       4,
       {"+a", "+a", "+a", "+a", "+a"},
       {"a1", "a2", "a3", "a4"},
       1},
      {"a freed slot goes to the caller running none, not to the flood that waited first",
       2,
       {"+a", "+a", "+a", "+a", "+a", "+b", "-a"},
       {"a1", "a2", "b1"},
       3},
      {"then to the flood again while the other has nothing waiting",
       2,
       {"+a", "+a", "+a", "+a", "+b", "-a", "-a", "-b"},
       {"a1", "a2", "b1", "a3", "a4"},
       0},
      {"fewest running first: the slots even out between two floods",
       4,
       {"+a", "+a", "+a", "+a", "+a", "+a", "+a", "+b", "+b", "+b", "-a", "-a", "-a"},
       {"a1", "a2", "a3", "a4", "b1", "b2", "a5"},
       3},
      {"among callers running as many, turns: who was served longest ago, newcomers first",
       2,
       {"+a", "+a", "+a", "+b", "+c", "-a", "-a", "-b", "-c"},
       {"a1", "a2", "b1", "c1", "a3"},
       0},
      {"a slot left with nobody waiting is free for the next entry",
       1,
       {"+a", "-a", "+b", "-b", "+a"},
       {"a1", "b1", "a2"},
       0},
      {"an end of a caller with nothing running changes nothing",
       1,
       {"-a", "+a", "+b", "-b", "+c"},
       {"a1"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script run(c.slots);
    run.play(c.steps);
    EXPECT_EQ(run.started, c.started);
    EXPECT_EQ(run.scheduler.waiting(), c.waiting);
    EXPECT_TRUE(run.refused.empty());
  }
}

// With one slot and two waiting per caller, a4 is refused while a2, a3, b1 and b2 wait. clear
// drops all four, and the freed slot goes straight to c.
TEST(CallerSchedulerTest, BoundsEachCallersQueueAndDropsItOnClear) {
  Script run(1, 2);
  run.play({"+a", "+a", "+a", "+a", "+b", "+b"});
  EXPECT_EQ(run.started, (std::vector<std::string>{"a1"}));
  EXPECT_EQ(run.refused, (std::vector<std::string>{"a4"}));
  EXPECT_EQ(run.scheduler.waiting(), 4u);
  run.scheduler.clear();
  EXPECT_EQ(run.scheduler.waiting(), 0u);
  // The running request still ends, and the slot is free again.
  run.play({"-a", "+c"});
  EXPECT_EQ(run.started, (std::vector<std::string>{"a1", "c1"}));
}

}  // namespace
}  // namespace korvane::serve
