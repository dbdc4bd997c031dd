// Texts quoted for a reader: debug renderings in log lines and error messages, and shell words.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// `text` in double quotes with `"`, `\`, newline, carriage return, tab and NUL escaped as
// \" \\ \n \r \t \0 and every other control byte as \u{hex}; other bytes pass unchanged.
std::string debug_quote(std::string_view text);

// `text` as one POSIX shell word in single quotes, each ' written as '\''.
std::string single_quote(std::string_view text);

// `text` as one shell word: as it is when it holds only characters no shell treats specially
// (letters, digits and _./-:@%+=,), else single_quote(text).
std::string shell_word(std::string_view text);

}  // namespace korvane
