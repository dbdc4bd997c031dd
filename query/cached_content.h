// A document's decompressed content as the engine's content cache keeps it, with the index of its
// lines built on first use. The cache is keyed by the content's blob, so the index describes these
// bytes whatever shard, docid or path they are later found under.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "query/line_index.h"

namespace korvane::query {

class CachedContent {
 public:
  explicit CachedContent(std::string text) : text_(std::move(text)) {}
  CachedContent(const CachedContent&) = delete;
  CachedContent& operator=(const CachedContent&) = delete;

  const std::string& text() const { return text_; }
  // The line index over text(), built by the first caller (one pass over the text) and shared by
  // every thread after that. Only the row rendering asks for it: the index costs 8 bytes a line,
  // so contents read for other purposes never build one.
  const LineIndex& lines() const;

 private:
  const std::string text_;
  mutable std::once_flag lines_once_;
  mutable std::optional<LineIndex> lines_;
};

using CachedContentPtr = std::shared_ptr<const CachedContent>;

}  // namespace korvane::query
