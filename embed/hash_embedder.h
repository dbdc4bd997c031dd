// Feature hashing of words and neighbouring word pairs ("hash-v1"): no model, no training, no
// network. Texts that share words get similar vectors. Immutable; any number of threads may
// embed at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "embed/embedder.h"

namespace korvane::embed {

class HashEmbedder final : public Embedder {
 public:
  // `dim` below 1 is taken as 1.
  explicit HashEmbedder(size_t dim);

  const std::string& model_id() const override;
  size_t dim() const override { return dim_; }
  // Never fails.
  Result<std::vector<Vector>> embed(std::span<const std::string> texts) const override;
  bool recompute_is_cheap() const override { return true; }

  // The vector of one text.
  Vector embed_one(std::string_view text) const;

 private:
  size_t dim_;
};

// The words of a text: maximal runs of alphanumeric characters (Unicode Alphabetic, or general
// category Nd, Nl or No), each lower-cased with the full Unicode mapping. Bytes that are not
// UTF-8 separate words.
std::vector<std::string> hash_words(std::string_view text);

// The first 9 bytes of the BLAKE3 hash of a feature: `a`, or `a`, `sep` and `b` when `sep` is
// not 0 (a word pair). Exposed for tests.
std::array<uint8_t, 9> feature_hash_prefix(std::string_view a, char sep, std::string_view b);

}  // namespace korvane::embed
