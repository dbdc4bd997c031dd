/*
 * Turns text into counts of single-word terms and turns queries into distinct terms without stop
 * words. Reads unsigned LEB128 numbers and decodes delta-coded posting lists of (row, tf_rest,
 * tf_first), refusing lists that break off or whose rows pass 32 bits.
 */
#include "embed/bm25_terms.h"

#include <algorithm>
#include <unordered_set>

#include "embed/ri_tokenizer.h"

namespace korvane::embed::bm25 {

TermFreq unigram_tf(std::string_view text) {
  TermFreq tf;
  for (const RiToken& t : tokenize(text)) {
    // Tokens containing a blank are multi-word tokens; only single words count.
    if (t.term.find(' ') != std::string::npos) continue;
    ++tf[t.term];
  }
  return tf;
}

std::vector<std::string> query_terms(std::string_view text) {
  std::unordered_set<std::string_view> stop(STOPWORDS.begin(), STOPWORDS.end());
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (RiToken& t : tokenize(text)) {
    if (t.term.find(' ') != std::string::npos) continue;
    if (stop.count(t.term) != 0) continue;
    // The seen set drops repeats while the first occurrence keeps its place.
    if (!seen.insert(t.term).second) continue;
    out.push_back(std::move(t.term));
  }
  return out;
}

std::optional<uint64_t> leb128_read(ByteView bytes, size_t& pos) {
  if (pos >= bytes.size()) return std::nullopt;
  uint64_t v = 0;
  // Nine bytes carry 63 bits. The tenth byte may only add bit 63, and a continuation bit on it is
  // refused. Example: 0xAC 0x02 gives 0x2C + (2 << 7) = 300.
  for (int k = 0; k < 10; ++k) {
    if (pos >= bytes.size()) return std::nullopt;
    uint8_t b = bytes[pos++];
    if (k == 9) {
      if (b & 0x80) return std::nullopt;
      v |= uint64_t(b & 1) << 63;
      return v;
    }
    v |= uint64_t(b & 0x7f) << (7 * k);
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

std::optional<std::pair<uint32_t, std::vector<Posting>>> decode_postings(ByteView bytes,
                                                                         uint64_t offset) {
  if (offset >= bytes.size()) return std::nullopt;
  size_t pos = size_t(offset);
  auto n64 = leb128_read(bytes, pos);
  if (!n64) return std::nullopt;
  uint32_t n = uint32_t(*n64);
  // Every posting takes at least three bytes: a count beyond what the bytes left can hold is
  // corrupt, and is refused before anything is reserved for it.
  if (n > (bytes.size() - pos) / 3) return std::nullopt;
  std::vector<Posting> list;
  list.reserve(n);
  uint64_t row = 0;
  for (uint32_t i = 0; i < n; ++i) {
    auto delta = leb128_read(bytes, pos);
    if (!delta) return std::nullopt;
    auto a = leb128_read(bytes, pos);
    if (!a) return std::nullopt;
    auto b = leb128_read(bytes, pos);
    if (!b) return std::nullopt;
    // Row ids are summed in 64 bits and checked before narrowing; deltas 5 and 3 give rows 5 and
    // 8.
    if (*delta > UINT32_MAX || row + *delta > UINT32_MAX) return std::nullopt;
    row += *delta;
    list.push_back({uint32_t(row), uint32_t(*a), uint32_t(*b)});
  }
  return std::make_pair(n, std::move(list));
}

}  // namespace korvane::embed::bm25
