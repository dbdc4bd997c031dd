// A shallow shell lexer for the hooks: it cuts a command line into segments (separated by
// newlines, ';', '&&' and '||') and pipeline stages ('|'), a stage into words, and spots output
// redirections. It knows quotes and backslashes well enough not to split inside a quoted
// argument, and nothing of variables, globs, subshells, comments or heredoc bodies. All pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::hooks {

using Stages = std::vector<std::string>;

// Segments in order, each a non-empty list of non-empty stages; every stage is the raw text of
// one pipeline command (quotes and backslashes kept), trimmed of Unicode white space.
std::vector<Stages> split(std::string_view command);

// The words of one stage: quotes removed, escapes resolved, nothing expanded. A pair of empty
// quotes gives an empty word. $'...' is read as bash reads it ($'\t' is a tab, $'\x41' an A).
std::vector<std::string> words(std::string_view stage);

// The words that do not begin with '-' (empty words included), in order.
std::vector<std::string> positional(const std::vector<std::string>& words);

// A '>' outside quotes, or "<<" outside quotes (heredoc, here-string). Backslashes are not
// honoured: an escaped '>' counts.
bool has_redirect(std::string_view stage);

// A lone '&' outside quotes: a background job (or "|&"), which runs on while the next command
// starts.
bool has_background(std::string_view text);

// "$(", a backquote or "<(" outside single quotes: command and process substitution, which run
// commands the words do not show.
bool has_substitution(std::string_view text);

}  // namespace korvane::hooks
