#include "query/row_hit.h"

#include <gtest/gtest.h>

#include "embed/hash_embedder.h"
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

}  // namespace
}  // namespace korvane::query
