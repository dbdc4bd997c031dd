#include "index/shard_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/file_util.h"
#include "index/shard_testing.h"

namespace korvane::index {
namespace {

using testing::make_doc;
using testing::TempDir;
using testing::TestDoc;
using testing::write_shard;

std::vector<std::string> visible_paths(const ShardSet& set) {
  std::vector<std::string> out;
  for (const auto& d : set.cache().docs)
    out.push_back(set.shard(d.shard).repos()[d.meta.repo_id] + ":" + std::string(d.meta.path) +
                  "@" + std::to_string(d.shard));
  return out;
}

TEST(ShardSet, MissingFolderIsEmpty) {
  auto set = ShardSet::open_dir("/nonexistent/korvane/shards");
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->size(), 0u);
  EXPECT_TRUE(set->cache().docs.empty());
  EXPECT_TRUE(set->postings("abc").empty());
  EXPECT_TRUE(set->posting_doc_ids("abc").empty());
}

TEST(ShardSet, NewestCopyWinsAndTombstonesUncover) {
  TempDir dir;
  std::string old_path = write_shard(
      dir.path(), {make_doc("a.rs", "fn old_a() {}"), make_doc("b.rs", "fn b() {}")}, {"r"}, 100);
  std::string new_path = write_shard(dir.path(), {make_doc("a.rs", "fn new_a() {}")}, {"r"}, 200);
  write_shard(dir.path(), {make_doc("a.rs", "fn other_repo() {}")}, {"other"}, 150);
  auto set = ShardSet::open_dir(dir.path());
  ASSERT_TRUE(set.ok()) << set.error().to_string();
  ASSERT_EQ(set->size(), 3u);
  EXPECT_EQ(set->shard(0).path(), new_path);
  EXPECT_EQ(set->shard(2).path(), old_path);
  EXPECT_EQ(visible_paths(*set),
            (std::vector<std::string>{"r:a.rs@0", "other:a.rs@1", "r:b.rs@2"}));
  // Grams: the cursors see every copy, posting_doc_ids only the visible one.
  EXPECT_EQ(set->postings("fn ").size(), 3u);
  auto ids = set->posting_doc_ids("_a(");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], (DocAddr{0, 0}));
  EXPECT_TRUE(set->posting_doc_ids("old").empty());
  // Tombstone the new copy: the old one shows on the next open.
  set->clear_cache();
  uint32_t zero = 0;
  ASSERT_TRUE(set->shard_mut(0).delete_docs({&zero, 1}).ok());
  EXPECT_EQ(visible_paths(*set),
            (std::vector<std::string>{"other:a.rs@1", "r:a.rs@2", "r:b.rs@2"}));
  auto again = ShardSet::open_dir(dir.path());
  EXPECT_EQ(visible_paths(*again),
            (std::vector<std::string>{"other:a.rs@1", "r:a.rs@2", "r:b.rs@2"}));
  EXPECT_EQ(again->posting_doc_ids("old").size(), 1u);
}

// posting_union kept to the visible documents is posting_doc_ids, gram by gram, and any_visible
// on a fresh open says what the visible set says, as the folder changes under later opens.
void expect_union_and_any_agree(const std::string& dir, Visibility vis = {}, bool layered = false,
                                const std::vector<std::string>& grams = {"fn ", "_a(", "old"}) {
  auto open = [&]() {
    return layered ? ShardSet::open_layers({dir}, vis) : ShardSet::open_dir(dir);
  };
  auto fresh = open();
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  const bool any = fresh->any_visible();
  auto walked = open();
  ASSERT_TRUE(walked.ok());
  EXPECT_EQ(any, !walked->visible_ids().empty());
  EXPECT_EQ(walked->any_visible(), any);  // answered from the built set
  for (const std::string& gram : grams) {
    SCOPED_TRACE(gram);
    std::vector<ShardPostings> lists;
    for (size_t i = 0; i < fresh->size(); ++i)
      if (auto body = fresh->shard(i).gram_postings(gram)) lists.push_back({i, *body});
    std::vector<DocAddr> united = fresh->posting_union(lists);
    EXPECT_TRUE(std::is_sorted(united.begin(), united.end()));
    fresh->keep_visible(united);
    EXPECT_EQ(united, walked->posting_doc_ids(gram));
  }
}

// posting_intersection is posting_union of each group, intersected, and records the same damage
// in each shard, met in the same order: lists damaged in two groups of one shard leave the first
// group's damage.
TEST(ShardSet, IntersectionIsTheUnionsIntersected) {
  TempDir dir;
  write_shard(dir.path(),
              {make_doc("a.rs", "fn alpha() { beta(); }"), make_doc("b.rs", "fn beta() {}"),
               make_doc("c.rs", "FN ALPHA BETA"), make_doc("d.rs", "let gamma = 1;")},
              {"r"}, 100);
  write_shard(dir.path(), {make_doc("e.rs", "alpha beta gamma"), make_doc("f.rs", "beta only")},
              {"s"}, 200);
  write_shard(dir.path(), {make_doc("g.rs", "alpha")}, {"t"}, 300);
  const std::string cut(3, '\x01');  // "posting block header cut short"
  const std::string none;            // "empty posting list"
  struct Case {
    std::string_view name;
    std::vector<std::string> grams;  // "~" before a gram: every case variant
    std::vector<std::pair<size_t, const std::string*>> damaged;  // (group, bytes) in shard 1
  };
  const Case cases[] = {
      {"one gram", {"lph"}, {}},
      {"shared grams", {"bet", "alp", "pha"}, {}},
      {"a gram only some shards hold", {"gam", "alp"}, {}},
      {"no shared document", {"gam", "onl"}, {}},
      {"a gram no shard holds", {"alp", "zzz"}, {}},
      {"case variants", {"~alp", "~bet"}, {}},
      {"damage in a shard already out", {"onl", "gam", "alp"}, {{2, &cut}}},
      {"damage in two groups of one shard", {"bet", "alp"}, {{0, &cut}, {1, &none}}},
      {"the same, the other way round", {"bet", "alp"}, {{0, &none}, {1, &cut}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto by_union = ShardSet::open_dir(dir.path());
    auto by_intersection = ShardSet::open_dir(dir.path());
    ASSERT_TRUE(by_union.ok() && by_intersection.ok());
    std::vector<std::vector<ShardPostings>> groups(c.grams.size());
    for (size_t g = 0; g < c.grams.size(); ++g) {
      const bool any_case = c.grams[g][0] == '~';
      const std::string gram = any_case ? c.grams[g].substr(1) : c.grams[g];
      for (size_t i = 0; i < by_union->size(); ++i) {
        std::vector<ByteView> bodies;
        if (any_case) {
          by_union->shard(i).gram_postings_any_case(gram, bodies);
        } else if (auto body = by_union->shard(i).gram_postings(gram)) {
          bodies.push_back(*body);
        }
        for (const auto& [group, bytes] : c.damaged)
          if (group == g && i == 1)
            bodies.push_back({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
        for (ByteView b : bodies) groups[g].push_back({i, b});
      }
    }
    std::vector<std::vector<DocAddr>> unions;
    for (const auto& g : groups) unions.push_back(by_union->posting_union(g));
    std::vector<DocAddr> expected = unions[0];
    for (size_t g = 1; g < unions.size(); ++g) {
      std::vector<DocAddr> kept;
      std::set_intersection(expected.begin(), expected.end(), unions[g].begin(), unions[g].end(),
                            std::back_inserter(kept));
      expected = std::move(kept);
    }
    std::vector<std::span<const ShardPostings>> spans(groups.begin(), groups.end());
    EXPECT_EQ(by_intersection->posting_intersection(spans), expected);
    for (size_t i = 0; i < by_union->size(); ++i) {
      std::optional<Error> want = by_union->shard(i).lookup_damage();
      std::optional<Error> got = by_intersection->shard(i).lookup_damage();
      ASSERT_EQ(got.has_value(), want.has_value()) << "shard " << i;
      if (want) {
        EXPECT_EQ(got->to_string(), want->to_string()) << "shard " << i;
      }
    }
    EXPECT_EQ(by_union->lookup_damage().has_value(), !c.damaged.empty());
  }
}

TEST(ShardSet, UnionKeptToVisibleAndAnyVisibleAsTheFolderChanges) {
  TempDir dir;
  expect_union_and_any_agree(dir.path());  // no folder content: nothing visible
  std::string old_path = write_shard(
      dir.path(), {make_doc("a.rs", "fn old_a() {}"), make_doc("b.rs", "fn b() {}")}, {"r"}, 100);
  expect_union_and_any_agree(dir.path());
  write_shard(dir.path(), {make_doc("a.rs", "fn new_a() {}")}, {"r"}, 200);
  write_shard(dir.path(), {make_doc("a.rs", "fn other_old() {}")}, {"other"}, 150);
  expect_union_and_any_agree(dir.path());
  // Deletions: the newest shard emptied, then every shard.
  for (size_t shard : {0, 1, 2}) {
    auto set = ShardSet::open_dir(dir.path());
    ASSERT_TRUE(set.ok());
    std::vector<uint32_t> all;
    for (uint32_t d = 0; d < set->shard(shard).doc_count(); ++d) all.push_back(d);
    ASSERT_TRUE(set->shard_mut(shard).delete_docs(all).ok());
    // The same set, its cache emptied, answers for the deletion too.
    set->clear_cache();
    const bool any = set->any_visible();
    EXPECT_EQ(any, !set->visible_ids().empty());
    expect_union_and_any_agree(dir.path());
    EXPECT_EQ(any, shard < 2);
  }
  // Compaction of what is left: nothing visible before, nothing after.
  {
    auto set = ShardSet::open_dir(dir.path());
    ASSERT_TRUE(set.ok());
    ASSERT_TRUE(set->merge(dir.path(), 1).ok());
  }
  expect_union_and_any_agree(dir.path());

  // Layers: a filter that lets nothing through, one that lets the older shard's repository
  // through, and hidden pairs (the only visible document hidden, then not).
  TempDir layer;
  write_shard(layer.path(), {make_doc("a.rs", "fn old_a() {}")}, {"blocked"}, 300);
  write_shard(layer.path(), {make_doc("a.rs", "fn b() {}"), make_doc("c.rs", "fn c()")}, {"r"},
              100);
  Visibility none;
  none.filter = [](std::string_view) { return false; };
  expect_union_and_any_agree(layer.path(), none, true);
  Visibility some;
  some.filter = [](std::string_view repo) { return repo != "blocked"; };
  expect_union_and_any_agree(layer.path(), some, true);
  // The shard of "blocked" alone is left out of the set: no lookup reads it.
  auto filtered = ShardSet::open_layers({layer.path()}, some);
  ASSERT_TRUE(filtered.ok());
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ(filtered->shard(0).repos(), std::vector<std::string>{"r"});
  Visibility hidden = some;
  hidden.hidden.insert({"r", "a.rs"});
  expect_union_and_any_agree(layer.path(), hidden, true);
  hidden.hidden.insert({"r", "c.rs"});
  expect_union_and_any_agree(layer.path(), hidden, true);
}

// A set opened again with the previous one to reuse answers as a fresh open of the folder
// does, whatever changed in between; only files left as they were share the earlier mapping.
TEST(ShardSet, ReopenWithReuseAnswersAsAFreshOpen) {
  TempDir dir;
  // Written "long ago", so that a later write in place shows in the file's times.
  auto age = [](const std::string& path) {
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const std::string oldest = write_shard(
      dir.path(), {make_doc("a.rs", "fn old_a() {}"), make_doc("b.rs", "fn b() {}")}, {"r"}, 100);
  const std::string other =
      write_shard(dir.path(), {make_doc("a.rs", "fn other() {}")}, {"o"}, 150);
  const std::string newest =
      write_shard(dir.path(), {make_doc("a.rs", "fn new_a() {}")}, {"r"}, 200);
  for (const std::string& p : {oldest, other, newest}) age(p);

  auto mapped_at = [](const ShardSet& set, const std::string& path) -> const uint8_t* {
    for (const Shard& s : set.shards())
      if (s.path() == path) return s.section(section::kMeta)->data();
    return nullptr;
  };
  auto expect_as_fresh = [&](const ShardSet& reused) {
    auto fresh = ShardSet::open_dir(dir.path());
    ASSERT_TRUE(fresh.ok()) << fresh.error().message();
    EXPECT_EQ(visible_paths(reused), visible_paths(*fresh));
    for (const char* gram : {"fn ", "_a(", "old", "oth"})
      EXPECT_EQ(reused.posting_doc_ids(gram), fresh->posting_doc_ids(gram)) << gram;
    ASSERT_EQ(reused.size(), fresh->size());
    for (size_t i = 0; i < reused.size(); ++i) {
      EXPECT_EQ(reused.shard(i).tombstones().to_vector(), fresh->shard(i).tombstones().to_vector());
      EXPECT_EQ(reused.shard(i).identity(), fresh->shard(i).identity());
    }
  };

  auto first = ShardSet::open_dir(dir.path());
  ASSERT_TRUE(first.ok());
  // Nothing changed: every shard is the earlier one's mapping.
  auto same = ShardSet::open_dir(dir.path(), &*first);
  ASSERT_TRUE(same.ok());
  expect_as_fresh(*same);
  for (const std::string& p : {oldest, other, newest})
    EXPECT_EQ(mapped_at(*same, p), mapped_at(*first, p)) << p;

  // Deletions written by another value of the newest shard (its TOMBSTONES, in place), a new
  // shard and a layered open reusing a plain one.
  {
    auto writer = ShardSet::open_dir(dir.path());
    ASSERT_TRUE(writer.ok());
    uint32_t zero = 0;
    ASSERT_TRUE(writer->shard_mut(0).delete_docs({&zero, 1}).ok());
  }
  write_shard(dir.path(), {make_doc("c.rs", "fn other_c() {}")}, {"o"}, 300);
  auto after_delete = ShardSet::open_dir(dir.path(), &*same);
  ASSERT_TRUE(after_delete.ok());
  expect_as_fresh(*after_delete);
  EXPECT_EQ(mapped_at(*after_delete, oldest), mapped_at(*first, oldest));
  auto layered = ShardSet::open_layers({dir.path()}, {}, &*after_delete);
  ASSERT_TRUE(layered.ok());
  expect_as_fresh(*layered);

  // Compaction: the merged inputs are gone, their compound shard is new.
  {
    auto set = ShardSet::open_dir(dir.path());
    ASSERT_TRUE(set.ok());
    ASSERT_TRUE(set->merge(dir.path(), 2).ok());
  }
  // Every file aged again, so that the write in place below shows in the times whatever the
  // clock's granularity.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().extension() == ".vrsk") age(entry.path().string());
  auto after_merge = ShardSet::open_dir(dir.path(), &*after_delete);
  ASSERT_TRUE(after_merge.ok());
  expect_as_fresh(*after_merge);

  // Damage written in place into a shard the reused set holds: reported as a fresh open reports
  // it, not hidden behind the earlier checks.
  const std::string damaged = after_merge->shard(0).path();
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.write("XXXX", 4);
  }
  auto fresh = ShardSet::open_dir(dir.path());
  ASSERT_FALSE(fresh.ok());
  auto reused = ShardSet::open_dir(dir.path(), &*after_merge);
  ASSERT_FALSE(reused.ok());
  EXPECT_EQ(reused.error().to_string(), fresh.error().to_string());
}

TEST(ShardSet, SameSecondOrderedByNameDescending) {
  TempDir dir;
  std::string first = write_shard(dir.path(), {make_doc("x", "one")}, {"r"}, 500);
  std::string second = write_shard(dir.path(), {make_doc("x", "two")}, {"r"}, 500);
  ASSERT_LT(first, second);
  auto set = ShardSet::open_dir(dir.path());
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->shard(0).path(), second);
  EXPECT_EQ(*set->shard(0).content(set->cache().docs[0].docid), "two");
}

TEST(ShardSet, LeftoversAndCorruptShards) {
  TempDir dir;
  write_shard(dir.path(), {make_doc("x", "one")});
  std::string stale = dir.file("shard-01ARZ3NDEKTSV4RRFFQ69G5FAV.stale");
  std::string tmp = dir.file("shard-01ARZ3NDEKTSV4RRFFQ69G5FAW.vrsk.tmp");
  std::string hidden = dir.file(".vrsk");
  for (const auto& p : {stale, tmp, hidden}) std::ofstream(p) << "junk";
  auto set = ShardSet::open_dir(dir.path());
  ASSERT_TRUE(set.ok()) << set.error().to_string();
  EXPECT_EQ(set->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(tmp));
  std::ofstream(dir.file("shard-bad.vrsk")) << std::string(100, 'x');
  auto bad = ShardSet::open_dir(dir.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "reading " + dir.file("shard-bad.vrsk"));
  EXPECT_EQ(bad.error().chain().back(), "shard: bad magic (not VRSKSHD1)");
}

// A folder with several damaged shards reports the first damaged name it lists, on every open:
// the error does not depend on which open fails first.
TEST(ShardSet, FirstDamagedShardInListingOrderIsReported) {
  TempDir dir;
  for (int i = 0; i < 4; ++i)
    write_shard(dir.path(), {make_doc("f" + std::to_string(i), "text " + std::to_string(i))});
  // Damage of two kinds, found at different points of an open.
  std::ofstream(dir.file("shard-bad1.vrsk")) << std::string(100, 'x');
  std::ofstream(dir.file("shard-bad2.vrsk")) << std::string(10, 'x');
  std::string first;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("shard-bad", 0) == 0) {
      first = e.path().string();
      break;
    }
  }
  ASSERT_FALSE(first.empty());
  for (int round = 0; round < 20; ++round) {
    auto set = ShardSet::open_dir(dir.path());
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().message(), "reading " + first);
  }
}

// A reader that answers from what opens leaves damaged shards out and lists them, in name order,
// each with the error a failing open gives; the sound shards answer as without them.
TEST(ShardSet, DamagedShardsAreLeftOutWhenAsked) {
  TempDir dir;
  write_shard(dir.path(), {make_doc("a.rs", "fn a() {}")}, {"r"}, 100);
  write_shard(dir.path(), {make_doc("b.rs", "fn b() {}")}, {"r"}, 200);
  std::ofstream(dir.file("shard-bad2.vrsk")) << std::string(10, 'x');
  std::ofstream(dir.file("shard-bad1.vrsk")) << std::string(100, 'x');
  auto strict = ShardSet::open_dir(dir.path());
  ASSERT_FALSE(strict.ok());
  auto set = ShardSet::open_dir(dir.path(), nullptr, OnDamagedShard::kLeaveOut);
  ASSERT_TRUE(set.ok()) << set.error().to_string();
  EXPECT_EQ(visible_paths(*set), (std::vector<std::string>{"r:b.rs@0", "r:a.rs@1"}));
  ASSERT_EQ(set->unopened().size(), 2u);
  EXPECT_EQ(set->unopened()[0].path, dir.file("shard-bad1.vrsk"));
  EXPECT_EQ(set->unopened()[0].error.to_string(),
            "reading " + dir.file("shard-bad1.vrsk") + ": shard: bad magic (not VRSKSHD1)");
  EXPECT_EQ(set->unopened()[1].path, dir.file("shard-bad2.vrsk"));
  EXPECT_TRUE(
      set->unopened()[1].error.to_string().starts_with("reading " + dir.file("shard-bad2.vrsk")))
      << set->unopened()[1].error.to_string();
  // Reopened over it: the sound shards are shared, the damaged ones listed again.
  auto again = ShardSet::open_dir(dir.path(), &*set, OnDamagedShard::kLeaveOut);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(again->unopened().size(), 2u);
}

TEST(ShardSet, LayersHiddenPairsAndFilter) {
  TempDir overlay, base;
  write_shard(overlay.path(), {make_doc("a.rs", "overlay copy")}, {"r"}, 100);
  write_shard(
      base.path(),
      {make_doc("a.rs", "base copy"), make_doc("secret.rs", "hidden"), make_doc("c.rs", "c", 1)},
      {"r", "blocked"}, 900);
  Visibility vis;
  vis.hidden.insert({"r", "secret.rs"});
  vis.filter = [](std::string_view repo) { return repo != "blocked"; };
  auto set = ShardSet::open_layers({overlay.path(), base.path()}, std::move(vis));
  ASSERT_TRUE(set.ok());
  EXPECT_TRUE(set->layered());
  // The overlay shadows the base even though the base shard is newer.
  EXPECT_EQ(visible_paths(*set), (std::vector<std::string>{"r:a.rs@0"}));
  EXPECT_EQ(set->visible_ids().size(), 1u);
  EXPECT_EQ(set->visible_docs()[0].meta.path, "a.rs");
  auto merged = set->merge(overlay.path(), 1);
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error().message(), "a layered shard set is compacted one layer at a time");
}

// A layer may name shard files rather than a folder: only those are laid over the base, whatever
// else their folder holds, and a named file that is missing fails the open.
TEST(ShardSet, LayersOfNamedShardFiles) {
  TempDir overlay, base;
  const std::string kept = write_shard(overlay.path(), {make_doc("a.rs", "kept copy")}, {"r"}, 100);
  write_shard(overlay.path(), {make_doc("b.rs", "stray copy")}, {"r"}, 200);
  const std::string other = write_shard(overlay.path(), {make_doc("c.rs", "other")}, {"o"}, 50);
  write_shard(base.path(), {make_doc("a.rs", "base"), make_doc("b.rs", "base")}, {"r"}, 900);
  auto set = ShardSet::open_layers({kept, other, base.path()}, {});
  ASSERT_TRUE(set.ok()) << set.error().to_string();
  EXPECT_EQ(visible_paths(*set), (std::vector<std::string>{"r:a.rs@0", "o:c.rs@1", "r:b.rs@2"}));
  // Opened again with the first set to reuse.
  auto again = ShardSet::open_layers({kept, base.path()}, {}, &*set);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(visible_paths(*again), (std::vector<std::string>{"r:a.rs@0", "r:b.rs@1"}));
  // A filter that hides a named shard's only repository leaves it out.
  Visibility only_r;
  only_r.filter = [](std::string_view repo) { return repo == "r"; };
  auto filtered = ShardSet::open_layers({other, kept}, std::move(only_r));
  ASSERT_TRUE(filtered.ok());
  EXPECT_EQ(visible_paths(*filtered), (std::vector<std::string>{"r:a.rs@0"}));
  ASSERT_EQ(::unlink(kept.c_str()), 0);
  auto gone = ShardSet::open_layers({kept, base.path()}, {});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().sys_errno(), ENOENT) << gone.error().to_string();
}

TEST(ShardSet, RepoIdBeyondTableIsNeitherWrittenNorRead) {
  TempDir dir;
  EXPECT_EQ(write_shard(dir.path(), {make_doc("a", "aaa", 0), make_doc("b", "bbb", 3)}, {"r"}), "");
  EXPECT_TRUE(ShardSet::open_dir(dir.path())->shards().empty());
}

TEST(ShardSet, SymbolAndCallPostingsFilteredByVisibility) {
  TempDir dir;
  write_shard(dir.path(),
              {make_doc("a.rs", "fn run() {}", 0, {{"run", SymbolKind::kFn, 1, 3, "Old"}},
                        {{"go", "run", 1}})},
              {"r"}, 1);
  write_shard(dir.path(),
              {make_doc("a.rs", "fn run() { go() }", 0, {{"run", SymbolKind::kFn, 1, 3, "New"}},
                        {{"go", "run", 1}}),
               make_doc("b.rs", "fn go() {}", 0, {{"go", SymbolKind::kFn, 1, 3, ""}})},
              {"r"}, 2);
  auto set = ShardSet::open_dir(dir.path());
  auto visible = set->visible_ids();
  auto syms = set->symbol_postings_visible("run", visible);
  ASSERT_EQ(syms.size(), 1u);
  EXPECT_EQ(syms[0].container, "New");
  EXPECT_EQ(syms[0].shard, 0u);
  auto calls = set->call_postings_visible("go", visible);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].caller, "run");
  EXPECT_TRUE(set->symbol_postings_visible("run", {}).empty());
}

TEST(ShardSet, CacheIsBuiltOnceAcrossThreads) {
  TempDir dir;
  std::vector<TestDoc> docs;
  for (int i = 0; i < 50; ++i) docs.push_back(make_doc("f" + std::to_string(i), "text"));
  write_shard(dir.path(), docs);
  auto set = ShardSet::open_dir(dir.path());
  std::vector<const VisibleCache*> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { seen[size_t(t)] = &set->cache(); });
  for (auto& t : threads) t.join();
  for (auto* c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_EQ(seen[0]->docs.size(), 50u);
}

}  // namespace
}  // namespace korvane::index

namespace korvane::index {
namespace {

// The summary against the visible list of the same set: the same documents, count and size.
// `summary_first` builds the summary by its own walk; otherwise it is summed from the list.
void expect_summary_is_list(const ShardSet& set, bool summary_first) {
  const VisibleSummary* sum = summary_first ? set.summary() : nullptr;
  const VisibleCache& cache = set.cache();
  if (!summary_first) sum = set.summary();
  ASSERT_NE(sum, nullptr);
  uint64_t bytes = 0;
  for (const VisibleDoc& d : cache.docs) bytes += d.meta.size;
  EXPECT_EQ(sum->docs, cache.docs.size());
  EXPECT_EQ(sum->bytes, bytes);
  EXPECT_EQ(sum->ids.size(), cache.ids.size());
  for (size_t i = 0; i < set.size(); ++i)
    for (uint32_t d = 0; d <= set.shard(i).doc_count(); ++d)
      EXPECT_EQ(sum->contains(i, d), cache.contains(i, d)) << "shard " << i << " docid " << d;
}

// Both ways of building the summary, on two opens of one folder.
void expect_summaries_of(const std::string& dir) {
  for (bool summary_first : {true, false}) {
    SCOPED_TRACE(summary_first ? "summary walked" : "summary from the list");
    auto set = ShardSet::open_dir(dir);
    ASSERT_TRUE(set.ok()) << set.error().to_string();
    expect_summary_is_list(*set, summary_first);
  }
}

TEST(ShardSetSummary, SameDocumentsAsTheListAsTheIndexChanges) {
  TempDir dir;
  write_shard(dir.path(),
              {make_doc("a.rs", "fn old_a() {}"), make_doc("b.rs", "fn b() {}"),
               make_doc("c.rs", "fn c() {}", 1)},
              {"r", "s"}, 100);
  write_shard(dir.path(), {make_doc("a.rs", "fn other_repo() {}")}, {"other"}, 150);
  expect_summaries_of(dir.path());

  // A set opened now keeps answering for the shards it opened while the folder changes.
  auto before = ShardSet::open_dir(dir.path());
  ASSERT_TRUE(before.ok());
  const VisibleSummary* kept = before->summary();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->docs, 4u);

  // Re-index: a newer shard shadows a.rs of "r" and brings d.rs; the old copy of c.rs is deleted.
  write_shard(dir.path(), {make_doc("a.rs", "fn new_a() {}"), make_doc("d.rs", "fn d() {}")}, {"r"},
              200);
  {
    auto set = ShardSet::open_dir(dir.path());
    ASSERT_TRUE(set.ok());
    ASSERT_EQ(set->size(), 3u);
    EXPECT_EQ(set->summary()->docs, 5u);
    uint32_t c = 2;
    ASSERT_TRUE(set->shard_mut(2).delete_docs({&c, 1}).ok());
    // The deletion shows once the set's cache is emptied.
    EXPECT_EQ(set->summary()->docs, 5u);
    set->clear_cache();
    EXPECT_EQ(set->summary()->docs, 4u);
    expect_summary_is_list(*set, false);
  }
  expect_summaries_of(dir.path());
  expect_summary_is_list(*before, false);

  // Compaction into one shard: the same documents, now in one shard.
  {
    auto set = ShardSet::open_dir(dir.path());
    ASSERT_TRUE(set.ok());
    const uint64_t docs = set->summary()->docs, bytes = set->summary()->bytes;
    ASSERT_TRUE(set->merge(dir.path(), 1).ok());
    auto merged = ShardSet::open_dir(dir.path());
    ASSERT_TRUE(merged.ok());
    ASSERT_EQ(merged->size(), 1u);
    EXPECT_EQ(merged->summary()->docs, docs);
    EXPECT_EQ(merged->summary()->bytes, bytes);
  }
  expect_summaries_of(dir.path());
  EXPECT_EQ(before->summary(), kept);
  expect_summary_is_list(*before, false);
}

// Copies of one (repository, path) inside a single shard, and one repository name under two
// repo_ids: the walk tells them apart as the list does, whatever order the records are in.
TEST(ShardSetSummary, CopiesWithinOneShard) {
  struct Case {
    const char* name;
    std::vector<TestDoc> docs;
    std::vector<std::string> repos;
  } cases[] = {
      {"ordered",
       {make_doc("a.rs", "1"), make_doc("b.rs", "2"), make_doc("c.rs", "3", 1)},
       {"r", "s"}},
      {"same path twice",
       {make_doc("a.rs", "1"), make_doc("a.rs", "2"), make_doc("b.rs", "3")},
       {"r"}},
      {"out of order",
       {make_doc("b.rs", "1"), make_doc("a.rs", "2"), make_doc("b.rs", "3")},
       {"r"}},
      {"one name, two ids",
       {make_doc("a.rs", "1"), make_doc("a.rs", "2", 1), make_doc("b.rs", "3", 1)},
       {"r", "r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_shard(dir.path(), c.docs, c.repos, 100);
    write_shard(dir.path(), {make_doc("z.rs", "other")}, {"other"}, 150);
    expect_summaries_of(dir.path());
    // With a deleted copy, the other one shows.
    auto set = ShardSet::open_dir(dir.path());
    ASSERT_TRUE(set.ok());
    uint32_t first = 0;
    ASSERT_TRUE(set->shard_mut(1).delete_docs({&first, 1}).ok());
    expect_summaries_of(dir.path());
  }
}

// The walk's order check against the list: paths that are prefixes of others, paths that differ
// only past their first eight bytes, valid paths beyond ASCII, a path that is not valid UTF-8 after
// records out of order, and records read in more than one slice, in order or with a path repeated
// across the slices' boundary.
TEST(ShardSetSummary, OrderOfPathsAsTheListSeesThem) {
  std::vector<TestDoc> many;
  // More records than one slice of the walk reads (256 KiB of 48-byte records).
  for (int i = 0; i < 5600; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "src/module/%05d.c", i);
    many.push_back(make_doc(name, "x"));
  }
  struct Case {
    const char* name;
    std::vector<TestDoc> docs;
    bool summed;  // whether the walk answers (else the list decides)
    // Record `repeat.second` is given the path of record `repeat.first` in the file's bytes (the
    // writer keeps one record per path): a copy that only the order check across slices finds.
    std::optional<std::pair<size_t, size_t>> repeat = std::nullopt;
  } cases[] = {
      {"prefixes",
       {make_doc("a", "1"), make_doc("a/b", "2"), make_doc("a/b/c.rs", "3"), make_doc("ab", "4")},
       true},
      {"prefix after the longer path",
       {make_doc("a/b", "1"), make_doc("a", "2"), make_doc("ab", "3")},
       true},
      {"past eight bytes",
       {make_doc("include/linux/a.h", "1"), make_doc("include/linux/b.h", "2"),
        make_doc("include/linux/b.h", "3"), make_doc("include/linux/a.h", "4")},
       true},
      {"beyond ASCII",
       {make_doc("docs/caf\xc3\xa9.md", "1"), make_doc("docs/caf\xc3\xa9s.md", "2"),
        make_doc("docs/\xe2\x82\xac.md", "3")},
       true},
      {"invalid after out of order",
       {make_doc("b.rs", "1"), make_doc("a.rs", "2"), make_doc("c\xff.rs", "3")},
       false},
      {"invalid when in order", {make_doc("a.rs", "1"), make_doc("b\xc3.rs", "2")}, false},
      {"many in order", many, true},
      {"many, a path repeated across the slices", many, true,
       std::pair<size_t, size_t>(5459, 5461)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = write_shard(dir.path(), c.docs, {"r"}, 100);
    ASSERT_NE(path, "");
    if (c.repeat) {
      // As a writer with that fault would have written it: DOCS's checksum holds.
      std::string bytes = *read_file(path);
      uint64_t docs_at = 0;
      for (uint32_t e = 0; e < 11; ++e) {
        const auto* entry = reinterpret_cast<const uint8_t*>(bytes.data()) + 64 + 24 * e;
        if (load_u32_le(entry) == section::kDocs) docs_at = load_u64_le(entry + 8);
      }
      // The record's path offset and length.
      bytes.replace(size_t(docs_at + kDocRecordSize * c.repeat->second + 20), 8, bytes,
                    size_t(docs_at + kDocRecordSize * c.repeat->first + 20), 8);
      testing::reseal_checksums(bytes);
      ASSERT_TRUE(atomic_write(path, bytes).ok());
    }
    if (c.summed) {
      expect_summaries_of(dir.path());
    } else {
      auto set = ShardSet::open_dir(dir.path());
      ASSERT_TRUE(set.ok());
      EXPECT_EQ(set->summary(), nullptr);
    }
  }
}

TEST(ShardSetSummary, NoneWhereTheListDecidesByRulesOfItsOwn) {
  TempDir dir;
  write_shard(dir.path(), {make_doc("a.rs", "fine"), make_doc("bad\xff.rs", "odd name")}, {"r"},
              100);
  auto set = ShardSet::open_dir(dir.path());
  ASSERT_TRUE(set.ok());
  // A path that is not valid UTF-8 is compared as its replacement: the list decides.
  EXPECT_EQ(set->summary(), nullptr);
  EXPECT_EQ(set->cache().docs.size(), 2u);
  auto ids = set->posting_doc_ids("odd");
  ASSERT_EQ(ids.size(), 1u);

  TempDir clean;
  write_shard(clean.path(), {make_doc("a.rs", "kept"), make_doc("b.rs", "blocked", 1)},
              {"r", "blocked"}, 100);
  Visibility hiding;
  hiding.hidden.insert({"r", "a.rs"});
  auto hidden = ShardSet::open_layers({clean.path()}, std::move(hiding));
  ASSERT_TRUE(hidden.ok());
  EXPECT_EQ(hidden->summary(), nullptr);
  EXPECT_TRUE(hidden->posting_doc_ids("kep").empty());

  // A filter alone is applied by the summary's walk as by the list.
  for (bool summary_first : {true, false}) {
    Visibility filtering;
    filtering.filter = [](std::string_view repo) { return repo != "blocked"; };
    auto filtered = ShardSet::open_layers({clean.path()}, std::move(filtering));
    ASSERT_TRUE(filtered.ok());
    expect_summary_is_list(*filtered, summary_first);
    EXPECT_EQ(filtered->summary()->docs, 1u);
  }
}

}  // namespace
}  // namespace korvane::index
