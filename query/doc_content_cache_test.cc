#include "query/doc_content_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::query {
namespace {

TEST(DocContentCache, BoundedByBytesLeastRecentlyUsedFirst) {
  DocContentCache cache;
  constexpr uint64_t kPart = DocContentCache::kMaxBytes / DocContentCache::kSegments;
  // Larger than a quarter of a segment: never kept.
  auto big = std::make_shared<const std::string>(std::string(kPart / 4 + 1, 'x'));
  cache.put({1, 0, BlobId::from_content(*big)}, big);
  EXPECT_EQ(cache.size(), 0u);
  // Far more than the bound in all: the bytes held stay within it, and a content read again
  // and again stays while the others come and go.
  auto chunk = std::make_shared<const std::string>(std::string(kPart / 8, 'y'));
  const DocContentKey hot{7, 7, BlobId::from_content("hot")};
  for (uint32_t i = 0; i < 40 * 8; ++i) {
    cache.put(hot, chunk);
    cache.put({2, i, BlobId::from_content(std::to_string(i))}, chunk);
    ASSERT_NE(cache.get(hot), nullptr) << i;
  }
  EXPECT_LE(cache.bytes(), DocContentCache::kMaxBytes);
  EXPECT_EQ(cache.get({2, 0, BlobId::from_content("0")}), nullptr);
}

}  // namespace
}  // namespace korvane::query
