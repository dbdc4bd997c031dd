// Reads a command's clause as the shell splits it into words, each with its byte range in the
// text, for the redaction of passwords given as command options. The text is a command line as
// a person, a shell trace (bash -x) or a run log's header writes it, or as a transcript's JSON
// does, its double quotes escaped (\"...\", once or more); the words keep their quotes, so that
// an option's value can be replaced in place. Nothing is expanded.
//
// A clause ends at a separator outside quotes (";", "|", "&&", "&" before a blank) or at a line
// break outside quotes; a backslash before the line break continues it, while the clause is
// within kContinuedClauseBytes of where its reading began (past that, the continued line is read
// as a clause of its own). A quote ('...', "..." or \"...\") closes at the next quote of its
// kind on its line. A quote that begins a word (or an option's value, after "=") may close on a
// later line, within kQuotedBodyBytes, as bash -x prints an argument that holds line breaks; a
// quote that does not close is an ordinary character, and so is a single quote after a letter or
// digit in a word that is no option (an apostrophe: it's, the users' keys).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace korvane::sessions {

// How far a quoted body spanning lines may run, from its opening quote to its closing one.
inline constexpr size_t kQuotedBodyBytes = size_t{8} << 10;
// How far a clause continued by backslashes may run, from where its reading began to the end of
// the line break that a continuation joins: as far as a quoted body may. What a stream holds back
// for a clause that may still go on is bounded by it.
inline constexpr size_t kContinuedClauseBytes = kQuotedBodyBytes;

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

// A word and its first pieces, in order (a word of more pieces keeps the first kMaxParts, and
// its last piece in `last`).
struct ShellWord {
  static constexpr size_t kMaxParts = 16;
  size_t begin = 0;
  size_t end = 0;
  size_t part_count = 0;    // pieces kept in `parts`
  bool more_parts = false;  // the word has pieces after the ones kept
  std::array<WordPart, kMaxParts> parts{};
  WordPart last{};  // the word's last piece
};

class ClauseReader {
 public:
  // Reads the clause from `pos`, a place outside quotes (a word's start, or the blank before
  // one). `origin` is where the reading of the clause began, when it goes on from a place
  // `resume` gave (a longer text of which the one read before is the start).
  ClauseReader(std::string_view text, size_t pos) : ClauseReader(text, pos, pos) {}
  ClauseReader(std::string_view text, size_t pos, size_t origin)
      : t_(text), pos_(pos), origin_(origin) {}

  // The next word of the clause; false at its end.
  bool next(ShellWord& w);

  // Where the clause ended (its separator or line break), once `next` returned false.
  size_t end() const { return pos_; }

  // Whether the text ended where the clause could still go on: inside a quoted body that may
  // close on a later line, or after a line continuation.
  bool unfinished() const { return unfinished_; }

  // When unfinished: where a reader of the same clause in a longer text may go on (the start of
  // the word whose quote may still close, or the line continuation at the text's end), and how
  // many words this reader returned before that place.
  size_t resume() const { return resume_; }
  size_t words_before_resume() const { return resume_words_; }

 private:
  bool separator_at(size_t i) const;
  // Reads the quote whose opening quote is [mark, open_end) at `mark`, adding its piece to `w`;
  // false when it closes nowhere it may.
  bool read_quoted(ShellWord& w, size_t mark, size_t open_end, char quote, bool may_span_lines);

  // The text ended where the clause may go on; reading may resume at `at`.
  void mark_unfinished(size_t at, size_t words_before);

  std::string_view t_;
  size_t pos_;
  size_t origin_;
  size_t words_ = 0;  // words returned
  bool done_ = false;
  bool unfinished_ = false;
  size_t resume_ = 0;
  size_t resume_words_ = 0;
};

}  // namespace korvane::sessions
