/*
 * Records the offset where each line starts in one memchr pass over the viewed text, then answers
 * lookups by indexing that table. raw and from slice the text, while line and snippet build on raw
 * with carriage-return removal, lossy decoding and snippet formatting.
 */
#include "query/line_index.h"

#include <cstring>

#include "core/utf8.h"
#include "query/snippets.h"

namespace korvane::query {

LineIndex::LineIndex(std::string_view text) : text_(text) {
  starts_.push_back(0);
  const char* base = text.data();
  const char* p = base;
  const char* end = base + text.size();
  while (p < end) {
    const void* lf = std::memchr(p, '\n', size_t(end - p));
    if (lf == nullptr) break;
    p = static_cast<const char*>(lf) + 1;
    starts_.push_back(size_t(p - base));
  }
}

std::string_view LineIndex::raw(uint32_t n) const {
  size_t i = n == 0 ? 0 : size_t(n) - 1;
  if (i >= starts_.size()) return {};
  size_t begin = starts_[i];
  // The next line's start minus one drops the line feed, and the last line runs to the end of the
  // text.
  size_t end = i + 1 < starts_.size() ? starts_[i + 1] - 1 : text_.size();
  return text_.substr(begin, end - begin);
}

std::string_view LineIndex::from(uint32_t n) const {
  size_t i = n == 0 ? 0 : size_t(n) - 1;
  if (i >= starts_.size()) return {};
  return text_.substr(starts_[i]);
}

std::string LineIndex::line(uint32_t n) const {
  std::string_view s = raw(n);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return utf8::lossy(s);
}

std::string LineIndex::snippet(uint32_t n) const { return snippet_of(line(n)); }

}  // namespace korvane::query
