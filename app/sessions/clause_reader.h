// Reads a command's clause as the shell splits it into words, each with its byte range in the
// text, for the redaction of passwords given as command options. The text is a command line as
// a person, a shell trace (bash -x) or a run log's header writes it, or as a transcript's JSON
// does, its double quotes escaped (\"...\", once or more); the words keep their quotes, so that
// an option's value can be replaced in place. Nothing is expanded.
//
// A clause ends at a separator outside quotes (";", "|", "&&", "&" before a blank) or at a line
// break outside quotes; a backslash before the line break continues it. A quote ('...', "..."
// or \"...\") closes at the next quote of its kind on its line. A quote that begins a word (or
// an option's value, after "=") may close on a later line, within kQuotedBodyBytes, as bash -x
// prints an argument that holds line breaks; a quote that does not close is an ordinary
// character, and so is a single quote after a letter or digit in a word that is no option (an
// apostrophe: it's, the users' keys).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace korvane::sessions {

// How far a quoted body spanning lines may run, from its opening quote to its closing one.
inline constexpr size_t kQuotedBodyBytes = size_t{8} << 10;

// A piece of a word: bare text, or a quoted string. The quotes are [begin, content) and
// [content_end, end); a bare piece has none. A quote character that opens nothing stands alone
// in a bare piece of its own (with the backslashes before it), so a bare piece's content never
// holds a quote.
struct WordPart {
  size_t begin = 0;
  size_t content = 0;
  size_t content_end = 0;
  size_t end = 0;
  char quote = 0;  // '\'' or '"' for a quoted piece, 0 for a bare one
  bool quoted() const { return quote != 0; }
};

// A word and its first pieces, in order (a word of more pieces keeps the first kMaxParts).
struct ShellWord {
  static constexpr size_t kMaxParts = 8;
  size_t begin = 0;
  size_t end = 0;
  size_t part_count = 0;  // pieces kept in `parts`
  std::array<WordPart, kMaxParts> parts{};
};

class ClauseReader {
 public:
  // Reads the clause from `pos`, a place outside quotes (a word's start, or the blank before
  // one).
  ClauseReader(std::string_view text, size_t pos) : t_(text), pos_(pos) {}

  // The next word of the clause; false at its end.
  bool next(ShellWord& w);

  // Where the clause ended (its separator or line break), once `next` returned false.
  size_t end() const { return pos_; }

  // Whether the text ended where the clause could still go on: inside a quoted body that may
  // close on a later line, or after a line continuation.
  bool unfinished() const { return unfinished_; }

 private:
  bool separator_at(size_t i) const;
  // Reads the quote whose opening quote is [mark, open_end) at `mark`, adding its piece to `w`;
  // false when it closes nowhere it may.
  bool read_quoted(ShellWord& w, size_t mark, size_t open_end, char quote, bool may_span_lines);

  std::string_view t_;
  size_t pos_;
  bool done_ = false;
  bool unfinished_ = false;
};

}  // namespace korvane::sessions
