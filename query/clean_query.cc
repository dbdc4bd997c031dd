/*
 * Reads the text one code point at a time and grows a piece while the code points are
 * alphanumeric. At each separator it hands the finished piece to a filter that joins the
 * survivors.
 */
#include "query/clean_query.h"

#include "embed/ri_tokenizer.h"
#include "ingest/unicode_text.h"
#include "query/query.h"

namespace korvane::query {

std::string clean_query(std::string_view text) {
  std::string out;
  auto take = [&out](std::string_view piece) {
    if (piece.empty() || embed::is_stopword(ascii_lower(piece))) return;
    if (!out.empty()) out.push_back(' ');
    out += piece;
  };
  size_t start = 0, i = 0;
  while (i < text.size()) {
    size_t at = i;
    // next_code_point moves i past one whole code point, and `at` keeps where it began, so the
    // separator is in neither of the pieces beside it.
    char32_t c = ingest::unicode::next_code_point(text, i);
    if (ingest::unicode::is_alphanumeric(c)) continue;
    take(text.substr(start, at - start));
    start = i;
  }
  // This catches the piece after the last separator, which no separator closes.
  take(text.substr(start));
  return out;
}

}  // namespace korvane::query
