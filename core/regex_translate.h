// Translation of a parsed pattern into an equivalent RE2 pattern. Case-insensitive letters are
// already classes and anchors are written explicitly. Patterns whose literals are UTF-8 and whose
// byte classes are ASCII are written for RE2's UTF-8 mode (code-point classes, which RE2 compiles
// compactly); others, which match bytes of 0x80 and above on their own, for its Latin-1 mode, in
// which every byte is one character and Unicode classes become alternations of UTF-8 byte
// sequences. RE2 searches bytes in both modes, so invalid UTF-8 in a text never matches a class
// and never stops a search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/regex_syntax.h"
#include "types/result.h"

namespace korvane::verify {

struct Re2Translation {
  std::string pattern;                  // RE2 syntax
  bool utf8 = true;                     // compile with UTF-8 encoding; false: Latin-1
  uint64_t estimated_instructions = 0;  // of the compiled program, roughly
  // RE2 has only ASCII word boundaries and line-feed anchors. Assertions it cannot express are
  // written as the nearest RE2 assertion, and these say when that differs from the dialect:
  bool unicode_word = false;  // \b, \B: exact on texts without bytes of 0x80 and above
  bool crlf = false;          // (?R) anchors: exact on texts without a carriage return
  bool half_word = false;     // \b{start}, \b{end}, \<, \>, \b{start-half}, \b{end-half}
  // When one of the above is set: the pattern with those assertions left out. It matches at every
  // start where the pattern matches (and maybe more), so its leftmost match start is a lower
  // bound for the pattern's.
  std::string relaxed_pattern;
};

// Fails when the compiled program would exceed about `max_bytes` (16 bytes an instruction) or
// the pattern text 4 times that.
Result<Re2Translation> translate_to_re2(const Node& root, size_t max_bytes);

}  // namespace korvane::verify
