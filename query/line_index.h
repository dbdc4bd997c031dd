// Lines of one text by number in constant time. Looking a line up by counting line feeds from
// the start costs the line's offset; a lookup that does so for each of many rows of one document
// (a generated file with 100,000 definitions) is quadratic. The index is built with one pass over
// the text and answers each line after that without scanning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::query {

class LineIndex {
 public:
  // Views `text`, which must outlive the index.
  explicit LineIndex(std::string_view text);

  // Line n (from 1; 0 reads as 1) as raw bytes without its line feed; empty past the end.
  std::string_view raw(uint32_t n) const;
  // The text from the start of line n (0 reads as 1) to its end; empty past the end.
  std::string_view from(uint32_t n) const;
  // content_line of the text: one trailing carriage return dropped, decoded lossily.
  std::string line(uint32_t n) const;
  // snippet_line of the text.
  std::string snippet(uint32_t n) const;
  // The number of lines: line feeds + 1 (the empty text after a final line feed counts).
  size_t size() const { return starts_.size(); }

 private:
  std::string_view text_;
  std::vector<size_t> starts_;  // offset of each line's first byte
};

}  // namespace korvane::query
