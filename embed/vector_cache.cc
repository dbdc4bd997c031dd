/*
 * Adapts the model's EmbedCas to the VectorCache interface: each override forwards its call
 * unchanged to the owned EmbedCas, and open_vector_cache builds one in the mode `seen_only`
 * selects.
 */
#include "embed/vector_cache.h"

#include "embed/embed_cas.h"

namespace korvane::embed {
namespace {

// The model's embedding cache folder; it flushes what it buffered when released.
class CasCache final : public VectorCache {
 public:
  explicit CasCache(EmbedCas cas) : cas_(std::move(cas)) {}
  std::optional<std::vector<float>> get(const Key& key) override { return cas_.get(key); }
  bool contains(const Key& key) override { return cas_.contains(key); }
  void put(const Key& key, std::span<const float> vector) override { cas_.put(key, vector); }
  void flush() override { cas_.flush(); }

 private:
  EmbedCas cas_;
};

}  // namespace

std::unique_ptr<VectorCache> open_vector_cache(const std::string& data_dir, std::string_view model,
                                               bool seen_only) {
  // The cache owns the EmbedCas by value, so the EmbedCas is released together with the returned
  // pointer.
  return std::make_unique<CasCache>(EmbedCas::open_mode(data_dir, model, seen_only));
}

}  // namespace korvane::embed
