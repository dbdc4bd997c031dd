#include "app/sessions/run_redactor.h"

#include <optional>

#include "app/sessions/redact.h"
#include "core/utf8.h"

namespace korvane::runs {
namespace {

// Raw output held at most before a cut is forced.
constexpr size_t kForcedCut = size_t{5} << 20;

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

void StreamRedactor::judge_line(size_t end) {
  std::string_view line(pending_.data() + line_start_, end - line_start_);
  pem_open_ = pem_after(line, pem_open_);
  const bool next_begun = end + 1 < pending_.size();
  if (next_begun && !pem_open_ && safe_end(line) &&
      !risky(static_cast<unsigned char>(pending_[end + 1]))) {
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
  size_t nl = pending_.rfind('\n');
  if (nl != std::string::npos) {
    if (nl >= line_start_) judge_line(nl);
    emit(nl + 1);
    return;
  }
  // One enormous line: hand it on in pieces, never splitting a character.
  size_t cut = complete_prefix(pending_);
  if (cut > 0) emit(cut);
}

void StreamRedactor::flush_idle() {
  scan();
  const bool ends_a_line = !pending_.empty() && pending_.back() == '\n';
  if (ends_a_line && pending_.size() - 1 >= line_start_) {
    size_t end = pending_.size() - 1;
    std::string_view line(pending_.data() + line_start_, end - line_start_);
    if (!pem_after(line, pem_open_) && safe_end(line)) {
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
}

}  // namespace korvane::runs
