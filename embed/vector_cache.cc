#include "embed/vector_cache.h"

namespace korvane::embed {
namespace {

// Until the model's cache folder is wired in, every text counts as new.
class NoCache final : public VectorCache {
 public:
  std::optional<std::vector<float>> get(const Key&) override { return std::nullopt; }
  bool contains(const Key&) override { return false; }
  void put(const Key&, std::span<const float>) override {}
  void flush() override {}
};

}  // namespace

std::unique_ptr<VectorCache> open_vector_cache(const std::string&, std::string_view, bool) {
  return std::make_unique<NoCache>();
}

}  // namespace korvane::embed
