// The tokenizer of the random-indexing embedder, also used for BM25 terms: a text becomes its
// lower-cased words, their camel-case, acronym and digit parts, and a token for every pair of
// neighbouring terms.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::embed {

struct RiToken {
  // Lower-cased; a single term never holds a space, a pair token is two terms joined by one.
  std::string term;
  // 1.0, or 0.5 for the whole form of a word that splits into two or more parts.
  float weight = 1.0f;
  // A single term's index in the list; a pair token's is that of its first term.
  uint32_t pos = 0;

  friend bool operator==(const RiToken&, const RiToken&) = default;
};

// Every single term in text order, then the n - 1 pair tokens of neighbouring single terms.
// Words are maximal runs of alphanumeric characters (Unicode Alphabetic, Nd, Nl, No); a word
// splits between a digit and a non-digit (ASCII digits only), before an upper-case letter that
// follows a lower-case one, and before the last capital of an acronym followed by a lower-case
// letter. A term needs two characters and one that is not an ASCII digit. Invalid UTF-8 bytes
// separate words.
std::vector<RiToken> tokenize(std::string_view text);

// English words that query expansion, BM25 query terms and query cleaning leave out.
inline constexpr std::array<std::string_view, 49> STOPWORDS = {
    "a",    "an",   "and",   "are",   "as",    "at",    "be",   "but",  "by", "can",
    "do",   "does", "for",   "from",  "had",   "has",   "have", "how",  "i",  "if",
    "in",   "into", "is",    "it",    "its",   "not",   "of",   "on",   "or", "so",
    "that", "the",  "their", "them",  "there", "these", "they", "this", "to", "was",
    "we",   "what", "when",  "where", "which", "who",   "will", "with", "you"};

bool is_stopword(std::string_view term);

}  // namespace korvane::embed
