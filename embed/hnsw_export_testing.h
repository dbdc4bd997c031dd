// Test and benchmark helper: builds graphs with the header-only hnswlib (inner product) and
// writes them in our `.vrhnsw` layout, node i being the point added with label i.
#pragma once

#include <hnswlib/hnswlib.h>

#include <memory>
#include <string>
#include <vector>

#include "types/bytes.h"

namespace korvane::embed::testing_support {

// Sizes the graph for n = rows.size() / dim points and adds row i with label i, so labels match
// segment rows; the last argument is hnswlib's random seed.
inline std::unique_ptr<hnswlib::HierarchicalNSW<float>> build_hnswlib(
    hnswlib::InnerProductSpace& space, const std::vector<float>& rows, size_t dim, size_t m = 16,
    size_t ef_construction = 200) {
  size_t n = rows.size() / dim;
  auto h = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, n, m, ef_construction, 100);
  for (size_t i = 0; i < n; ++i) h->addPoint(rows.data() + i * dim, i);
  return h;
}

// Puts M and ef_construction in the two header words and writes nodes in label order, translating
// hnswlib's internal ids to labels.
inline std::string export_vrhnsw(const hnswlib::HierarchicalNSW<float>& h) {
  size_t n = h.cur_element_count;
  std::string b("VRHNSW1", 7);
  b.push_back('\0');
  put_u32_le(b, uint32_t(n));
  put_u32_le(b, uint32_t(h.M_));
  put_u32_le(b, uint32_t(h.ef_construction_));
  put_u32_le(b, n ? uint32_t(h.getExternalLabel(h.enterpoint_node_)) : 0);
  for (size_t label = 0; label < n; ++label) {
    hnswlib::tableint id = h.label_lookup_.at(label);
    int top = h.element_levels_[id];
    put_u8(b, uint8_t(top));
    for (int l = 0; l <= top; ++l) {
      // hnswlib keeps the level-0 lists apart from the upper ones.
      hnswlib::linklistsizeint* list = l == 0 ? h.get_linklist0(id) : h.get_linklist(id, l);
      // hnswlib's counts are 16 bits wide; the file stores them as u32.
      unsigned short count = h.getListCount(list);
      put_u32_le(b, count);
      auto* ids = reinterpret_cast<hnswlib::tableint*>(list + 1);
      for (unsigned short j = 0; j < count; ++j) {
        put_u32_le(b, uint32_t(h.getExternalLabel(ids[j])));
      }
    }
  }
  return b;
}

}  // namespace korvane::embed::testing_support
