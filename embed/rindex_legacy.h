// The model file layout that came before the mapped one: no magic, fixed-width little-endian
// integers, one row per term. Only read, to convert it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "embed/rimodel.h"
#include "types/result.h"

namespace korvane::embed {

struct LegacyRow {
  std::string term;
  uint32_t count = 0;
  std::vector<Comp> comps;
};

struct LegacyModel {
  uint32_t dim = 0;
  uint64_t texts = 0;
  std::vector<LegacyRow> rows;
};

// dim u32, texts u64, row count u64, then rows: term length u64, term bytes, count u32,
// component count u64, components (dim u32, value f32). Bytes after the last row are ignored.
// Every length is checked against the bytes left before anything is allocated for it.
Result<LegacyModel> decode_legacy_model(std::string_view bytes);

}  // namespace korvane::embed
