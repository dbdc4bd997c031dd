#include "app/serve/engine_reaper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/serve/serve_testing.h"

namespace korvane::serve {
namespace {

// The reaper's hook: records the threads it runs on and, while shut, holds the reaper's thread
// before it closes an engine.
class Gate {
 public:
  explicit Gate(bool shut) : shut_(shut) {}
  std::function<void()> hook() {
    return [this] {
      std::unique_lock<std::mutex> lock(mu_);
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
      changed_.wait(lock, [&] { return !shut_; });
    };
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    shut_ = false;
    changed_.notify_all();
  }
  // Waits until the hook has run `n` times.
  void wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return threads_.size() >= n; });
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool shut_;
  std::vector<std::thread::id> threads_;
};

class EngineReaperTest : public testing::ServeFixture {
 protected:
  EnginePtr open(EngineReaper& reaper) {
    auto engine = query::Engine::open(data_);
    EXPECT_TRUE(engine.ok());
    return engine.ok() ? reaper.adopt(std::move(*engine)) : nullptr;
  }
};

// The last holder of an adopted engine, whichever thread it is, only queues it: the reaper's own
// thread closes it. An engine still held elsewhere is not closed.
TEST_F(EngineReaperTest, TheLastHolderLeavesTheClosingToTheReaper) {
  Gate gate(false);
  EngineReaper reaper;
  reaper.set_before_close_for_testing(gate.hook());
  EnginePtr kept = open(reaper);
  EnginePtr dropped = open(reaper);
  ASSERT_NE(kept, nullptr);
  std::thread request([engine = std::move(dropped)]() mutable {
    EXPECT_FALSE(engine->visible_repos().empty());
    engine.reset();
  });
  const std::thread::id request_id = request.get_id();
  request.join();
  reaper.wait_idle();
  EXPECT_EQ(reaper.counts().on_thread, 1u);
  EXPECT_EQ(reaper.counts().in_place, 0u);
  const std::vector<std::thread::id> threads = gate.threads();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(threads[0], request_id);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(kept->visible_repos(), (std::vector<std::string>{"alpha", "beta"}));
  kept.reset();
  reaper.wait_idle();
  EXPECT_EQ(reaper.counts().on_thread, 2u);
  EXPECT_EQ(reaper.adopt(nullptr), nullptr);
}

// While the thread is held up, engines beyond the queue's bound are closed where they are let
// go of rather than queued; the reaper's end closes the queued ones, and an engine let go of
// after it is closed in place. Leaks would show under the address sanitizer.
TEST_F(EngineReaperTest, BoundedQueueAndShutdownWithEnginesQueued) {
  Gate gate(true);
  std::optional<EngineReaper> reaper(std::in_place, 2);
  reaper->set_before_close_for_testing(gate.hook());
  std::vector<EnginePtr> engines;
  for (int i = 0; i < 5; ++i) engines.push_back(open(*reaper));
  EnginePtr survivor = std::move(engines.back());
  engines.pop_back();
  // The first is taken by the thread, which stops in the hook; two fill the queue; the fourth
  // finds it full.
  engines[0].reset();
  gate.wait_for(1);
  for (size_t i = 1; i < engines.size(); ++i) engines[i].reset();
  EXPECT_EQ(reaper->counts().in_place, 1u);
  EXPECT_EQ(reaper->counts().on_thread, 0u);
  // The reaper ends with two engines queued and one being closed: its end waits for them.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.open();
  });
  reaper.reset();
  opener.join();
  EXPECT_EQ(gate.threads().size(), 3u);
  // Let go of after the reaper's end: closed here.
  EXPECT_EQ(survivor->visible_repos(), (std::vector<std::string>{"alpha", "beta"}));
  survivor.reset();
}

// Searches answer through the server, unchanged, while reloads replace the engine under them;
// every engine a reload replaced is closed on the reaper's thread, none by a request.
TEST_F(EngineReaperTest, SearchesAnswerWhileReloadsReplaceTheEngine) {
  start();
  const std::string search = url("/search?limit=20&q=parse_config");
  auto answer = [&] {
    testing::Reply r = testing::curl({search});
    // The time a search took is the one part of its answer that may differ.
    std::string body = r.body;
    if (size_t at = body.find("\"took_ms\":"); at != std::string::npos) {
      size_t end = at + 10;
      while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
      body.erase(at + 10, end - at - 10);
    }
    return std::to_string(r.status) + " " + body;
  };
  const std::string want = answer();
  ASSERT_EQ(want.substr(0, 4), "200 ");
  ASSERT_NE(want.find("src/config.rs"), std::string::npos) << want;
  constexpr int kReloads = 6;
  std::atomic<bool> reloading{true};
  std::thread reloader([&] {
    for (int i = 0; i < kReloads; ++i) {
      testing::Reply r = testing::curl({"-X", "POST", url("/admin/reload")});
      EXPECT_EQ(r.status, 200) << r.body;
    }
    reloading = false;
  });
  std::vector<std::string> answers;
  for (int i = 0; i < 500 && (reloading || i < 5); ++i) answers.push_back(answer());
  reloader.join();
  for (const std::string& a : answers) EXPECT_EQ(a, want);
  state_.reaper->wait_idle();
  EXPECT_EQ(state_.reaper->counts().on_thread, uint64_t(kReloads));
  EXPECT_EQ(state_.reaper->counts().in_place, 0u);
}

}  // namespace
}  // namespace korvane::serve
