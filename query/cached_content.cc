/*
 * Builds a content's line index lazily, exactly once, across threads.
 */
#include "query/cached_content.h"

namespace korvane::query {

const LineIndex& CachedContent::lines() const {
  std::call_once(lines_once_, [this] { lines_.emplace(text_); });
  return *lines_;
}

}  // namespace korvane::query
