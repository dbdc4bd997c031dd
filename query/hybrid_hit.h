// One fused file of a hybrid search.
#pragma once

#include <cstdint>
#include <optional>

#include "types/records.h"

namespace korvane::query {

struct HybridHit {
  // The file's representative hit, unchanged from the leg that ranked the file best (its score
  // is that leg's own score).
  SearchHit hit;
  double rrf = 0;  // the fused score, under either fusion
  // The file's best rank in each leg, from 1; absent when the leg did not return the file.
  std::optional<uint64_t> lex_rank;
  std::optional<uint64_t> bm25_rank;
  std::optional<uint64_t> sem_rank;
  // Set by the reranked search: the reranker's score, absent when it gave none for the file.
  std::optional<double> rerank_score;
};

}  // namespace korvane::query
