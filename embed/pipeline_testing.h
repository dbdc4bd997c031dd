// Helpers of the pipeline tests: a scripted embedder that counts its calls, an in-memory cache,
// and shard sets built from (repository, path, content) documents.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "embed/embedder.h"
#include "embed/pipeline_works.h"
#include "embed/vector_cache.h"
#include "index/shard_set.h"
#include "index/shard_testing.h"

namespace korvane::embed::testing {

// Vectors derived from each text (so equal texts embed equally), with knobs for faults.
class CountingEmbedder final : public Embedder {
 public:
  // The default id "test-v1" is why the tests look for test-v1.built and test-v1.sources.
  explicit CountingEmbedder(size_t dim = 4, std::string id = "test-v1") : dim_(dim), id_(id) {}
  const std::string& model_id() const override { return id_; }
  size_t dim() const override {
    ++dim_calls;
    return dim_;
  }
  Result<std::vector<Vector>> embed(std::span<const std::string> texts) const override {
    {
      std::lock_guard g(mu);
      batch_sizes.push_back(texts.size());
    }
    if (fail_embed) return Error("embedder down");
    std::vector<Vector> out;
    for (const std::string& t : texts) {
      Vector v(dim_, 0.0f);
      // Each byte adds its value divided by 256 into slot i mod dim. Equal texts therefore get
      // equal vectors. For "ab" with dim 4, slot 0 is 97/256 and slot 1 is 98/256.
      for (size_t i = 0; i < t.size(); ++i) v[i % dim_] += float(uint8_t(t[i])) / 256.0f;
      // short_dim makes every vector one element shorter than dim(), and drop_one returns one
      // vector fewer than texts, to exercise the pipeline's checks.
      if (short_dim) v.pop_back();
      out.push_back(std::move(v));
    }
    if (drop_one && !out.empty()) out.pop_back();
    return out;
  }
  Status observe(std::span<const std::string> texts) const override {
    std::lock_guard g(mu);
    observed.insert(observed.end(), texts.begin(), texts.end());
    ++observe_calls;
    return ok_status();
  }
  Status flush() const override {
    ++flushes;
    return ok_status();
  }
  std::optional<uint64_t> texts_seen() const override { return seen; }
  bool learns() const override { return true; }

  // mu guards batch_sizes, observed and observe_calls, since embed can be called from parallel
  // batches. dim_calls and flushes are atomic because their methods take no lock.
  mutable std::mutex mu;
  mutable std::vector<size_t> batch_sizes;
  mutable std::vector<std::string> observed;
  mutable int observe_calls = 0;
  mutable std::atomic<int> dim_calls{0};
  mutable std::atomic<int> flushes{0};
  bool fail_embed = false, short_dim = false, drop_one = false;
  std::optional<uint64_t> seen;

 private:
  size_t dim_;
  std::string id_;
};

class MemoryCache final : public VectorCache {
 public:
  std::optional<std::vector<float>> get(const Key& k) override {
    auto it = vectors.find(k);
    if (it == vectors.end()) return std::nullopt;
    return it->second;
  }
  // A key put in seen counts as known without a stored vector, so get still misses it.
  bool contains(const Key& k) override { return seen.contains(k) || vectors.contains(k); }
  void put(const Key& k, std::span<const float> v) override {
    // emplace keeps the first vector stored for a key, yet every put is counted.
    vectors.emplace(k, std::vector<float>(v.begin(), v.end()));
    ++puts;
  }
  void flush() override { ++flushes; }
  std::map<Key, std::vector<float>> vectors;
  std::set<Key> seen;
  int puts = 0, flushes = 0;
};

struct Doc {
  std::string repo, path, content;
};

// Writes one shard of `docs` into `dir` (created at `created`, so later shards shadow earlier
// ones) and returns its path.
inline std::string write_docs(const std::string& dir, const std::vector<Doc>& docs,
                              uint64_t created) {
  std::vector<std::string> repos;
  std::vector<korvane::index::testing::TestDoc> tds;
  for (const Doc& d : docs) {
    // Repository ids are positions in first-seen order. The id is taken before push_back, so a new
    // repository's id equals the list size before it is added.
    auto it = std::find(repos.begin(), repos.end(), d.repo);
    uint32_t id = uint32_t(it - repos.begin());
    if (it == repos.end()) repos.push_back(d.repo);
    tds.push_back(korvane::index::testing::make_doc(d.path, d.content, id));
  }
  return korvane::index::testing::write_shard(dir, tds, repos, created);
}

}  // namespace korvane::embed::testing
