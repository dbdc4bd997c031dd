#include "app/sessions/run_redactor.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "app/sessions/command_options.h"
#include "app/sessions/redact.h"
#include "core/utf8.h"

namespace korvane::runs {
namespace {

// Raw output held at most before a cut is forced.
constexpr size_t kForcedCut = size_t{5} << 20;
// A forced cut keeps this much of the output back, so that a secret that has begun before the
// cut is still whole when the rest of it arrives; and it is made where the text this far on
// either side redacts the same in two pieces as in one.
constexpr size_t kCutWindow = size_t{16} << 10;
// Places tried before a forced cut is made at the first one anyway.
constexpr int kCutTries = 32;

// `cut` moved back to the start of every secret that lies across it: a place that no span of
// `spans` (offsets from `base`, latest start first) holds inside.
size_t before_secrets(size_t cut, size_t base, const std::vector<sessions::SecretSpan>& spans) {
  for (const sessions::SecretSpan& s : spans) {
    if (base + s.begin < cut && cut < base + s.end) cut = base + s.begin;
  }
  return cut;
}

// A character next to a line break across which a secret's separator, quotes or value could
// continue: white space, ':' or '=', quotes, and non-ASCII bytes.
bool risky(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v' || c == ':' || c == '=' ||
         c == '"' || c == '\'' || c >= 0x80;
}

// Whether no secret can go on from the end of `line` onto the next line: its last character
// (before a carriage return that belongs to the line break) is not risky, and it does not end
// in an authorisation scheme word.
bool safe_end(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || risky(static_cast<unsigned char>(line.back()))) return false;
  std::string tail(line.substr(line.size() > 6 ? line.size() - 6 : 0));
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return tail.find("bearer") == std::string::npos && tail.find("basic") == std::string::npos;
}

// Whether `line` ends in a line continuation (an odd run of backslashes before its line break).
// No secret that a pattern finds runs across one: none takes a backslash before the blanks it
// allows, so the next line's leading blanks cannot join the two lines into one. Only a command's
// clause goes on past it, which clause_open_after judges.
bool ends_continued(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

// The PEM state after `line`: a block is open when its last "-----BEGIN " comes after its last
// "-----END "; a line with neither keeps the state.
bool pem_after(std::string_view line, bool open) {
  size_t begin = line.rfind("-----BEGIN ");
  size_t end = line.rfind("-----END ");
  if (begin != std::string_view::npos && (end == std::string_view::npos || begin > end)) {
    return true;
  }
  return end != std::string_view::npos ? false : open;
}

// The place for a forced cut at or before `at`: after the last line break in the window before
// it, else after the last blank or JSON separator there, else the last character boundary. 0 when
// there is none.
size_t cut_point_before(std::string_view raw, size_t at) {
  const size_t from = at > kCutWindow ? at - kCutWindow : 0;
  std::string_view window = raw.substr(from, at - from);
  size_t i = window.rfind('\n');
  if (i == std::string_view::npos) i = window.find_last_of(" \t,;{}[]");
  if (i != std::string_view::npos) return from + i + 1;
  return complete_prefix(raw.substr(0, at));
}

// Whether cutting `raw` at `cut` leaves every secret near the cut whole: the text around it
// redacts the same in two pieces as in one.
bool cut_keeps_secrets(std::string_view raw, size_t cut) {
  const size_t from = cut > kCutWindow ? cut - kCutWindow : 0;
  const size_t to = std::min(raw.size(), cut + kCutWindow);
  const std::string left = utf8::lossy(raw.substr(from, cut - from));
  const std::string right = utf8::lossy(raw.substr(cut, to - cut));
  const std::string both = left + right;
  sessions::Redacted whole = sessions::redact(both);
  if (!whole.changed()) return true;
  sessions::Redacted l = sessions::redact(left);
  sessions::Redacted r = sessions::redact(right);
  std::string_view w = whole.view();
  return w.size() == l.view().size() + r.view().size() &&
         w.substr(0, l.view().size()) == l.view() && w.substr(l.view().size()) == r.view();
}

}  // namespace

size_t complete_prefix(std::string_view s) {
  size_t n = s.size();
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t want = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    return back < want ? n - back : n;
  }
  return n;
}

bool StreamRedactor::clause_open_after(size_t end) {
  std::string_view line(pending_.data() + line_start_, end - line_start_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A clause goes on past a line break only inside quotes or after a backslash.
  if (!open_.open() && line.find_first_of("'\"") == std::string_view::npos &&
      (line.empty() || line.back() != '\\')) {
    return false;
  }
  const std::string_view text(pending_.data(), end + 1);
  // The clause found open before reads on from where it stopped; once it has ended, the commands
  // after its start are looked at again.
  if (open_.open() && sessions::still_open(text, open_)) return true;
  open_ = sessions::open_command(text, open_.open() ? open_.command : line_start_);
  return open_.open();
}

void StreamRedactor::judge_line(size_t end) {
  std::string_view line(pending_.data() + line_start_, end - line_start_);
  pem_open_ = pem_after(line, pem_open_);
  const bool clause_open = clause_open_after(end);
  const bool next_begun = end + 1 < pending_.size();
  if (next_begun && !pem_open_ && !clause_open && safe_end(line) &&
      (ends_continued(line) || !risky(static_cast<unsigned char>(pending_[end + 1])))) {
    safe_cut_ = end + 1;
  }
  line_start_ = end + 1;
  search_from_ = end + 1;
}

void StreamRedactor::scan() {
  for (;;) {
    size_t nl = pending_.find('\n', search_from_);
    if (nl == std::string::npos) {
      search_from_ = pending_.size();
      return;
    }
    // The line after the break decides too: wait until it has begun.
    if (nl + 1 >= pending_.size()) {
      search_from_ = nl;
      return;
    }
    judge_line(nl);
  }
}

void StreamRedactor::emit(size_t cut) {
  std::string text = utf8::lossy(std::string_view(pending_.data(), cut));
  pending_.erase(0, cut);
  line_start_ = line_start_ > cut ? line_start_ - cut : 0;
  search_from_ = search_from_ > cut ? search_from_ - cut : 0;
  if (open_.open() && open_.command >= cut) {
    open_.command -= cut;
    open_.origin -= cut;
    open_.resume -= cut;
  } else {
    open_ = {};
  }
  safe_cut_ = 0;
  sessions::Redacted r = sessions::redact(text);
  sink_(r.view());
}

void StreamRedactor::feed(std::string_view raw) {
  pending_.append(raw);
  scan();
  if (safe_cut_ > 0) {
    emit(safe_cut_);
    return;
  }
  if (pending_.size() <= kForcedCut) return;
  if (size_t cut = forced_cut(); cut > 0) emit(cut);
}

size_t StreamRedactor::forced_cut() const {
  // The last line break before the window kept back, or a blank or a separator in an enormous
  // line, never inside a character; moved back before each secret that lies across it, however
  // far back in the window it begins, and then while the text around the cut redacts otherwise
  // in two pieces than in one.
  std::string_view raw(pending_);
  const size_t at = raw.size() - kCutWindow;
  // The secrets of the text from two windows before `at` on: the cut moves back at most a window
  // before `at`, and any secret no longer than a window that lies across a place it may move to
  // begins in that text.
  const size_t from = at > 2 * kCutWindow ? at - 2 * kCutWindow : 0;
  std::vector<sessions::SecretSpan> spans = sessions::secret_spans(raw.substr(from));
  std::sort(spans.begin(), spans.end(),
            [](const auto& a, const auto& b) { return a.begin > b.begin; });
  size_t first = 0;
  size_t cut = cut_point_before(raw, at);
  for (int tries = 0; tries < kCutTries && cut > from; ++tries) {
    cut = complete_prefix(raw.substr(0, before_secrets(cut, from, spans)));
    if (cut <= from) break;
    if (first == 0) first = cut;
    if (cut_keeps_secrets(raw, cut)) return cut;
    cut = cut_point_before(raw, cut - 1);
  }
  return first > 0 ? first : cut_point_before(raw, at);
}

void StreamRedactor::flush_idle() {
  scan();
  const bool ends_a_line = !pending_.empty() && pending_.back() == '\n';
  if (ends_a_line && pending_.size() - 1 >= line_start_) {
    size_t end = pending_.size() - 1;
    std::string_view line(pending_.data() + line_start_, end - line_start_);
    if (!pem_after(line, pem_open_) && safe_end(line) && !clause_open_after(end)) {
      judge_line(end);
      emit(pending_.size());
      return;
    }
  }
  if (safe_cut_ > 0) emit(safe_cut_);
}

void StreamRedactor::finish() {
  if (!pending_.empty()) emit(pending_.size());
  line_start_ = search_from_ = safe_cut_ = 0;
  open_ = {};
}

}  // namespace korvane::runs
