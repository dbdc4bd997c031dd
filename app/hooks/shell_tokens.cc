#include "app/hooks/shell_tokens.h"

#include <cstdint>

#include "symbols/unicode_space.h"

namespace korvane::hooks {
namespace {

// kAnsi: the ANSI-C quoting of $'...', in which a backslash escapes the next character (so \'
// does not close it).
enum class Quote { kNone, kDouble, kSingle, kAnsi };

bool ansi_opens(std::string_view text, size_t i) {
  return text[i] == '$' && i + 1 < text.size() && text[i + 1] == '\'';
}

// One character c = text[i] inside $'...' where nothing but the quoting matters: a backslash
// takes the next character with it, a single quote closes the quote.
void ansi_step(char c, size_t& i, Quote& q) {
  if (c == '\\') {
    ++i;
  } else if (c == '\'') {
    q = Quote::kNone;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// One escape of $'...' starting at the backslash text[i]: appends what it stands for, as bash
// reads it, and returns the index past it.
size_t ansi_escape(std::string_view text, size_t i, std::string& out) {
  const size_t n = text.size();
  if (i + 1 >= n) {
    out += '\\';
    return i + 1;
  }
  char e = text[i + 1];
  size_t at = i + 2;
  switch (e) {
    case 'a':
      out += '\a';
      return at;
    case 'b':
      out += '\b';
      return at;
    case 'e':
    case 'E':
      out += '\x1b';
      return at;
    case 'f':
      out += '\f';
      return at;
    case 'n':
      out += '\n';
      return at;
    case 'r':
      out += '\r';
      return at;
    case 't':
      out += '\t';
      return at;
    case 'v':
      out += '\v';
      return at;
    case '\\':
    case '\'':
    case '"':
    case '?':
      out += e;
      return at;
    case 'c':
      if (at < n) {
        out += char(text[at] & 0x1F);
        return at + 1;
      }
      out += "\\c";
      return at;
    case 'x':
    case 'u':
    case 'U': {
      const size_t max_digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      uint32_t v = 0;
      size_t d = 0;
      while (d < max_digits && at + d < n && hex_value(text[at + d]) >= 0) {
        v = v * 16 + uint32_t(hex_value(text[at + d]));
        ++d;
      }
      if (d == 0) {
        out += '\\';
        out += e;
        return at;
      }
      if (e == 'x') {
        out += char(v);
      } else {
        append_utf8(out, v);
      }
      return at + d;
    }
    default:
      if (e >= '0' && e <= '7') {
        uint32_t v = 0;
        size_t d = 0;
        at = i + 1;
        while (d < 3 && at + d < n && text[at + d] >= '0' && text[at + d] <= '7') {
          v = v * 8 + uint32_t(text[at + d] - '0');
          ++d;
        }
        out += char(v & 0xFF);
        return at + d;
      }
      out += '\\';
      out += e;
      return at;
  }
}

}  // namespace

std::vector<Stages> split(std::string_view command) {
  std::vector<Stages> out;
  Stages segment;
  std::string buf;
  auto close_stage = [&] {
    std::string_view t = symbols::trim_unicode_space(buf);
    if (!t.empty()) segment.emplace_back(t);
    buf.clear();
  };
  auto close_segment = [&] {
    close_stage();
    out.push_back(std::move(segment));
    segment.clear();
  };
  Quote q = Quote::kNone;
  const size_t n = command.size();
  for (size_t i = 0; i < n; ++i) {
    char c = command[i];
    if (q == Quote::kSingle) {
      buf += c;
      if (c == '\'') q = Quote::kNone;
      continue;
    }
    if (q == Quote::kDouble || q == Quote::kAnsi) {
      buf += c;
      if (c == '\\' && i + 1 < n) {
        buf += command[++i];
      } else if (c == (q == Quote::kDouble ? '"' : '\'')) {
        q = Quote::kNone;
      }
      continue;
    }
    if (ansi_opens(command, i)) {
      buf += "$'";
      ++i;
      q = Quote::kAnsi;
      continue;
    }
    switch (c) {
      case '\n':
      case ';':
        close_segment();
        break;
      case '&':
        if (i + 1 < n && command[i + 1] == '&') {
          close_segment();
          ++i;
        } else {
          buf += c;
        }
        break;
      case '|':
        if (i + 1 < n && command[i + 1] == '|') {
          close_segment();
          ++i;
        } else {
          close_stage();
        }
        break;
      case '\\':
        buf += c;
        if (i + 1 < n) buf += command[++i];
        break;
      case '"':
        buf += c;
        q = Quote::kDouble;
        break;
      case '\'':
        buf += c;
        q = Quote::kSingle;
        break;
      default:
        buf += c;
    }
  }
  close_stage();
  if (!segment.empty()) out.push_back(std::move(segment));
  std::erase_if(out, [](const Stages& s) { return s.empty(); });
  return out;
}

std::vector<std::string> words(std::string_view stage) {
  std::vector<std::string> out;
  std::string word;
  bool quoted = false;
  Quote q = Quote::kNone;
  const size_t n = stage.size();
  size_t i = 0;
  while (i < n) {
    char c = stage[i];
    if (q == Quote::kSingle) {
      if (c == '\'') {
        q = Quote::kNone;
      } else {
        word += c;
      }
      ++i;
      continue;
    }
    if (q == Quote::kAnsi) {
      if (c == '\'') {
        q = Quote::kNone;
        ++i;
      } else if (c == '\\') {
        i = ansi_escape(stage, i, word);
      } else {
        word += c;
        ++i;
      }
      continue;
    }
    if (q == Quote::kDouble) {
      if (c == '\\') {
        if (i + 1 < n) {
          char d = stage[i + 1];
          if (d == '"' || d == '$' || d == '\\' || d == '`') {
            word += d;
            i += 2;
          } else {
            word += c;  // the next character is read normally (it may close the quote)
            ++i;
          }
        } else {
          word += c;
          ++i;
        }
      } else if (c == '"') {
        q = Quote::kNone;
        ++i;
      } else {
        word += c;
        ++i;
      }
      continue;
    }
    if (size_t sp = symbols::space_at(stage, i); sp != 0) {
      if (!word.empty() || quoted) out.push_back(std::move(word));
      word.clear();
      quoted = false;
      i += sp;
      continue;
    }
    if (ansi_opens(stage, i)) {
      q = Quote::kAnsi;
      quoted = true;
      i += 2;
    } else if (c == '"' || c == '\'') {
      q = c == '"' ? Quote::kDouble : Quote::kSingle;
      quoted = true;
      ++i;
    } else if (c == '\\') {
      if (i + 1 < n) word += stage[i + 1];
      i += 2;
    } else {
      word += c;
      ++i;
    }
  }
  if (!word.empty() || quoted) out.push_back(std::move(word));
  return out;
}

std::vector<std::string> positional(const std::vector<std::string>& ws) {
  std::vector<std::string> out;
  for (const std::string& w : ws) {
    if (w.empty() || w[0] != '-') out.push_back(w);
  }
  return out;
}

bool has_redirect(std::string_view stage) {
  Quote q = Quote::kNone;
  for (size_t i = 0; i < stage.size(); ++i) {
    char c = stage[i];
    if (q == Quote::kAnsi) {
      ansi_step(c, i, q);
      continue;
    }
    if (q != Quote::kNone) {
      if ((q == Quote::kDouble && c == '"') || (q == Quote::kSingle && c == '\'')) {
        q = Quote::kNone;
      }
      continue;
    }
    if (ansi_opens(stage, i)) {
      q = Quote::kAnsi;
      ++i;
      continue;
    }
    if (c == '"') q = Quote::kDouble;
    if (c == '\'') q = Quote::kSingle;
    if (c == '>') return true;
    if (c == '<' && i + 1 < stage.size() && stage[i + 1] == '<') return true;
  }
  return false;
}

namespace {

// One pass over the text with the quote state; `substitution` selects what is looked for.
bool scan(std::string_view text, bool substitution) {
  Quote q = Quote::kNone;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    char next = i + 1 < n ? text[i + 1] : '\0';
    if (q == Quote::kSingle) {
      if (c == '\'') q = Quote::kNone;
      continue;
    }
    if (q == Quote::kAnsi) {
      ansi_step(c, i, q);
      continue;
    }
    if (c == '\\') {
      ++i;
      continue;
    }
    if (q == Quote::kNone && ansi_opens(text, i)) {
      q = Quote::kAnsi;
      ++i;
      continue;
    }
    if (substitution && (c == '`' || (c == '$' && next == '('))) return true;
    if (q == Quote::kDouble) {
      if (c == '"') q = Quote::kNone;
      continue;
    }
    if (c == '"') q = Quote::kDouble;
    if (c == '\'') q = Quote::kSingle;
    if (substitution && c == '<' && next == '(') return true;
    if (!substitution && c == '&') {
      if (next == '&') {
        ++i;
      } else if (next != '>' && (i == 0 || text[i - 1] != '>')) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool has_background(std::string_view text) { return scan(text, false); }

bool has_substitution(std::string_view text) { return scan(text, true); }

}  // namespace korvane::hooks
