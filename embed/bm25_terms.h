// The vocabulary and posting encoding shared by the BM25 segment writer, reader and scorer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "types/bytes.h"

namespace korvane::embed::bm25 {

using TermFreq = std::map<std::string, uint32_t>;

struct Posting {
  uint32_t row = 0;
  uint32_t tf_rest = 0;
  uint32_t tf_first = 0;
  friend bool operator==(const Posting&, const Posting&) = default;
};

// Term counts of a text: the tokenizer's single terms (tokens without a blank).
TermFreq unigram_tf(std::string_view text);

// The distinct single terms of a query in order of first occurrence, stop words left out.
std::vector<std::string> query_terms(std::string_view text);

// One unsigned LEB128 number at `pos`, advancing it; nothing when the bytes end inside the
// number, `pos` is at the end, or a tenth byte has its high bit set.
std::optional<uint64_t> leb128_read(ByteView bytes, size_t& pos);
// Appends `v` to any string of chars.
template <typename Bytes>
void leb128_write(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(char(uint8_t(v)));
}

// The posting list at `offset`: (count as read, postings). A list that breaks off, or whose row
// ids pass 2^32 - 1, gives nothing.
std::optional<std::pair<uint32_t, std::vector<Posting>>> decode_postings(ByteView bytes,
                                                                         uint64_t offset);

}  // namespace korvane::embed::bm25
