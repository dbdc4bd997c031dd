#include "app/sessions/clause_reader.h"

#include <algorithm>

namespace korvane::sessions {
namespace {

constexpr size_t kNone = std::string_view::npos;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

size_t backslashes_end(std::string_view t, size_t i) {
  while (i < t.size() && t[i] == '\\') ++i;
  return i;
}

// The length of the line break at `i` ("\n" or "\r\n"), 0 when none begins there.
size_t line_break(std::string_view t, size_t i) {
  if (i < t.size() && t[i] == '\n') return 1;
  if (i + 1 < t.size() && t[i] == '\r' && t[i + 1] == '\n') return 2;
  return 0;
}

// The end of the line continuation at `i` (an odd run of backslashes, then a line break), or 0.
size_t continuation_end(std::string_view t, size_t i) {
  const size_t j = backslashes_end(t, i);
  const size_t lb = line_break(t, j);
  return j > i && (j - i) % 2 == 1 && lb > 0 ? j + lb : 0;
}

void add(ShellWord& w, const WordPart& p) {
  if (w.part_count < ShellWord::kMaxParts) {
    w.parts[w.part_count++] = p;
  } else {
    w.more_parts = true;
  }
  w.last = p;
}

void add_bare(ShellWord& w, size_t begin, size_t end) {
  if (end > begin) add(w, WordPart{begin, begin, end, end, 0});
}

}  // namespace

bool ClauseReader::separator_at(size_t i) const {
  const char c = t_[i];
  if (c == ';' || c == '|') return true;
  if (c != '&') return false;
  // A lone '&' inside a word (a URL's query string, a redirection's "&1") is part of it.
  if (i + 1 == t_.size()) return true;
  const char next = t_[i + 1];
  return next == '\n' || next == ';' || next == '&' || next == '|' || next == '\t' || next == ' ';
}

bool ClauseReader::read_quoted(ShellWord& w, size_t mark, size_t open_end, char quote,
                               bool may_span_lines) {
  const size_t n = t_.size();
  // The closing quote on the opening quote's line, or (when the quote may span lines) within
  // the bound.
  const size_t limit = may_span_lines ? std::min(n, mark + kQuotedBodyBytes + 1) : n;
  size_t close = kNone;
  for (size_t i = open_end; i < limit; ++i) {
    if (t_[i] == quote) {
      close = i;
      break;
    }
    if (t_[i] == '\n' && !may_span_lines) break;
  }
  if (close == kNone) {
    if (may_span_lines && limit == n && n - mark <= kQuotedBodyBytes) {
      mark_unfinished(w.begin, words_);
    }
    return false;
  }
  // An escaped double quote closes with its backslashes; they are never the opening quote's.
  size_t content_end = close;
  if (quote == '"') {
    while (content_end > open_end && t_[content_end - 1] == '\\') --content_end;
  }
  add(w, WordPart{mark, open_end, content_end, close + 1, quote});
  pos_ = close + 1;
  return true;
}

void ClauseReader::mark_unfinished(size_t at, size_t words_before) {
  if (unfinished_) return;  // the first place is the one to go on from
  unfinished_ = true;
  resume_ = at;
  resume_words_ = words_before;
}

bool ClauseReader::next(ShellWord& w) {
  if (done_) return false;
  const size_t n = t_.size();
  for (;;) {
    if (pos_ >= n) {
      done_ = true;
      return false;
    }
    if (blank(t_[pos_])) {
      ++pos_;
      continue;
    }
    if (size_t e = continuation_end(t_, pos_); e > 0) {
      // A clause continued this far ends here: the continued line is read as a new one.
      if (e - origin_ > kContinuedClauseBytes) {
        done_ = true;
        return false;
      }
      if (e >= n) mark_unfinished(pos_, words_);
      pos_ = e;
      continue;
    }
    break;
  }
  if (t_[pos_] == '\n' || separator_at(pos_)) {
    done_ = true;
    return false;
  }
  // The pieces past part_count are stale: only the counts are reset.
  w.part_count = 0;
  w.more_parts = false;
  w.begin = pos_;
  size_t bare = kNone;  // where the bare piece being read began
  auto end_bare = [&] {
    if (bare != kNone) add_bare(w, bare, pos_);
    bare = kNone;
  };
  while (pos_ < n) {
    const char c = t_[pos_];
    if (blank(c) || c == '\n' || separator_at(pos_)) break;
    size_t mark_end = 0;  // the end of a quote character (with its backslashes) at pos_
    bool raw = false;
    if (c == '\\') {
      const size_t j = backslashes_end(t_, pos_);
      const char d = j < n ? t_[j] : '\0';
      if (d == '"') {
        mark_end = j + 1;
      } else if (d == '\'') {
        // An escaped single quote opens nothing: a piece of its own ('\'' joins two quotes).
        end_bare();
        add_bare(w, pos_, j + 1);
        pos_ = j + 1;
        continue;
      } else if (continuation_end(t_, pos_) > 0) {
        break;
      } else {
        // Backslashes escaping a separator keep it in the word; any others are the word's.
        if (bare == kNone) bare = pos_;
        pos_ = d == ';' || d == '|' || d == '&' ? j + 1 : j;
        continue;
      }
    } else if (c == '\'' && bare != kNone && t_[w.begin] != '-' && alnum(t_[pos_ - 1])) {
      // An apostrophe (it's, the users' keys) in a word that is no option: prose that mentions
      // a command has them, and a shell word written so is rare.
      end_bare();
      add_bare(w, pos_, pos_ + 1);
      ++pos_;
      continue;
    } else if (c == '\'' || c == '"') {
      mark_end = pos_ + 1;
      raw = true;
    }
    if (mark_end == 0) {
      if (bare == kNone) bare = pos_;
      ++pos_;
      continue;
    }
    end_bare();
    const size_t mark = pos_;
    const char quote = t_[mark_end - 1];
    const bool may_span_lines = raw && (mark == w.begin || t_[mark - 1] == '=');
    if (!read_quoted(w, mark, mark_end, quote, may_span_lines)) {
      add_bare(w, mark, mark_end);
      pos_ = mark_end;
    }
  }
  end_bare();
  w.end = pos_;
  ++words_;
  return true;
}

}  // namespace korvane::sessions
