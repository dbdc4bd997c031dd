#include "query/sidecar_cache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "embed/hash_embedder.h"
#include "query/engine.h"
#include "query/sidecar_fixture.h"

namespace korvane::query {
namespace {

using testing::TempDir;
using testing::write_planes;
using testing::write_test_shard;

std::unique_ptr<Engine> must_open(const std::string& dir) {
  auto e = Engine::open(dir);
  EXPECT_TRUE(e.ok());
  return e.ok() ? std::move(e).value() : nullptr;
}

TEST(SidecarCache, StampReuseAndReopen) {
  TempDir tmp;
  embed::HashEmbedder emb(8);
  const std::string model = emb.model_id();
  auto engine = must_open(tmp.path());
  // No vec and bm25 folders: absent, nothing cached.
  auto none = engine->vec_index(model);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  EXPECT_TRUE(engine->sidecars().vec.empty());
  EXPECT_EQ(*engine->bm25_index(model), nullptr);

  write_planes(tmp.path(), emb, {{"r", "a.rs", 1, 1, "alpha"}, {"r", "b.rs", 1, 1, "beta"}});
  auto first = *engine->vec_index(model);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*engine->vec_index(model), first);  // unchanged files: the same shared set
  auto bm25_first = *engine->bm25_index(model);
  ASSERT_NE(bm25_first, nullptr);
  EXPECT_EQ(*engine->bm25_index(model), bm25_first);

  // A delta changes the stamp: a new set that shares the unchanged base segment.
  write_planes(tmp.path(), emb, {{"r", "c.rs", 1, 1, "gamma"}}, model + ".d000000000500000000101");
  auto second = *engine->vec_index(model);
  ASSERT_NE(second, first);
  ASSERT_EQ(second->segment_count(), 2u);
  EXPECT_EQ(second->segment(0), first->segment(0));
  EXPECT_EQ(second->total_rows(), 3u);
  auto bm25_second = *engine->bm25_index(model);
  EXPECT_NE(bm25_second, bm25_first);
  EXPECT_EQ(bm25_second->segment(0), bm25_first->segment(0));

  // A side file is part of the stamp too.
  ASSERT_TRUE(second->tombstone_on_disk({0}).ok());
  auto third = *engine->vec_index(model);
  EXPECT_NE(third, second);
  EXPECT_EQ(third->live_rows(), (std::vector<uint32_t>{1, 2}));

  // A damaged segment: the error, and the old entry stays cached.
  std::string delta = tmp.path() + "/vec/" + model + ".d000000000500000000101.vrvec";
  testing::write_file(delta, "not a segment at all");
  EXPECT_FALSE(engine->vec_index(model).ok());
  EXPECT_EQ(engine->sidecars().vec.at(model).set, third);

  // Every segment removed: absent, while the cache still holds the earlier entry; a new base
  // segment is opened by the next lookup.
  std::filesystem::remove_all(tmp.path() + "/vec");
  EXPECT_EQ(*engine->vec_index(model), nullptr);
  EXPECT_EQ(engine->sidecars().vec.at(model).set, third);
  std::filesystem::remove_all(tmp.path() + "/bm25");
  write_planes(tmp.path(), emb, {{"r", "z.rs", 1, 1, "zeta"}});
  auto fresh = *engine->vec_index(model);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->total_rows(), 1u);
}

TEST(SidecarCache, InheritSidecars) {
  TempDir tmp;
  write_test_shard(tmp.sub("shards"), {{"r", "a.rs", "fn a() {}\n"}});
  embed::HashEmbedder hash8(8);
  write_planes(tmp.path(), hash8, {{"r", "a.rs", 1, 1, "alpha"}});
  auto old_engine = must_open(tmp.path());
  auto old_vec = *old_engine->vec_index(hash8.model_id());
  auto old_bm25 = *old_engine->bm25_index(hash8.model_id());
  ASSERT_NE(old_engine->cached_content(0, 0), nullptr);

  // Onto an empty engine: every entry of both maps, the same sets, and the content cache.
  auto fresh = must_open(tmp.path());
  fresh->inherit_sidecars(*old_engine);
  EXPECT_EQ(fresh->sidecars().vec.at(hash8.model_id()).set, old_vec);
  EXPECT_EQ(fresh->sidecars().bm25.at(hash8.model_id()).set, old_bm25);
  EXPECT_EQ(*fresh->vec_index(hash8.model_id()), old_vec);  // the copied stamp is current
  EXPECT_EQ(fresh->cached_content(0, 0), old_engine->cached_content(0, 0));

  // An entry already present wins.
  auto other = must_open(tmp.path());
  auto own = *other->vec_index(hash8.model_id());
  ASSERT_NE(own, old_vec);
  other->inherit_sidecars(*old_engine);
  EXPECT_EQ(other->sidecars().vec.at(hash8.model_id()).set, own);
  EXPECT_EQ(other->sidecars().bm25.at(hash8.model_id()).set, old_bm25);
}

}  // namespace
}  // namespace korvane::query
