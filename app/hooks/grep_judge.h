// The judge's branch for the search programs grep, fgrep, egrep, rg, ag and ack: their arguments
// read the way those programs read them, every target mapped onto the registered repositories,
// and the index call that answers the same search (a symbol lookup, an outline, a lexical or a
// regular-expression search) when every target is held by the index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/hooks/judge_context.h"

namespace korvane::hooks {

struct GrepArgs {
  std::vector<std::string> files;  // file and folder arguments, in command order
  std::optional<std::string> pattern;
  std::optional<uint32_t> context;  // -A / -C lines asked for
  bool extended = false;            // the pattern is in extended syntax
  bool fixed = false;               // -F: the pattern is a plain string
  bool ignore_case = false;         // -i (or a smart case that ignores it)
  // Searches the index cannot answer line for line: inverted (-v, -L), several patterns (more
  // than one -e, a pattern with a line break) or patterns read from a file (-f).
  bool unanswerable = false;
  // Options that reach files the index does not hold: ignored, hidden or binary files, archives,
  // folders behind links (rg -u / --no-ignore / --hidden / -L, grep -a / --binary-files=text, ag
  // --skip-vcs-ignores ...).
  bool widens = false;
};

// `extended`: the program's own syntax (rg, ag, ack, egrep); `fixed`: fgrep.
GrepArgs parse_grep_args(const std::vector<std::string>& args, bool extended, bool fixed = false);

// A deny reason, no verdict (the judge goes on) or allow (the whole command runs). A search the
// index cannot answer is allowed: one whose options or targets reach what the index does not
// hold (a folder it holds no file of, a file whose contents it does not hold), and one that the
// suggested index search, run here, answers with nothing (what it looks for is only in files of
// kinds the index leaves out, go.mod or a lock file, or over its size cap).
Judgement judge_search(const std::vector<std::string>& args, bool extended, bool fixed,
                       std::string_view cwd, JudgeContext& ctx);

}  // namespace korvane::hooks
