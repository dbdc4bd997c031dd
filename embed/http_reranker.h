// Rerank scores from a remote rerank endpoint (`POST {base}/rerank`), configured by environment
// variables:
//
//   KORVANE_RERANK_BASE   base URL, trailing "/" removed; empty or only white space: no reranker
//   KORVANE_RERANK_MODEL  model name (required when the base is set); model id "http:<model>"
//   KORVANE_RERANK_KEY    bearer key (optional)
//
// Immutable after construction; each call makes its own request.
#pragma once

#include <optional>
#include <string>

#include "embed/embedder.h"
#include "embed/env.h"

namespace korvane::embed {

class HttpReranker final : public Reranker {
 public:
  struct Config {
    std::string base;   // without trailing "/"
    std::string model;  // sent unchanged
    std::string key;    // empty: no Authorization header
  };

  explicit HttpReranker(Config config);

  // Nothing when KORVANE_RERANK_BASE is unset, not UTF-8, or blank (Unicode white space only).
  // Errors: "KORVANE_RERANK_BASE is set but KORVANE_RERANK_MODEL is not", and a key holding a
  // control character. Sends nothing.
  static Result<std::optional<HttpReranker>> from_env(const EnvLookup& env = process_env);

  const std::string& model_id() const override { return model_id_; }
  // One request with every document (also none); the reply's (index, score) pairs sorted by
  // score, highest first (IEEE total order, stable).
  Result<std::vector<RerankScore>> rerank(std::string_view query,
                                          std::span<const std::string> documents) const override;

  const Config& config() const { return config_; }

 private:
  Config config_;
  std::string model_id_;
};

// Sorts best first: score descending in the total order of doubles (a positive NaN above every
// number, a negative NaN below), equal scores keeping their order.
void sort_by_score(std::vector<RerankScore>& scores);

}  // namespace korvane::embed
