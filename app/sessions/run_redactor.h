// Redaction of command output as it arrives. A secret can run across a line break (a key and
// its value on two lines, a PEM block, a command's option after a quoted argument that spans
// lines), so raw bytes are held until a line break after which no secret can go on, and
// everything before it is redacted and handed on at once. What a run log
// holds therefore trails the command's output by at most a line or two.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "app/sessions/command_options.h"

namespace korvane::runs {

// The length of the longest prefix of `s` that does not end inside a UTF-8 sequence.
size_t complete_prefix(std::string_view s);

class StreamRedactor {
 public:
  // `sink` receives the redacted text in order; invalid UTF-8 arrives as U+FFFD.
  using Sink = std::function<void(std::string_view redacted)>;
  explicit StreamRedactor(Sink sink) : sink_(std::move(sink)) {}

  // Adds raw output and hands on everything up to the last safe line break. Past a few MiB
  // without one (a huge line, an unterminated PEM block) it cuts anyway, a little before the end
  // of what it holds and where no secret lies across the cut: before the secret when one does,
  // however far back within what is kept back it begins.
  void feed(std::string_view raw);
  // The output has paused: also hands on a last complete line that cannot start a secret
  // continuing on the next line, without waiting for that line to begin.
  void flush_idle();
  // The output has ended: hands on the rest.
  void finish();

  // Raw bytes held back.
  size_t pending() const { return pending_.size(); }

 private:
  void scan();
  void judge_line(size_t end);  // the line [line_start_, end) ended at a line feed at `end`
  // Whether a command's clause that began at or before the line [line_start_, end) goes on past
  // the line feed at `end`; keeps that command in open_.
  bool clause_open_after(size_t end);
  void emit(size_t cut);
  size_t forced_cut() const;  // where to cut when too much is held; 0 for nowhere

  Sink sink_;
  std::string pending_;     // raw bytes not yet handed on
  size_t line_start_ = 0;   // start of the first line whose end has not been judged
  size_t search_from_ = 0;  // where the search for that line's end goes on
  size_t safe_cut_ = 0;     // the last safe cut found so far (0: none)
  bool pem_open_ = false;   // a PEM block opened and not closed before line_start_
  // The first command whose clause goes on past line_start_, if any.
  sessions::OpenClause open_;
};

}  // namespace korvane::runs
