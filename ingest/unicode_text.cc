/*
 * Lower-cases text and classifies code points through ICU, with a byte loop for pure-ASCII input;
 * non-ASCII text passes through utf8::lossy before ICU converts it.
 */
#include "ingest/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/utf8.h"

namespace korvane::ingest::unicode {

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Every byte is below 0x80, so changing A–Z alone yields the full lower-case result without
  // converting to UTF-16.
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
  }
  std::string valid = utf8::lossy(s);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), int32_t(valid.size())));
  // The root locale applies no language-specific rules, such as Turkish dotted I.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(UChar32(c)); }

bool is_numeric(char32_t c) {
  int8_t t = u_charType(UChar32(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_uppercase(char32_t c) { return u_isUUppercase(UChar32(c)); }
bool is_lowercase(char32_t c) { return u_isULowercase(UChar32(c)); }
bool is_white_space(char32_t c) { return u_isUWhiteSpace(UChar32(c)); }

char32_t next_code_point(std::string_view s, size_t& i) {
  std::optional<uint32_t> c = utf8::decode_at(s, i);
  // Advancing a single byte on a failed decode lets the caller resume at the next byte.
  if (!c) {
    ++i;
    return 0xFFFD;
  }
  i += utf8::sequence_length(s, i);
  return char32_t(*c);
}

}  // namespace korvane::ingest::unicode
