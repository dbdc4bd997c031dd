#include "query/snippets.h"

#include <cstring>

#include "core/utf8.h"
#include "symbols/unicode_space.h"

namespace korvane::query {

std::string content_line(std::string_view text, uint32_t n) {
  // Skip n - 1 line feeds; n = 0 reads as line 1, so nothing wraps.
  uint32_t skip = n == 0 ? 0 : n - 1;
  const char* p = text.data();
  const char* end = p + text.size();
  for (uint32_t k = 0; k < skip; ++k) {
    const void* lf = std::memchr(p, '\n', size_t(end - p));
    if (lf == nullptr) return {};
    p = static_cast<const char*>(lf) + 1;
  }
  const void* lf = std::memchr(p, '\n', size_t(end - p));
  const char* line_end = lf ? static_cast<const char*>(lf) : end;
  std::string_view line(p, size_t(line_end - p));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return utf8::lossy(line);
}

std::string snippet_of(std::string_view line) {
  std::string valid;
  if (!utf8::is_valid(line)) {
    valid = utf8::lossy(line);
    line = valid;
  }
  std::string_view s = symbols::trim_unicode_space(line);
  // Count characters (valid UTF-8 now: every byte that is not a continuation byte starts one),
  // remembering where the 237th ends.
  size_t chars = 0, cut = s.size();
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == kSnippetCutChars) cut = i;
    if (++chars > kSnippetMaxChars) return std::string(s.substr(0, cut)) + "...";
  }
  return std::string(s);
}

std::string snippet_line(std::string_view text, uint32_t n) {
  return snippet_of(content_line(text, n));
}

}  // namespace korvane::query
