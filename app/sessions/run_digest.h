// The digest that `korvane run` prints in place of long output: the first lines, error-like lines
// of the middle with their line numbers, and the last lines. It is built from the redacted lines
// as they stream by, so it costs the same memory whatever the output's size. Its line numbers are
// those of the stored log, where the output starts after two header lines and a cut middle is
// replaced by one line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::runs {

// Where the output's lines stand in the stored log.
struct LogLayout {
  // Two header lines, more when the command or its folder holds line feeds.
  uint64_t header_lines = 2;
  // Set when the log keeps only output lines 1..head_lines and tail_first..end, with one line
  // between them that says what was left out.
  bool cut = false;
  uint64_t head_lines = 0;
  uint64_t tail_first = 0;

  // The log's line number of output line `line` (1-based); nothing when the cut left it out.
  std::optional<uint64_t> log_line(uint64_t line) const;
};

class Digest {
 public:
  // One redacted output line, without its line feed.
  void line(std::string_view text);
  // The summary line followed by the head, the keyword lines of the middle and the tail, each
  // line ending in a line feed.
  std::string render(std::string_view summary, const LogLayout& layout) const;
  uint64_t lines() const { return n_; }

 private:
  // A middle line shown (number > 0) or a run of `folded` lines not shown (number 0).
  struct MiddleEntry {
    uint64_t number = 0;
    std::string text;
    uint64_t folded = 0;
  };
  // A line that may still belong to the tail: its number, its capped text, whether it holds a
  // keyword.
  struct RingLine {
    uint64_t number = 0;
    std::string capped;
    bool keyword = false;
  };
  void middle_line(const RingLine& l);

  uint64_t n_ = 0;
  std::vector<std::string> head_;
  // The last lines: a fixed ring of kTailLines + 1 slots.
  std::vector<RingLine> ring_;
  size_t ring_next_ = 0;
  std::vector<MiddleEntry> middle_;
  uint64_t skipped_ = 0;
  uint64_t shown_ = 0;
};

// Splits text into lines for the digest (a carriage return before a line feed belongs to the
// line break) and keeps a trailing partial line for the next piece.
class LineSplitter {
 public:
  explicit LineSplitter(Digest& d) : d_(d) {}
  void feed(std::string_view s);
  void finish();

 private:
  void emit(std::string_view l);
  Digest& d_;
  std::string partial_;
};

}  // namespace korvane::runs
