// Two embedders on one data folder stand for two processes: each has its own overlay and its
// own mapping, and they meet only through the model file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/temp_dir.h"
#include "embed/rindex_embedder.h"

namespace korvane::embed {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> one(std::string t) { return {std::move(t)}; }

TEST(RindexSharedFolder, ConcurrentSavesKeepBothTermsAndTheFileNeverVanishes) {
  TempDir dir;
  auto a = *RandomIndexingEmbedder::open(dir.path());
  auto b = *RandomIndexingEmbedder::open(dir.path());
  ASSERT_TRUE(a->save_now().ok());  // the file exists from here on
  const std::string path = a->path();
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      if (!fs::exists(path)) ++missing;
    }
  });
  auto loop = [](RandomIndexingEmbedder::Ptr e, std::string prefix) {
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(e->observe(one(prefix + std::to_string(i) + " shared")).ok());
      ASSERT_TRUE(e->save_now().ok());
    }
  };
  std::thread ta(loop, a, "alpha");
  std::thread tb(loop, b, "beta");
  ta.join();
  tb.join();
  stop = true;
  watcher.join();
  EXPECT_EQ(missing.load(), 0);
  // The last writer adopted everything the other wrote before it.
  ASSERT_TRUE(a->save_now().ok());
  ASSERT_TRUE(b->save_now().ok());
  auto c = *RandomIndexingEmbedder::open(dir.path());
  EXPECT_EQ(*c->texts_seen(), 24u);
  c->with_model([](const Model& m) {
    for (int i = 0; i < 12; ++i) {
      EXPECT_TRUE(m.vocab.get("alpha" + std::to_string(i))) << i;
      EXPECT_TRUE(m.vocab.get("beta" + std::to_string(i))) << i;
    }
  });
  std::vector<std::string> names;
  for (auto& f : fs::directory_iterator(dir / "sem")) names.push_back(f.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"rindex-v2.rimodel"});
}

TEST(RindexSharedFolder, SaveAfterARebuildAdoptsIt) {
  TempDir dir;
  auto server = *RandomIndexingEmbedder::open(dir.path());
  std::vector<std::string> many(50, "old words here");
  ASSERT_TRUE(server->observe(many).ok());
  ASSERT_TRUE(server->save_now().ok());  // 50 texts on disk
  // A rebuild elsewhere writes a fresh model with fewer texts.
  std::filesystem::remove(server->path());
  auto rebuild = *RandomIndexingEmbedder::open(dir.path());
  ASSERT_TRUE(rebuild->observe(one("fresh words")).ok());
  ASSERT_TRUE(rebuild->flush().ok());
  // The long-running one learns a little more and saves: it builds on the rebuilt file.
  ASSERT_TRUE(server->observe(one("later words")).ok());
  ASSERT_TRUE(server->save_now().ok());
  auto check = *RandomIndexingEmbedder::open(dir.path());
  EXPECT_EQ(*check->texts_seen(), 2u);  // the rebuild's one plus the server's one since
  check->with_model([](const Model& m) {
    EXPECT_TRUE(m.vocab.get("fresh"));
    EXPECT_TRUE(m.vocab.get("later"));
    EXPECT_FALSE(m.vocab.get("old"));
  });
}

TEST(RindexSharedFolder, RacingObserveAndPersistLoseNoText) {
  TempDir dir;
  auto e = *RandomIndexingEmbedder::open(dir.path());
  std::atomic<bool> done{false};
  std::thread saver([&] {
    while (!done.load()) ASSERT_TRUE(e->persist().ok());
  });
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(e->observe(one("word" + std::to_string(i))).ok());
  done = true;
  saver.join();
  ASSERT_TRUE(e->persist().ok());  // the final save of an owner
  auto back = *RandomIndexingEmbedder::open(dir.path());
  EXPECT_EQ(*back->texts_seen(), 40u);
  back->with_model([](const Model& m) { EXPECT_TRUE(m.vocab.get("word39")); });
}

}  // namespace
}  // namespace korvane::embed
