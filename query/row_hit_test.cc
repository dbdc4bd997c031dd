#include "query/row_hit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "embed/hash_embedder.h"
#include "query/chunk_rows.h"
#include "query/engine.h"
#include "query/sidecar_fixture.h"

namespace korvane::query {
namespace {

using testing::TempDir;
using testing::TestChunk;
using testing::write_planes;
using testing::write_test_shard;

TEST(RowHit, SkipRules) {
  struct Case {
    std::string_view line;
    bool skipped;
  };
  const Case cases[] = {
      {"#!/bin/sh", true},    {"// note", true},
      {"/* block", true},     {"* continued", true},
      {"@decorator", true},   {"\"\"\"doc", true},
      {"'''doc", true},       {"<!-- x -->", true},
      {"-- sql", true},       {"<?php", true},
      {"# comment", true},    {"#pragma once", true},
      {"#[inline]", true},    {"#endif", true},
      {"## Heading", true},   {"#include <x.h>", false},
      {"#define X 1", false}, {"#if defined(X)", false},
      {"#ifdef X", false},    {"#ifndef X", false},
      {"});", true},          {"{", true},
      {"[],", true},          {"pub fn foo() {", false},
      {"x = 1", false},       {"-x", false},
      {"/ divide", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(skipped_line(c.line), c.skipped);
  }
}

TEST(RowHit, ChunkSnippets) {
  std::string long_a(200, 'a'), long_b(200, 'b');
  struct Case {
    std::string_view name;
    std::string content;
    uint32_t first;
    std::optional<std::string> want;
    uint32_t want_line;
  };
  const Case cases[] = {
      {"comments and an attribute passed over", "/// docs\n#[inline]\npub fn foo() {\n  1\n}\n", 1,
       "pub fn foo() {\n1", 3},
      {"only comments: the first line", "// one\n// two\n", 1, "// one\n// two", 1},
      {"only brackets and blanks: nothing", "}\n\n)\n];\n", 1, std::nullopt, 0},
      {"an include is code", "#include <x.h>\nint y;\n", 1, "#include <x.h>\nint y;", 1},
      {"blank first line skipped, next line empty", "\n  x = 1  \n\n", 1, "x = 1", 2},
      {"the chunk starts mid-file", "a\nb\n// c\nd\n", 3, "d", 4},
      {"past the end of the file", "// c\n\n", 1, "// c", 1},
      {"window of 13 lines", std::string(13, '\n') + "// x\n" + std::string(20, '\n') + "code\n", 1,
       std::nullopt, 0},
      {"both lines long: cut at 237 plus ...", long_a + "\n" + long_b + "\n", 1,
       long_a + "\n" + std::string(36, 'b') + "...", 1},
      {"crlf line ends", "// c\r\nint v;\r\nw\r\n", 1, "int v;\nw", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t line = 0;
    std::optional<std::string> got = chunk_snippet(c.content, c.first, &line);
    EXPECT_EQ(got, c.want);
    if (c.want) {
      EXPECT_EQ(line, c.want_line);
    }
    uint32_t indexed_line = 0;
    EXPECT_EQ(chunk_snippet(LineIndex(c.content), c.content, c.first, &indexed_line), c.want);
    if (c.want) {
      EXPECT_EQ(indexed_line, c.want_line);
    }
  }
}

// Through a line index a snippet reads as it does by walking the text: random texts of blank,
// comment, bracket and code lines with every kind of line end, at every first line.
TEST(RowHit, IndexedSnippetsMatchWalkedOnes) {
  const std::vector<std::string> pieces = {"",         "  ", "x = 1", "// c",        "});", "#if A",
                                           "\xff\xfe", "\t", "@d",    "caf\xc3\xa9", "{"};
  const std::vector<std::string> ends = {"\n", "\r\n", "\n\n", "\r"};
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int lines = int(rng() % 40);
    for (int i = 0; i < lines; ++i) {
      text += pieces[rng() % pieces.size()];
      if (i + 1 < lines || rng() % 2 == 0) text += ends[rng() % ends.size()];
    }
    const LineIndex index(text);
    for (uint32_t first = 0; first <= uint32_t(lines) + 14; ++first) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " first " << first);
      uint32_t walked_line = 0, indexed_line = 0;
      std::optional<std::string> walked = chunk_snippet(text, first, &walked_line);
      ASSERT_EQ(chunk_snippet(index, text, first, &indexed_line), walked);
      if (walked) {
        ASSERT_EQ(indexed_line, walked_line);
      }
    }
  }
  for (const std::string& text : {std::string(), std::string("\n"), std::string("\n\n")}) {
    for (uint32_t first : {0u, 1u, 2u, 3u, UINT32_MAX - 1, UINT32_MAX}) {
      EXPECT_EQ(chunk_snippet(LineIndex(text), text, first, nullptr),
                chunk_snippet(text, first, nullptr));
    }
  }
}

TEST(RowHit, RowsResolveThroughTheIndex) {
  TempDir tmp;
  write_test_shard(tmp.sub("shards"),
                   {{"r", "src/a.rs", "// header\nfn alpha() {\n    beta();\n}\n"},
                    {"r", "src/b.py", "import os\n"}});
  embed::HashEmbedder emb(16);
  write_planes(tmp.path(), emb,
               {{"r", "src/a.rs", 1, 4, "fn alpha"},
                {"r", "gone.rs", 1, 1, "vanished"},
                {"other", "src/a.rs", 1, 1, "another repository"}});
  auto engine = Engine::open(tmp.path());
  ASSERT_TRUE(engine.ok());
  auto vectors = (*engine)->vec_index(emb.model_id());
  ASSERT_TRUE(vectors.ok() && *vectors);
  std::optional<SearchHit> h = (*engine)->row_hit(**vectors, 0, 0.75f);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->repo, "r");
  EXPECT_EQ(h->path, "src/a.rs");
  EXPECT_EQ(h->line, 2u);
  EXPECT_EQ(h->col, 0u);
  EXPECT_EQ(h->snippet, "fn alpha() {\nbeta();");
  EXPECT_EQ(h->score, 0.75f);
  EXPECT_EQ(h->lang, Lang::kRust);
  EXPECT_FALSE((*engine)->row_hit(**vectors, 1, 1).has_value());   // file not indexed
  EXPECT_FALSE((*engine)->row_hit(**vectors, 2, 1).has_value());   // repository differs
  EXPECT_FALSE((*engine)->row_hit(**vectors, 99, 1).has_value());  // no such row
}

// The hits of the first rows a caller wants are those of every row, filtered and cut: rows of a
// file that is gone, of another repository and without anything readable are passed over.
TEST(RowHit, FirstRowHitsAreTheFilteredHitsOfEveryRow) {
  TempDir tmp;
  write_test_shard(tmp.sub("shards"), {{"r", "a.rs", "fn alpha() {}\n}\n\n)\nfn beta() {}\n"},
                                       {"s", "b.rs", "fn gamma() {}\n"},
                                       {"r", "c.rs", "fn delta() {}\n"},
                                       {"r", "d.rs", "}\n\n)\n];\n"}});
  embed::HashEmbedder emb(16);
  write_planes(tmp.path(), emb,
               {{"r", "a.rs", 1, 1, "alpha"},
                {"r", "d.rs", 1, 3, "brackets only"},
                {"r", "gone.rs", 1, 1, "vanished"},
                {"s", "b.rs", 1, 1, "gamma"},
                {"r", "a.rs", 5, 5, "beta"},
                {"r", "c.rs", 1, 1, "delta"},
                {"s", "b.rs", 1, 1, "gamma again"}});
  auto engine = Engine::open(tmp.path());
  ASSERT_TRUE(engine.ok());
  auto vectors = (*engine)->vec_index(emb.model_id());
  ASSERT_TRUE(vectors.ok() && *vectors);
  std::vector<embed::ScoredRow> rows;
  for (uint32_t r : {5u, 1u, 0u, 3u, 2u, 6u, 4u}) rows.emplace_back(r, 1.0f / float(r + 1));
  // Read before any row is converted (every document read) and after (each known to read, so
  // only looked up; the hits read those they show).
  const std::vector<std::optional<RowDocument>> read =
      read_row_documents(**engine, **vectors, rows);
  const std::vector<SearchHit> all = rows_to_hits(**engine, **vectors, rows);
  ASSERT_EQ(all.size(), 5u);
  const std::vector<std::optional<RowDocument>> known =
      read_row_documents(**engine, **vectors, rows);
  ASSERT_EQ(known.size(), rows.size());
  EXPECT_TRUE(std::none_of(read.begin(), read.end(), [](auto& d) { return d && !d->content; }));
  EXPECT_TRUE(std::all_of(known.begin(), known.end(), [](auto& d) { return !d || !d->content; }));
  const std::pair<const char*, std::function<bool(const embed::VecRowMeta&)>> filters[] = {
      {"every row", [](const embed::VecRowMeta&) { return true; }},
      {"repository r", [](const embed::VecRowMeta& m) { return m.repo == "r"; }},
      {"repository s", [](const embed::VecRowMeta& m) { return m.repo == "s"; }},
      {"no row", [](const embed::VecRowMeta&) { return false; }},
  };
  for (const auto* docs : {&read, &known}) {
    for (const auto& [name, wanted] : filters) {
      for (size_t count = 0; count <= all.size() + 1; ++count) {
        SCOPED_TRACE(::testing::Message() << name << ", " << count << " hits"
                                          << (docs == &read ? "" : ", documents known"));
        std::vector<SearchHit> want;
        for (const SearchHit& h : all) {
          embed::VecRowMeta m;
          m.repo = h.repo;
          m.path = h.path;
          if (want.size() < count && wanted(m)) want.push_back(h);
        }
        EXPECT_EQ(dump_json(to_json(first_row_hits(**engine, *docs, count, wanted))),
                  dump_json(to_json(want)));
      }
    }
  }
}

// An engine whose content cache holds line indexes, and whose readable documents spare the
// reading of rows not shown, answers row hits as a fresh engine after every change of the index
// underneath: a reload that takes the caches over, a re-index that shifts a file's lines, a shard
// with the same docids for other contents, and a merge.
TEST(RowHit, CachedLineIndexesAnswerAsAFreshEngineWhileTheIndexChanges) {
  TempDir tmp;
  const std::string dir = tmp.sub("shards");
  write_test_shard(dir,
                   {{"r", "a.rs", "// head\nfn alpha() {}\n\nfn beta() {}\n}\nfn gamma() {}\n"},
                    {"r", "b.rs", "fn delta() {}\n"}},
                   1000);
  embed::HashEmbedder emb(16);
  write_planes(tmp.path(), emb,
               {{"r", "a.rs", 1, 2, "alpha"},
                {"r", "a.rs", 3, 4, "beta"},
                {"r", "a.rs", 5, 6, "gamma"},
                {"r", "b.rs", 1, 1, "delta"},
                {"t", "x.rs", 1, 1, "x"}});
  std::vector<embed::ScoredRow> rows;
  for (uint32_t r = 0; r < 5; ++r) rows.emplace_back(r, 1.0f);
  auto hits = [&](const Engine& e) {
    auto vectors = e.vec_index(emb.model_id());
    EXPECT_TRUE(vectors.ok() && *vectors);
    if (!vectors.ok() || !*vectors) return std::string();
    return dump_json(to_json(rows_to_hits(e, **vectors, rows)));
  };
  // The same hits through the rows looked up first, their documents read only where not known.
  size_t unread = 0;
  auto first_hits = [&](const Engine& e) {
    auto vectors = e.vec_index(emb.model_id());
    EXPECT_TRUE(vectors.ok() && *vectors);
    if (!vectors.ok() || !*vectors) return std::string();
    const std::vector<std::optional<RowDocument>> docs = read_row_documents(e, **vectors, rows);
    for (const std::optional<RowDocument>& d : docs) unread += d && !d->content ? 1 : 0;
    return dump_json(to_json(
        first_row_hits(e, docs, rows.size(), [](const embed::VecRowMeta&) { return true; })));
  };
  std::unique_ptr<Engine> cached;
  {
    auto e = Engine::open(tmp.path());
    ASSERT_TRUE(e.ok());
    cached = std::move(*e);
  }
  std::vector<std::string> answers;
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    auto fresh = Engine::open(tmp.path());
    ASSERT_TRUE(fresh.ok());
    const std::string want = hits(**fresh);
    EXPECT_EQ(first_hits(*cached), want);  // documents known from before the change, if any
    EXPECT_EQ(hits(*cached), want);
    EXPECT_EQ(hits(*cached), want);  // the second time through the cached indexes
    unread = 0;
    EXPECT_EQ(first_hits(*cached), want);  // every document known now
    EXPECT_GT(unread, 0u);
    answers.push_back(want);
  };
  auto reload = [&] {
    auto fresh = Engine::open(tmp.path());
    ASSERT_TRUE(fresh.ok());
    (*fresh)->inherit_sidecars(*cached);
    cached = std::move(*fresh);
  };
  check("first open");

  // Re-index: a.rs gains lines at the top (the new copy shadows it), b.rs goes.
  write_test_shard(dir, {{"r", "a.rs", "\n\n// moved\nfn alpha2() {}\nfn beta2() {}\n\n"}}, 2000);
  {
    auto set = index::ShardSet::open_dir(dir);
    ASSERT_TRUE(set.ok());
    const std::vector<uint32_t> gone = {0, 1};
    ASSERT_TRUE(set->shard_mut(1).delete_docs(gone).ok());
  }
  reload();
  check("after a re-index");

  // A shard whose docids 0 and 1 hold other contents, then compaction.
  testing::same_docids_then_merge(
      dir, {{"t", "x.rs", "fn epsilon() {}\n"}, {"r", "b.rs", "{\n}\nfn zeta() {}\n"}}, reload,
      check);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_NE(answers[0], answers[1]);
  EXPECT_NE(answers[1], answers[2]);
}

}  // namespace
}  // namespace korvane::query
