/*
 * Decodes the legacy model bytes into a LegacyModel. A Reader cursor reads little-endian integers
 * and byte slices in order, and decode_legacy_model walks the header, then each row. A row is read
 * as its term, then its count, then its components.
 */
#include "embed/rindex_legacy.h"

#include <cstring>

#include "core/utf8.h"
#include "types/bytes.h"

namespace korvane::embed {
namespace {

// The smallest possible row is 20 bytes. With 100 bytes left after the header, at most 5 rows can
// fit.
constexpr uint64_t kMinRowSize = 8 + 4 + 8;  // an empty term without components

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  uint64_t left() const { return b_.size() - at_; }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    v = load_u32_le(p());
    at_ += 4;
    return true;
  }
  bool u64(uint64_t& v) {
    if (left() < 8) return false;
    v = load_u64_le(p());
    at_ += 8;
    return true;
  }
  // The caller must check that n <= left() first, because this call advances the cursor without a
  // bound check.
  std::string_view take(uint64_t n) {
    std::string_view s = b_.substr(at_, size_t(n));
    at_ += size_t(n);
    return s;
  }

 private:
  const uint8_t* p() const { return reinterpret_cast<const uint8_t*>(b_.data()) + at_; }
  std::string_view b_;
  size_t at_ = 0;
};

}  // namespace

Result<LegacyModel> decode_legacy_model(std::string_view bytes) {
  Reader r(bytes);
  LegacyModel m;
  uint64_t rows = 0;
  if (!r.u32(m.dim) || !r.u64(m.texts) || !r.u64(rows)) {
    return Error::invalid_data("legacy model: file too short for its header");
  }
  // Dividing the remaining bytes, instead of multiplying the row count, keeps a huge count from
  // overflowing before the reserve.
  if (rows > r.left() / kMinRowSize) {
    return Error::invalid_data("legacy model: row count " + std::to_string(rows) +
                               " exceeds the file");
  }
  m.rows.reserve(size_t(rows));
  for (uint64_t i = 0; i < rows; ++i) {
    LegacyRow row;
    uint64_t term_len = 0, n_comps = 0;
    if (!r.u64(term_len) || term_len > r.left()) {
      return Error::invalid_data("legacy model: row " + std::to_string(i) + " cut short");
    }
    std::string_view term = r.take(term_len);
    if (!utf8::is_valid(term)) {
      return Error::invalid_data("legacy model: row " + std::to_string(i) + " term not UTF-8");
    }
    row.term = term;
    if (!r.u32(row.count) || !r.u64(n_comps) || n_comps > r.left() / sizeof(Comp)) {
      return Error::invalid_data("legacy model: row " + std::to_string(i) + " cut short");
    }
    row.comps.resize(size_t(n_comps));
    for (Comp& c : row.comps) {
      uint32_t bits = 0;
      (void)r.u32(c.dim);
      (void)r.u32(bits);
      // Copies the raw f32 bits into the float, so the stored value is kept exactly, with no
      // numeric conversion.
      std::memcpy(&c.value, &bits, 4);
    }
    m.rows.push_back(std::move(row));
  }
  return m;
}

}  // namespace korvane::embed
