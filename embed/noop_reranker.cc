/*
 * A reranker that scores nothing: each document keeps its input index with score 0.0.
 */
#include "embed/noop_reranker.h"

namespace korvane::embed {

const std::string& NoopReranker::model_id() const {
  // A function-local static, so the returned reference stays valid.
  static const std::string kId = "noop";
  return kId;
}

Result<std::vector<RerankScore>> NoopReranker::rerank(
    std::string_view, std::span<const std::string> documents) const {
  std::vector<RerankScore> out;
  out.reserve(documents.size());
  for (size_t i = 0; i < documents.size(); ++i) out.push_back({i, 0.0});
  return out;
}

}  // namespace korvane::embed
