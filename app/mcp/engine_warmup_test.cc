// The warm-up the prewarm thread gives its engine: the first use of each shard done ahead.
#include "app/mcp/engine_warmup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/temp_dir.h"
#include "ingest/cas.h"
#include "ingest/first_index.h"

namespace korvane::mcp {
namespace {

// Enough documents that the shard carries a decoding dictionary.
std::unique_ptr<query::Engine> engine_over_many_files(const TempDir& data, const TempDir& work) {
  for (int i = 0; i < 120; ++i) {
    std::ofstream(work / ("f" + std::to_string(i) + ".go"))
        << "package main\n\nfunc F" << i << "() { println(\"value\", " << i * 31 << ") }\n";
  }
  auto cas = ingest::cas::Cas::open(data / "cas");
  EXPECT_TRUE(cas.ok());
  EXPECT_TRUE(ingest::index_repo_or_folder(work.path(), "many", data.path(), *cas).ok());
  auto engine = query::Engine::open(data.path());
  EXPECT_TRUE(engine.ok());
  return std::move(*engine);
}

TEST(EngineWarmupTest, BuildsEveryDictionaryUnlessStopped) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "running");
    TempDir data, work;
    std::unique_ptr<query::Engine> engine = engine_over_many_files(data, work);
    ASSERT_GT(engine->shards().size(), 0u);
    const std::atomic<bool> stop{stopped};
    warm_engine(*engine, &stop);
    for (size_t i = 0; i < engine->shards().size(); ++i) {
      EXPECT_EQ(engine->shards().shard(i).dictionary_built(), !stopped);
    }
    // What the engine answers is the same either way.
    auto at = engine->locate_doc("many", "f7.go");
    ASSERT_TRUE(at.has_value());
    auto content = engine->shards().shard(at->shard).content(at->docid);
    ASSERT_TRUE(content.ok());
    EXPECT_EQ(*content, "package main\n\nfunc F7() { println(\"value\", 217) }\n");
  }
}

}  // namespace
}  // namespace korvane::mcp
