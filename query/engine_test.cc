#include "query/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "index/shard_set.h"
#include "query/test_index.h"

namespace korvane::query {
namespace {

using testing::TempDir;
using testing::TestDoc;
using testing::write_file;
using testing::write_test_shard;

std::unique_ptr<Engine> must_open(const std::string& dir) {
  auto e = Engine::open(dir);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().to_string());
  return e.ok() ? std::move(e).value() : nullptr;
}

TEST(EngineOpen, MissingDirectoryIsEmpty) {
  TempDir tmp;
  auto e = must_open(tmp.path() + "/does-not-exist");
  ASSERT_TRUE(e);
  EngineStats st = e->stats();
  EXPECT_TRUE(st.repos.empty());
  EXPECT_EQ(st.doc_count, 0u);
  EXPECT_EQ(st.shard_count, 0u);
  EXPECT_EQ(st.index_bytes, 0u);
  EXPECT_EQ(e->root(), tmp.path() + "/does-not-exist");
  EXPECT_FALSE(e->locate_doc("r", "a").has_value());
  auto res = e->search_with_cap_lines(*parse("foo"), 10, kDefaultMaxDocs, 1);
  EXPECT_TRUE(res.hits.empty());
  EXPECT_FALSE(res.truncated);
}

TEST(EngineOpen, ShardsSubdirectoryOrDirectoryItself) {
  TempDir tmp;
  // Shard files directly in the folder.
  std::string flat = tmp.sub("flat");
  write_test_shard(flat, {{"r", "a.rs", "fn alpha() {}\n"}});
  auto e = must_open(flat);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->stats().shard_count, 1u);

  // A data directory with shards/ inside.
  std::string data = tmp.sub("data");
  write_test_shard(tmp.sub("data/shards"), {{"r", "a.rs", "x"}, {"r", "b.rs", "y"}});
  e = must_open(data);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->stats().doc_count, 2u);
  EXPECT_EQ(e->root(), data);

  // A regular file named "shards" makes the folder itself the shard folder.
  std::string odd = tmp.sub("odd");
  write_test_shard(odd, {{"r", "c.rs", "z"}});
  write_file(odd + "/shards", "not a folder");
  e = must_open(odd);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->stats().shard_count, 1u);

  // A path naming a regular file fails.
  EXPECT_FALSE(Engine::open(odd + "/shards").ok());
}

TEST(EngineOpen, CorruptShardFailsTheOpen) {
  TempDir tmp;
  std::string dir = tmp.sub("shards");
  write_test_shard(dir, {{"r", "a.rs", "x"}});
  write_file(dir + "/shard-01ZZZZZZZZZZZZZZZZZZZZZZZZ.vrsk", std::string(63, 'x'));
  auto e = Engine::open(tmp.path());
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().to_string().find("64-byte header"), std::string::npos);
}

TEST(EngineLocate, ExactCaseAndNewestFirst) {
  TempDir tmp;
  std::string dir = tmp.sub("shards");
  write_test_shard(dir, {{"repo", "src/a.rs", "old\n"}, {"repo", "src/b.rs", "b\n"}}, 1000);
  write_test_shard(dir, {{"repo", "src/a.rs", "new\n"}}, 2000);
  auto e = must_open(tmp.path());
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->locate_doc("Repo", "src/a.rs").has_value());
  EXPECT_FALSE(e->locate_doc("repo", "SRC/a.rs").has_value());
  auto at = e->locate_doc("repo", "src/a.rs");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->shard, 0u);  // the newer shard
  EXPECT_EQ(e->file_content("repo", "src/a.rs"), "new\n");
  EXPECT_EQ(e->file_content("repo", "src/b.rs"), "b\n");
  EXPECT_EQ(e->file_version("repo", "src/a.rs"), BlobId::from_content("new\n"));
  EXPECT_FALSE(e->file_content("repo", "src/none.rs").has_value());
  EXPECT_FALSE(e->file_version("repo", "src/none.rs").has_value());
  // Shard index or docid out of range: absent, never an error.
  EXPECT_EQ(e->cached_content(7, 0), nullptr);
  EXPECT_EQ(e->cached_content(0, 99), nullptr);
  auto buf = e->cached_content(at->shard, at->docid);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(*buf, "new\n");
  EXPECT_EQ(e->visible_repos(), std::vector<std::string>{"repo"});
}

TEST(EngineLocate, LayersWinOverBase) {
  TempDir tmp;
  std::string root = tmp.sub("base");
  write_test_shard(tmp.sub("base/shards"), {{"repo", "a.rs", "base\n"}, {"repo", "b.rs", "b\n"}},
                   5000);
  std::string layer = tmp.sub("layer");
  write_test_shard(layer, {{"repo", "a.rs", "overlay\n"}}, 1000);  // older, but a layer
  index::Visibility vis;
  vis.hidden.insert({"repo", "b.rs"});
  auto e = Engine::open_layered(root, {layer}, std::move(vis));
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  EXPECT_EQ((*e)->root(), root);
  EXPECT_EQ((*e)->file_content("repo", "a.rs"), "overlay\n");
  EXPECT_FALSE((*e)->locate_doc("repo", "b.rs").has_value());
  // A missing layer contributes nothing.
  auto e2 = Engine::open_layered(root, {tmp.path() + "/nope"}, {});
  ASSERT_TRUE(e2.ok());
  EXPECT_EQ((*e2)->file_content("repo", "a.rs"), "base\n");
}

TEST(EngineStats, CountsWithoutVisibility) {
  TempDir tmp;
  std::string dir = tmp.sub("shards");
  write_test_shard(dir, {{"web", "a.rs", "0123456789"}, {"api", "b.rs", "01234"}}, 1000);
  write_test_shard(dir, {{"web", "a.rs", "abc"}, {"cli", "c.rs", "xy"}}, 2000);
  {
    // Tombstone b.rs (docid 1 of the older shard, index 1 in the set), plus docids beyond the
    // shard's documents, which must not be subtracted from its count.
    auto set = index::ShardSet::open_dir(dir);
    ASSERT_TRUE(set.ok());
    std::vector<uint32_t> ids{1, 7, 4000000000u};
    ASSERT_TRUE(set->shard_mut(1).delete_docs(ids).ok());
  }
  auto e = must_open(tmp.path());
  ASSERT_TRUE(e);
  EngineStats st = e->stats();
  EXPECT_EQ(st.repos, (std::vector<std::string>{"web", "cli", "api"}));
  EXPECT_EQ(st.doc_count, 3u);         // shadowed a.rs counted, tombstoned b.rs not
  EXPECT_EQ(st.total_raw_bytes, 20u);  // tombstoned bytes included
  EXPECT_EQ(st.shard_count, 2u);
  EXPECT_EQ(st.cas_entries, 0u);
  uint64_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files += entry.file_size();
  EXPECT_EQ(st.index_bytes, files);
  EXPECT_EQ(e->visible_repos(), (std::vector<std::string>{"cli", "web"}));
}

TEST(EngineRepoScope, Table) {
  TempDir tmp;
  write_test_shard(tmp.sub("shards"), {{"web", "a", "x"}, {"webapp", "b", "y"}});
  auto e = must_open(tmp.path());
  ASSERT_TRUE(e);
  struct Case {
    std::string_view query;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"fix repo:Web", "web"},           // exact (case folded) wins over containment
      {"repo:we", std::nullopt},         // two candidates contain it
      {"repo:app", "webapp"},            // the only one containing it
      {"repo:sess", "sessions"},         // always a candidate
      {"repo: repo:web", std::nullopt},  // the first repo: piece is empty
      {"REPO:web", std::nullopt},        // not a scope piece
      {"nothing here", std::nullopt},
      {"x\xE3\x80\x80repo:WEBAPP", "webapp"},  // split at Unicode white space
      {"repo:zzz", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(e->repo_scope(c.query), c.want);
  }
}

TEST(BoundedCacheTest, EmptiedWhenFull) {
  BoundedCache<int, std::shared_ptr<const int>> cache;
  for (int i = 0; i < 511; ++i) cache.put(i, std::make_shared<const int>(i));
  EXPECT_EQ(cache.size(), 511u);
  auto kept = cache.get(3);
  cache.put(511, std::make_shared<const int>(511));
  EXPECT_EQ(cache.size(), 512u);
  cache.put(512, std::make_shared<const int>(512));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.get(3).has_value());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(**kept, 3);  // a handed-out value outlives its entry
  // Replacing a key does not grow the cache.
  cache.put(512, std::make_shared<const int>(0));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(BoundedCacheTest, EmptiedWhenBytesWouldPassTheBound) {
  struct Len {
    uint64_t operator()(const std::shared_ptr<const std::string>& v) const { return v->size(); }
  };
  using Cache = BoundedCache<int, std::shared_ptr<const std::string>, std::hash<int>, Len, 10>;
  Cache cache;
  auto text = [](size_t n) { return std::make_shared<const std::string>(n, 'x'); };
  cache.put(1, text(4));
  cache.put(2, text(6));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.bytes(), 10u);
  cache.put(2, text(5));  // a replacement gives back the old value's bytes
  EXPECT_EQ(cache.bytes(), 9u);
  cache.put(3, text(2));  // 11 > 10: emptied whole, then inserted
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.bytes(), 2u);
  cache.put(4, text(11));  // larger than the whole bound: not kept, nothing dropped
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.get(4).has_value());
  // The engine's content cache holds 256 MiB at most.
  EXPECT_EQ(ContentCache::kByteBound, 256ull << 20);
}

TEST(EngineCaches, InheritOnlyIntoEmptyCaches) {
  TempDir tmp;
  write_test_shard(tmp.sub("shards"), {{"r", "a.rs", "aaa\n"}, {"r", "b.rs", "bbb\n"}});
  auto old_engine = must_open(tmp.path());
  auto fresh = must_open(tmp.path());
  ASSERT_TRUE(old_engine && fresh);
  ASSERT_NE(old_engine->cached_content(0, 0), nullptr);
  ASSERT_NE(old_engine->cached_content(0, 1), nullptr);
  auto outline = std::make_shared<const std::vector<symbols::OutlineItem>>();
  old_engine->outline_cache().put({BlobId::from_content("aaa\n"), Lang::kRust}, outline);

  // The new engine already holds one content entry: it keeps exactly that one, while its empty
  // outline cache takes over the old outlines.
  ASSERT_NE(fresh->cached_content(0, 1), nullptr);
  fresh->inherit_caches(*old_engine);
  auto got = fresh->outline_cache().get({BlobId::from_content("aaa\n"), Lang::kRust});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), outline.get());  // shared, not copied

  auto third = must_open(tmp.path());
  third->inherit_caches(*old_engine);
  // Both content entries were taken over: reading one now hits the shared buffer.
  auto a_old = old_engine->cached_content(0, 0);
  auto a_new = third->cached_content(0, 0);
  EXPECT_EQ(a_old.get(), a_new.get());
  old_engine.reset();
  EXPECT_EQ(*a_new, "aaa\n");  // outlives the engine it came from
}

// A content decompressed apart is kept under the document's blob, so the engine's own reads
// find it; the keeping stops at the bounds given (and short of a full cache) without dropping
// anything the cache holds, and names no document the engine does not have.
TEST(EngineCaches, KeptDocumentsAreReadBackWithinTheirBounds) {
  TempDir tmp;
  write_test_shard(tmp.sub("shards"),
                   {{"r", "a.rs", "aaa\n"}, {"r", "b.rs", "bbb\n"}, {"r", "c.rs", "ccc\n"}});
  auto e = must_open(tmp.path());
  ASSERT_TRUE(e);
  auto text = [](const char* t) { return std::make_shared<const CachedContent>(t); };
  const CachedContentPtr a = text("aaa\n");
  EXPECT_FALSE(e->keep_document(1, 0, a, 8, 1024));  // no such shard
  EXPECT_FALSE(e->keep_document(0, 9, a, 8, 1024));  // no such document
  EXPECT_FALSE(e->keep_document(0, 0, a, 8, 3));     // larger than the bytes allowed
  EXPECT_FALSE(e->keep_document(0, 0, nullptr, 8, 1024));
  ASSERT_TRUE(e->keep_document(0, 0, a, 2, 1024));
  EXPECT_EQ(e->cached_document(0, 0).get(), a.get());
  EXPECT_TRUE(e->keep_document(0, 1, text("bbb\n"), 2, 1024));
  EXPECT_FALSE(e->keep_document(0, 2, text("ccc\n"), 2, 1024));  // two entries held already
  EXPECT_FALSE(e->keep_document(0, 2, text("ccc\n"), 8, 9));     // 8 bytes held, 4 more
  EXPECT_EQ(e->cached_document(0, 0).get(), a.get());            // nothing was dropped
  EXPECT_EQ(e->cached_document(0, 2)->text(), "ccc\n");          // read from the shard
}

// A search's answer without its timing.
std::string answer(const Engine& engine, const std::string& text) {
  auto q = parse(text);
  EXPECT_TRUE(q.ok());
  SearchResult r = engine.search_with_cap_lines(*q, 50, kDefaultMaxDocs, 3);
  r.took_ms = 0;
  EXPECT_FALSE(r.unreadable.has_value());
  return dump_json(to_json(r));
}

// The engine that keeps verified contents answers as a fresh engine without the cache after
// every change of the index underneath: a reload (a new engine sharing the old one's cache), a
// re-index that shadows a document and tombstones its old copy, a shard written with the same
// docids for other contents, and a merge that renumbers every document.
TEST(EngineCaches, KeptContentsAnswerAsAnUncachedEngineWhileTheIndexChanges) {
  TempDir tmp;
  const std::string dir = tmp.sub("shards");
  write_test_shard(dir,
                   {{"r", "a.rs", "fn alpha() {}\nlet beta = 1;\n"},
                    {"r", "b.rs", "// alpha beta gamma\n"},
                    {"s", "c.rs", "gamma();\n"}},
                   1000);
  const std::vector<std::string> queries = {"alpha", "beta", "gamma", "delta", "alpha beta"};

  std::unique_ptr<Engine> cached = must_open(tmp.path());
  ASSERT_TRUE(cached);
  cached->keep_verified_contents();
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    std::unique_ptr<Engine> plain = must_open(tmp.path());
    ASSERT_TRUE(plain);
    for (const std::string& q : queries) {
      SCOPED_TRACE(q);
      EXPECT_EQ(answer(*cached, q), answer(*plain, q));
      EXPECT_EQ(answer(*cached, q), answer(*plain, q));  // the second time from the cache
    }
  };
  // The engine a server opens after a change takes over its predecessor's cache.
  auto reload = [&] {
    std::unique_ptr<Engine> fresh = must_open(tmp.path());
    ASSERT_TRUE(fresh);
    fresh->inherit_caches(*cached);
    EXPECT_EQ(fresh->verified_contents(), cached->verified_contents());
    cached = std::move(fresh);
  };
  check("first open");
  ASSERT_GT(cached->verified_contents()->size(), 0u);

  // Re-index: a.rs changes (the new copy shadows it) and b.rs goes (tombstoned in place).
  write_test_shard(dir, {{"r", "a.rs", "fn delta() {}\nlet gamma = 2;\n"}}, 2000);
  {
    auto set = index::ShardSet::open_dir(dir);
    ASSERT_TRUE(set.ok());
    ASSERT_EQ(set->size(), 2u);
    const std::vector<uint32_t> gone = {0, 1};
    ASSERT_TRUE(set->shard_mut(1).delete_docs(gone).ok());
  }
  reload();
  check("after a re-index");

  // A shard whose docids 0 and 1 hold other contents than the first shard's did, then
  // compaction: every live document moves into one new shard under new docids.
  testing::same_docids_then_merge(
      dir, {{"t", "x.rs", "alpha delta\n"}, {"t", "y.rs", "beta alpha\n"}}, reload, check);
}

TEST(EngineConcurrency, SharedByManyThreads) {
  TempDir tmp;
  std::vector<TestDoc> docs;
  for (int i = 0; i < 40; ++i) {
    docs.push_back(
        {"r", "f" + std::to_string(i) + ".txt", "alpha beta " + std::to_string(i) + "\n"});
  }
  write_test_shard(tmp.sub("shards"), docs);
  auto e = must_open(tmp.path());
  ASSERT_TRUE(e);
  auto q = parse("alpha");
  ASSERT_TRUE(q.ok());
  // First uses of the locator, the visible list and the caches race here.
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        int k = (t * 7 + i) % 40;
        std::string path = "f" + std::to_string(k) + ".txt";
        auto at = e->locate_doc("r", path);
        if (!at) ++bad;
        auto buf = at ? e->cached_content(at->shard, at->docid) : nullptr;
        if (!buf || buf->find(" " + std::to_string(k) + "\n") == std::string::npos) ++bad;
        if (e->search_with_cap_lines(*q, 100, kDefaultMaxDocs, 1).hits.size() != 40) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(EngineFilters, RepoNameFromShardTable) {
  TempDir tmp;
  write_test_shard(tmp.sub("shards"), {{"Backend", "src/a.rs", "x"}});
  auto e = must_open(tmp.path());
  ASSERT_TRUE(e);
  auto q = parse("repo:backend x");
  ASSERT_TRUE(q.ok());
  DocMeta meta = *e->shards().shard(0).doc(0);
  EXPECT_TRUE(e->filters_pass(*q, 0, meta));
  meta.repo_id = 9;  // beyond the table: the empty name
  EXPECT_FALSE(e->filters_pass(*q, 0, meta));
  EXPECT_FALSE(e->filters_pass(*q, 5, meta));
  EXPECT_TRUE(e->filters_pass(*parse("x"), 5, meta));
}

// Opening a set and answering a search touches the compressed contents of the shards that hold
// candidates only: the other shards never build their zstd decoding dictionary.
TEST(EngineLaziness, SearchBuildsOnlyTheCandidateShardsDictionary) {
  TempDir tmp;
  // Shards of more than 100 documents carry a dictionary.
  for (int s = 0; s < 3; ++s) {
    std::vector<TestDoc> docs;
    for (int i = 0; i < 110; ++i) {
      std::string body = "func helper_" + std::to_string(i) + "() int { return " +
                         std::to_string(i * 7 + s) + " }\n";
      if (s == 1 && i == 42) body += "// needle_only_in_shard_one\n";
      docs.push_back({"r" + std::to_string(s), "f" + std::to_string(i) + ".go", body});
    }
    write_test_shard(tmp.sub("shards"), docs, 1000 + uint64_t(s));
  }
  auto e = must_open(tmp.path());
  ASSERT_TRUE(e);
  ASSERT_EQ(e->shards().size(), 3u);
  for (const index::Shard& s : e->shards().shards()) {
    ASSERT_TRUE(s.meta().zstd_dict);
    EXPECT_FALSE(s.dictionary_built());
  }
  auto q = parse("needle_only_in_shard_one");
  ASSERT_TRUE(q.ok());
  SearchResult r = e->search_with_cap_lines(*q, 10, kDefaultMaxDocs, 1);
  ASSERT_EQ(r.hits.size(), 1u);
  size_t built = 0;
  for (size_t i = 0; i < e->shards().size(); ++i) {
    const index::Shard& s = e->shards().shard(i);
    bool holds = s.repos() == std::vector<std::string>{"r1"};
    EXPECT_EQ(s.dictionary_built(), holds) << s.path();
    built += s.dictionary_built();
  }
  EXPECT_EQ(built, 1u);
}

}  // namespace
}  // namespace korvane::query
