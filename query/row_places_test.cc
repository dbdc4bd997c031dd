#include "query/row_places.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "embed/hash_embedder.h"
#include "query/chunk_rows.h"
#include "query/engine.h"
#include "query/sidecar_fixture.h"

namespace korvane::query {
namespace {

using testing::TempDir;
using testing::write_planes;
using testing::write_test_shard;

std::string looked_up(const std::optional<RowDocument>& d) {
  if (!d) return "none";
  return d->meta->repo + ":" + d->meta->path + " shard " + std::to_string(d->shard) + " doc " +
         std::to_string(d->docid) + " lang " + std::to_string(int(d->lang));
}

// The table of an engine answers every row (and one past the last) as the per-row lookup does,
// while the vector plane changes under one engine (a new segment, deleted rows, a compaction
// that rewrites the plane) and the shards change under a reloaded engine (a re-index that moves
// a file to another shard and drops another).
TEST(RowPlaces, AnswersAsThePerRowLookupWhileTheIndexChanges) {
  TempDir tmp;
  const std::string dir = tmp.sub("shards");
  write_test_shard(dir, {{"r", "a.rs", "fn alpha() {}\n"}, {"r", "b.py", "def beta(): pass\n"},
                         {"s", "c.go", "func gamma() {}\n"}},
                   1000);
  embed::HashEmbedder emb(16);
  const std::string model = emb.model_id();
  write_planes(tmp.path(), emb,
               {{"r", "a.rs", 1, 1, "alpha"},
                {"r", "gone.rs", 1, 1, "vanished"},
                {"s", "c.go", 1, 1, "gamma"},
                {"r", "b.py", 1, 1, "beta"}});
  auto opened = Engine::open(tmp.path());
  ASSERT_TRUE(opened.ok());
  std::unique_ptr<Engine> engine = std::move(*opened);

  std::vector<std::shared_ptr<const embed::VecSet>> sets;
  std::shared_ptr<const RowPlaces> last;
  auto check = [&](const char* step, bool same_table) {
    SCOPED_TRACE(step);
    auto vectors = engine->vec_index(model);
    ASSERT_TRUE(vectors.ok() && *vectors);
    sets.push_back(*vectors);  // an older set stays alive beside the new one
    std::shared_ptr<const RowPlaces> table = engine->row_places().of(*engine, **vectors);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(engine->row_places().of(*engine, **vectors), table);  // built once
    EXPECT_EQ(table == last, same_table);
    last = table;
    size_t found = 0;
    for (uint32_t row = 0; row <= (*vectors)->total_rows(); ++row) {
      SCOPED_TRACE(row);
      std::optional<RowDocument> want = look_up_row(*engine, **vectors, row, 0.5f);
      EXPECT_EQ(looked_up(look_up_row(*table, **vectors, row, 0.5f)), looked_up(want));
      found += want ? 1 : 0;
    }
    EXPECT_GT(found, 0u);
  };
  check("first open", false);

  write_planes(tmp.path(), emb, {{"s", "c.go", 1, 1, "gamma two"}, {"r", "a.rs", 1, 1, "a2"}},
               model + ".d000000000500000000101");
  check("a new segment", false);

  // Deleted rows change no lookup: the segments are the same, and so is the table.
  ASSERT_TRUE(sets.back()->tombstone_on_disk({0}).ok());
  check("deleted rows", true);

  // Compaction: one segment over other rows in place of both.
  std::filesystem::remove_all(tmp.path() + "/vec");
  std::filesystem::remove_all(tmp.path() + "/bm25");
  write_planes(tmp.path(), emb, {{"r", "b.py", 1, 1, "beta"}, {"s", "c.go", 1, 1, "gamma"}});
  check("a compaction", false);

  // Re-index: a.rs and c.go move to a new shard, b.py is dropped; a reloaded engine.
  write_test_shard(dir, {{"s", "c.go", "\nfunc gamma2() {}\n"}, {"r", "a.rs", "fn a() {}\n"}},
                   2000);
  {
    auto set = index::ShardSet::open_dir(dir);
    ASSERT_TRUE(set.ok());
    const std::vector<uint32_t> gone = {0, 1, 2};
    ASSERT_TRUE(set->shard_mut(1).delete_docs(gone).ok());  // the older shard
  }
  write_planes(tmp.path(), emb, {{"r", "a.rs", 1, 1, "a3"}}, model + ".d000000000600000000101");
  auto fresh = Engine::open(tmp.path());
  ASSERT_TRUE(fresh.ok());
  (*fresh)->inherit_sidecars(*engine);
  engine = std::move(*fresh);
  check("a re-index and a reload", false);
}

}  // namespace
}  // namespace korvane::query
