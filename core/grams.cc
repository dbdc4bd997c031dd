#include "core/grams.h"

#include <algorithm>
#include <memory>
#include <unordered_set>

namespace korvane::grams {
namespace {

// One bit per possible gram (2 MiB), kept per thread and cleared after each use by walking
// the grams that were set, so small documents do not pay for clearing the whole table.
class GramSeen {
 public:
  GramSeen() : bits_(new uint64_t[kWords]()) {}
  // Sets the bit; true when it was clear.
  bool insert(Gram g) {
    uint64_t& w = bits_[g >> 6];
    uint64_t m = uint64_t(1) << (g & 63);
    bool fresh = !(w & m);
    w |= m;
    return fresh;
  }
  void clear(const std::vector<Gram>& set) {
    if (set.size() > kWords / 8) {
      std::fill_n(bits_.get(), kWords, 0);
    } else {
      for (Gram g : set) bits_[g >> 6] = 0;
    }
  }

 private:
  static constexpr size_t kWords = (size_t(1) << 24) / 64;
  std::unique_ptr<uint64_t[]> bits_;
};

GramSeen& seen_table() {
  thread_local GramSeen table;
  return table;
}

std::vector<Gram> distinct_in_order(std::string_view text) {
  std::vector<Gram> out;
  if (text.size() < kMinLen || text.size() > kMaxLen) return out;
  // Source text has far fewer distinct grams than windows; this spares most regrowth.
  out.reserve(std::min<size_t>(text.size(), 1 << 14));
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size() - 2;
  GramSeen& seen = seen_table();
  Gram g = Gram(p[0]) << 8 | p[1];
  for (size_t i = 0; i < n; ++i) {
    g = ((g << 8) | p[i + 2]) & 0xffffff;
    if (seen.insert(g)) out.push_back(g);
  }
  seen.clear(out);
  return out;
}

// Sorts 24-bit grams with two 12-bit counting passes; small lists use a comparison sort.
void sort_grams(std::vector<Gram>& v) {
  if (v.size() < 512) {
    std::sort(v.begin(), v.end());
    return;
  }
  constexpr size_t kBuckets = 1 << 12;
  thread_local std::vector<uint32_t> count(kBuckets);
  thread_local std::vector<Gram> tmp;
  tmp.resize(v.size());
  for (int pass = 0; pass < 2; ++pass) {
    const int shift = pass * 12;
    std::vector<Gram>& from = pass == 0 ? v : tmp;
    std::vector<Gram>& to = pass == 0 ? tmp : v;
    std::fill(count.begin(), count.end(), 0);
    for (Gram g : from) ++count[(g >> shift) & (kBuckets - 1)];
    uint32_t sum = 0;
    for (uint32_t& c : count) {
      uint32_t n = c;
      c = sum;
      sum += n;
    }
    for (Gram g : from) to[count[(g >> shift) & (kBuckets - 1)]++] = g;
  }
}

}  // namespace

std::vector<Gram> extract(std::string_view content) {
  std::vector<Gram> out = distinct_in_order(content);
  sort_grams(out);
  return out;
}

std::vector<Gram> grams_of(std::string_view literal) {
  // Query literals are short: a small hash set spares a one-off process (a command-line search)
  // the page faults of the 2 MiB per-thread table.
  if (literal.size() < kMinLen || literal.size() > 4096) return distinct_in_order(literal);
  std::vector<Gram> out;
  std::unordered_set<Gram> seen;
  seen.reserve(literal.size());
  for (size_t i = 0; i + 3 <= literal.size(); ++i) {
    Gram g = gram_at(literal, i);
    if (seen.insert(g).second) out.push_back(g);
  }
  return out;
}

}  // namespace korvane::grams
