// Vectors from a remote embeddings endpoint (`POST {base}/v1/embeddings`), configured entirely by
// environment variables:
//
//   KORVANE_EMBED_BASE   base URL, trailing "/" removed (required)
//   KORVANE_EMBED_MODEL  model name sent with every request (required); model id "http:<model>"
//   KORVANE_EMBED_KEY    bearer key (optional)
//   KORVANE_EMBED_DIM    expected vector length (default 1024; 0 becomes 1)
//
// Immutable after construction; each `embed` call makes its own connection and requests, so any
// number of threads may embed at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "embed/embedder.h"
#include "embed/env.h"

namespace korvane::embed {

// Texts travel in requests of at most this many, one request after another.
inline constexpr size_t kHttpEmbedBatch = 32;

class HttpEmbedder final : public Embedder {
 public:
  struct Config {
    std::string base;   // without trailing "/"
    std::string model;  // sent unchanged
    std::string key;    // empty: no Authorization header
    size_t dim = 1024;  // at least 1
  };

  explicit HttpEmbedder(Config config);

  // Reads the variables above; a value that is not UTF-8 counts as unset. Errors:
  // "KORVANE_EMBED_BASE is not set", "KORVANE_EMBED_MODEL is not set", and a key holding a
  // control character. Sends nothing.
  static Result<HttpEmbedder> from_env(const EnvLookup& env = process_env);

  const std::string& model_id() const override { return model_id_; }
  size_t dim() const override { return config_.dim; }
  // One vector per text, each normalised to unit length (an all-zero reply stays zero). Any
  // failure fails the whole call; vectors of earlier batches are dropped.
  Result<std::vector<Vector>> embed(std::span<const std::string> texts) const override;

  const Config& config() const { return config_; }

 private:
  Config config_;
  std::string model_id_;
};

// KORVANE_EMBED_DIM: a decimal unsigned number with an optional leading "+"; 1024 when absent,
// empty or not such a number (overflow included); 0 becomes 1.
size_t parse_embed_dim(const std::optional<std::string>& value);

// `s` without its trailing "/" characters.
std::string strip_trailing_slashes(std::string s);

}  // namespace korvane::embed
