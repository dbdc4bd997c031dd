// What the embedding pipeline needs of an embedding cache: vectors by the 16-byte key of a chunk
// text, whether a key was embedded before, and storing new ones. The pipeline opens the model's
// cache through `open_vector_cache`; tests hand `embed_works` a cache of their own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::embed {

class VectorCache {
 public:
  using Key = std::array<uint8_t, 16>;
  virtual ~VectorCache() = default;
  // The stored vector; always nothing for a cache that keeps keys only.
  virtual std::optional<std::vector<float>> get(const Key& key) = 0;
  virtual bool contains(const Key& key) = 0;
  // Failures are the cache's own to log; they never reach the caller.
  virtual void put(const Key& key, std::span<const float> vector) = 0;
  virtual void flush() = 0;
};

// The model's EmbedCas in `<data>/embcas/`: keys only when `seen_only`. Opens no file yet; the
// cache writes out what it buffered when it is released.
std::unique_ptr<VectorCache> open_vector_cache(const std::string& data_dir, std::string_view model,
                                               bool seen_only);

}  // namespace korvane::embed
