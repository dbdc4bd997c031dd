// The reranker used when no rerank endpoint is configured: every document in the order given,
// each with score 0.0, so that a reranked search keeps its fused order.
#pragma once

#include <string>

#include "embed/embedder.h"

namespace korvane::embed {

class NoopReranker final : public Reranker {
 public:
  const std::string& model_id() const override;
  // (0, 0.0), (1, 0.0), ..., (n - 1, 0.0); never fails, sends nothing.
  Result<std::vector<RerankScore>> rerank(std::string_view query,
                                          std::span<const std::string> documents) const override;
};

}  // namespace korvane::embed
