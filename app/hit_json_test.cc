/*
 * Checks the exact text that dump_json prints for the hit, hit list, lexical result and fused hit
 * converters, one table row each, compared byte for byte. Keys come out sorted. A float score is
 * printed at its widened double value. A score or fused value that is NaN or infinite becomes
 * null, and so does any absent rank or rerank score.
 */
#include "app/hit_json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvane::app {
namespace {

TEST(HitJsonTest, ExactText) {
  SearchHit h;
  h.repo = "core";
  h.path = "src/a.rs";
  h.line = 3;
  h.col = 4;
  h.snippet = "fn a() {}";
  // 0.1f has no exact binary form, so widening it to double prints 0.10000000149011612 rather than
  // 0.1, and every expected text below pins that value.
  h.score = 0.1f;
  h.lang = Lang::kRust;

  struct Case {
    std::string name;
    Json value;
    std::string want;
  };
  SearchHit nan_hit = h;
  nan_hit.score = NAN;
  nan_hit.lang = Lang::kTsJs;
  query::SearchResult result;
  result.hits = {h};
  result.took_ms = 7;
  result.truncated = true;
  // Read against the expected text, the fields after the hit are the fused score, then the
  // lexical, BM25 and semantic ranks, then the rerank score.
  query::HybridHit fused{h, 0.5, 1, std::nullopt, 3, std::nullopt};
  query::HybridHit reranked{nan_hit, INFINITY, std::nullopt, 2, std::nullopt, 0.25};
  const Case cases[] = {
      {"a hit: sorted keys, the score widened from 32 bits", hit_to_json(h),
       R"({"col":4,"lang":"Rust","line":3,"path":"src/a.rs","repo":"core",)"
       R"("score":0.10000000149011612,"snippet":"fn a() {}"})"},
      {"a score that is not a number is null", hit_to_json(nan_hit),
       R"({"col":4,"lang":"TsJs","line":3,"path":"src/a.rs","repo":"core","score":null,)"
       R"("snippet":"fn a() {}"})"},
      {"empty list", hits_to_json({}), "[]"},
      {"lexical result", search_result_to_json(result),
       R"({"hits":[{"col":4,"lang":"Rust","line":3,"path":"src/a.rs","repo":"core",)"
       R"("score":0.10000000149011612,"snippet":"fn a() {}"}],"took_ms":7,"truncated":true})"},
      {"empty result", search_result_to_json({}), R"({"hits":[],"took_ms":0,"truncated":false})"},
      {"a fused hit: absent ranks and scores are null", hybrid_hit_to_json(fused),
       R"({"bm25_rank":null,"hit":{"col":4,"lang":"Rust","line":3,"path":"src/a.rs",)"
       R"("repo":"core","score":0.10000000149011612,"snippet":"fn a() {}"},"lex_rank":1,)"
       R"("rerank_score":null,"rrf":0.5,"sem_rank":3})"},
      {"a reranked hit; a fused score that is not finite is null", hybrid_hit_to_json(reranked),
       R"({"bm25_rank":2,"hit":{"col":4,"lang":"TsJs","line":3,"path":"src/a.rs",)"
       R"("repo":"core","score":null,"snippet":"fn a() {}"},"lex_rank":null,)"
       R"("rerank_score":0.25,"rrf":null,"sem_rank":null})"},
      {"empty fused list", hybrid_hits_to_json({}), "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE tags any mismatch with the row's name, and EXPECT_EQ lets the loop go on, so
    // one failing row does not hide the others.
    EXPECT_EQ(dump_json(c.value), c.want);
  }
}

}  // namespace
}  // namespace korvane::app
