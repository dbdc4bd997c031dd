/*
 * Turns UTF-8 text into lower-cased search terms. tokenize decodes scalar values and gathers runs
 * of alphanumerics into words, then hands each word to add_word. add_word finds the camel-case and
 * digit cut points, lower-cases the whole word and its parts through lower, and keeps only those
 * passing passes_filter. push appends each kept term with its index in the list as its position.
 * After the last word, tokenize appends a pair token for each two neighbouring terms; is_stopword
 * is an exact lookup in STOPWORDS.
 */
#include "embed/ri_tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>

#include "core/utf8.h"

namespace korvane::embed {
namespace {

bool is_ascii_alnum(uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_alnum(uint32_t c) {
  if (c < 0x80) return is_ascii_alnum(c);
  // Beyond ASCII, a letter is anything Alphabetic and a number is any of Nd, Nl or No, so a
  // superscript such as ² joins words even though is_digit never accepts it.
  if (u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC)) return true;
  int8_t t = u_charType(UChar32(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_digit(uint32_t c) { return c >= '0' && c <= '9'; }

bool is_upper(uint32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(UChar32(c), UCHAR_UPPERCASE);
}

bool is_lower(uint32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(UChar32(c), UCHAR_LOWERCASE);
}

// Full lower-case mapping of a run of scalar values in the root locale (ICU's string mapping,
// which also applies the final-sigma rule). ASCII runs take a plain loop.
std::string lower(const uint32_t* cps, size_t n) {
  std::string out;
  bool ascii = std::all_of(cps, cps + n, [](uint32_t c) { return c < 0x80; });
  // Only A–Z change on this path, by adding 32; every other ASCII byte is copied.
  if (ascii) {
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
      uint32_t c = cps[i];
      out[i] = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return out;
  }
  // ICU works on UTF-16, so values above 0xFFFF become surrogate pairs: 0x1F600 gives 0xD83D then
  // 0xDE00.
  std::u16string src;
  src.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = cps[i];
    if (c < 0x10000) {
      src.push_back(char16_t(c));
    } else {
      c -= 0x10000;
      src.push_back(char16_t(0xD800 + (c >> 10)));
      src.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    }
  }
  // Full lower-casing can lengthen text, as İ becomes i plus a combining dot, so the buffer starts
  // at three times the input. On overflow, ICU's reported length sizes a second call.
  std::u16string dst(src.size() * 3 + 4, u'\0');
  UErrorCode ec = U_ZERO_ERROR;
  int32_t len =
      u_strToLower(reinterpret_cast<UChar*>(dst.data()), int32_t(dst.size()),
                   reinterpret_cast<const UChar*>(src.data()), int32_t(src.size()), "", &ec);
  if (ec == U_BUFFER_OVERFLOW_ERROR) {
    dst.assign(size_t(len) + 1, u'\0');
    ec = U_ZERO_ERROR;
    len = u_strToLower(reinterpret_cast<UChar*>(dst.data()), int32_t(dst.size()),
                       reinterpret_cast<const UChar*>(src.data()), int32_t(src.size()), "", &ec);
  }
  // A failed mapping yields an empty string, which passes_filter then drops.
  if (U_FAILURE(ec)) len = 0;
  for (int32_t i = 0; i < len; ++i) {
    uint32_t c = dst[size_t(i)];
    // Surrogate pairs are joined back into one scalar value before UTF-8 encoding; a high
    // surrogate without its low half is appended alone.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < len) {
      uint32_t lo = dst[size_t(i) + 1];
      if (lo >= 0xDC00 && lo < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    utf8::append(out, c);
  }
  return out;
}

// At least two scalar values, one of them not an ASCII digit.
bool passes_filter(std::string_view term) {
  size_t chars = 0;
  bool non_digit = false;
  for (unsigned char b : term) {
    // Bytes of the form 10xxxxxx continue a sequence, so this counts scalar values: "ö" is two
    // bytes but one character.
    if ((b & 0xC0) != 0x80) ++chars;
    if (b < '0' || b > '9') non_digit = true;
  }
  return chars >= 2 && non_digit;
}

void push(std::vector<RiToken>& out, std::string term, float weight) {
  // Pairs are only added after all words, so this size is the term's own index among single terms.
  uint32_t pos = uint32_t(out.size());
  out.push_back(RiToken{std::move(term), weight, pos});
}

void add_word(std::vector<RiToken>& out, const std::vector<uint32_t>& c) {
  size_t n = c.size();
  std::string whole = lower(c.data(), n);
  // Part boundaries, as start offsets.
  std::vector<size_t> starts{0};
  for (size_t l = 1; l < n; ++l) {
    bool a = is_digit(c[l - 1]), b = is_digit(c[l]);
    // A digit next to a non-digit always cuts: "x2" gets starts {0, 1}.
    bool cut = a != b;
    if (!cut && is_upper(c[l])) {
      if (is_lower(c[l - 1])) {
        cut = true;
      } else if (is_upper(c[l - 1]) && l + 1 < n && is_lower(c[l + 1])) {
        cut = true;
      }
    }
    if (cut) starts.push_back(l);
  }
  if (starts.size() == 1) {
    if (passes_filter(whole)) push(out, std::move(whole), 1.0f);
    return;
  }
  // The whole form drops to 0.5 and each part follows at 1.0. Parts failing the filter vanish:
  // "v2Beta" cuts into v, 2 and Beta, leaving "v2beta" and "beta".
  if (passes_filter(whole)) push(out, std::move(whole), 0.5f);
  // End sentinel, so that part k spans [starts[k], starts[k+1]).
  starts.push_back(n);
  for (size_t k = 0; k + 1 < starts.size(); ++k) {
    std::string part = lower(c.data() + starts[k], starts[k + 1] - starts[k]);
    if (passes_filter(part)) push(out, std::move(part), 1.0f);
  }
}

}  // namespace

std::vector<RiToken> tokenize(std::string_view text) {
  std::vector<RiToken> out;
  std::vector<uint32_t> word;
  size_t i = 0;
  while (i < text.size()) {
    uint32_t c;
    size_t len;
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      c = b;
      len = 1;
    } else {
      len = utf8::sequence_length(text, i);
      if (len == 0) {
        c = 0xFFFD;  // not alphanumeric: a separator
        len = 1;
      } else {
        c = *utf8::decode_at(text, i);
      }
    }
    i += len;
    if (is_alnum(c)) {
      word.push_back(c);
    } else if (!word.empty()) {
      add_word(out, word);
      word.clear();
    }
  }
  // Flushes a word that runs to the end of the text.
  if (!word.empty()) add_word(out, word);
  size_t n = out.size();
  if (n >= 2) {
    // Exactly n single terms plus n - 1 pairs.
    out.reserve(2 * n - 1);
    // Pairs join neighbours in the list, not in the text, so a whole form pairs with its own first
    // part, and a last part pairs with the next word.
    for (size_t j = 0; j + 1 < n; ++j) {
      std::string pair;
      pair.reserve(out[j].term.size() + 1 + out[j + 1].term.size());
      pair.append(out[j].term).push_back(' ');
      pair.append(out[j + 1].term);
      out.push_back(RiToken{std::move(pair), 1.0f, out[j].pos});
    }
  }
  return out;
}

bool is_stopword(std::string_view term) {
  // Linear, byte-exact and case-sensitive; tokenize's terms are already lower-case.
  return std::find(STOPWORDS.begin(), STOPWORDS.end(), term) != STOPWORDS.end();
}

}  // namespace korvane::embed
