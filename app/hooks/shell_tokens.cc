#include "app/hooks/shell_tokens.h"

#include "symbols/unicode_space.h"

namespace korvane::hooks {
namespace {

enum class Quote { kNone, kDouble, kSingle };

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
    if (q == Quote::kDouble) {
      buf += c;
      if (c == '\\' && i + 1 < n) {
        buf += command[++i];
      } else if (c == '"') {
        q = Quote::kNone;
      }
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
    if (c == '"' || c == '\'') {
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
    if (q != Quote::kNone) {
      if ((q == Quote::kDouble && c == '"') || (q == Quote::kSingle && c == '\'')) {
        q = Quote::kNone;
      }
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
    if (c == '\\') {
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
