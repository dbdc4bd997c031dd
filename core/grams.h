// Trigram extraction: the keys of the lexical index.
#pragma once

#include <string_view>
#include <vector>

#include "types/records.h"

namespace korvane::grams {

// Inputs outside this window of lengths give no grams.
inline constexpr size_t kMinLen = 3;
inline constexpr size_t kMaxLen = 4 * 1024 * 1024;

// The distinct trigrams of a document's content, ascending.
std::vector<Gram> extract(std::string_view content);

// The distinct trigrams of a query literal, in order of first occurrence.
std::vector<Gram> grams_of(std::string_view literal);

// The 3-byte window starting at `pos` (0 <= pos <= size - 3).
inline Gram gram_at(std::string_view text, size_t pos) { return make_gram(text.substr(pos, 3)); }

}  // namespace korvane::grams
