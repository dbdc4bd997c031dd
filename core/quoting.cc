/*
 * Quotes text for two readers. debug_quote makes a double-quoted rendering with escapes, for log
 * lines and error messages. single_quote makes a POSIX single-quoted word. shell_word passes a
 * word through unchanged when every byte is plain and otherwise falls back to single_quote.
 */
#include "core/quoting.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace korvane {

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(c));
          out += buf;
        } else {
          out.push_back(char(c));
        }
    }
  }
  out += '"';
  return out;
}

std::string single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, writes an escaped quote, then reopens, so it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string shell_word(std::string_view text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_./-:@%+=,", c) != nullptr;
  });
  return plain ? std::string(text) : single_quote(text);
}

}  // namespace korvane
