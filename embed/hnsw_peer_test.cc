// Our graph search against hnswlib's on graphs that hnswlib built.
#include <stdlib.h>

#include <cmath>
#include <random>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "embed/hnsw_export_testing.h"
#include "embed/vec_index.h"
#include "gtest/gtest.h"

#if defined(__SANITIZE_THREAD__)
// hnswlib 0.6.2 takes its locks in an order the sanitizer reports as a cycle even from one thread:
// addPoint holds the new element's list lock while it takes the graph-wide lock, and an insertion
// that raises the top level holds the graph-wide lock while its search locks older elements'
// lists. Both are inside the library (the oracle inserts from one thread), so its reports are
// suppressed here, and only in this executable.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:hnswlib::HierarchicalNSW*::addPoint\n";
}
#endif

namespace korvane::embed {
namespace {

std::vector<float> clustered(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  std::vector<std::vector<float>> centres(20, std::vector<float>(dim));
  for (auto& c : centres) {
    for (float& x : c) x = nd(rng);
  }
  std::vector<float> out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v = centres[rng() % centres.size()];
    double norm = 0;
    for (float& x : v) {
      x += 0.3f * nd(rng);
      norm += double(x) * x;
    }
    for (float x : v) out.push_back(float(x / std::sqrt(norm)));
  }
  return out;
}

TEST(HnswPeer, AgreesWithHnswlibOnItsOwnGraphs) {
#if defined(__SANITIZE_ADDRESS__)
  // hnswlib 0.6.2 reads one neighbour id past a list while prefetching in its searches.
  GTEST_SKIP() << "hnswlib reads past its lists under AddressSanitizer";
#endif
  const size_t n = 1500, dim = 24, k = 10;
  std::vector<float> data = clustered(n, dim, 1);
  hnswlib::InnerProductSpace space(dim);
  auto h = testing_support::build_hnswlib(space, data, dim);
  h->setEf(100);

  TempDir dir;
  std::vector<std::pair<VecRowMeta, std::vector<float>>> rows;
  for (size_t i = 0; i < n; ++i) {
    rows.push_back(
        {VecRowMeta{}, std::vector<float>(data.begin() + i * dim, data.begin() + (i + 1) * dim)});
  }
  ::setenv("KORVANE_VEC_F32", "1", 1);
  ASSERT_TRUE(VecIndex::create_segment(dir / "m.vrvec", dim, rows).ok());
  ::unsetenv("KORVANE_VEC_F32");
  ASSERT_TRUE(atomic_write(dir / "m.vrhnsw", testing_support::export_vrhnsw(*h)).ok());
  auto ix = VecIndex::open(dir.path(), "m");
  ASSERT_TRUE(ix.ok());
  ASSERT_NE((*ix)->graph(), nullptr);

  std::vector<float> queries = clustered(100, dim, 2);
  size_t agree = 0, total = 0;
  for (size_t q = 0; q < 100; ++q) {
    std::span<const float> query(queries.data() + q * dim, dim);
    auto ours = (*ix)->search_where(query, k, {}, [](uint32_t) { return true; });
    auto theirs = h->searchKnn(query.data(), k);
    std::set<uint32_t> mine;
    for (auto& [r, s] : ours) mine.insert(r);
    while (!theirs.empty()) {
      agree += mine.count(uint32_t(theirs.top().second));
      ++total;
      theirs.pop();
    }
  }
  EXPECT_GE(double(agree) / double(total), 0.99) << agree << " of " << total;
}

}  // namespace
}  // namespace korvane::embed
