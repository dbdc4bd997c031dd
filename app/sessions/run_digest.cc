#include "app/sessions/run_digest.h"

#include <algorithm>

#include "app/sessions/runs.h"

namespace korvane::runs {
namespace {

constexpr std::string_view kKeywords[] = {"error",     "warning:",  "failed", "failure", "panicked",
                                          "traceback", "exception", "assert", " fail",   "fatal",
                                          "cannot ",   "not found", "denied"};

bool has_keyword(std::string_view line) {
  thread_local std::string lower;  // reused: one line at a time, no allocation per line
  lower.assign(line);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  for (std::string_view k : kKeywords) {
    if (lower.find(k) != std::string::npos) return true;
  }
  return false;
}

// The part of one line the digest looks at: cap_line shows less, keywords are looked for in it.
constexpr size_t kPartialCap = size_t{1} << 20;

std::string fold_line(uint64_t count) {
  return "\xE2\x80\xA6 " + std::to_string(count) + " lines\n";
}

}  // namespace

std::optional<uint64_t> LogLayout::log_line(uint64_t line) const {
  if (!cut || line <= head_lines) return line + header_lines;
  if (line < tail_first) return std::nullopt;
  // The head, then the line that stands for the cut middle, then the tail.
  return header_lines + head_lines + 1 + (line - tail_first + 1);
}

void Digest::line(std::string_view l) {
  ++n_;
  if (head_.size() < kHeadLines) {
    head_.push_back(cap_line(l));
    return;
  }
  if (ring_.size() < kTailLines + 1) ring_.emplace_back();
  RingLine& slot = ring_[ring_next_];
  slot.number = n_;
  slot.capped = cap_line(l);
  slot.keyword = has_keyword(l);
  ring_next_ = (ring_next_ + 1) % (kTailLines + 1);
  if (n_ - kHeadLines > kTailLines) {
    // The oldest line left the tail: it belongs to the middle.
    middle_line(ring_[ring_next_]);
  }
}

void Digest::middle_line(const RingLine& l) {
  if (shown_ >= kMatchedLines || !l.keyword) {
    ++skipped_;
    return;
  }
  if (skipped_ > 0) {
    middle_.push_back({0, {}, skipped_});
    skipped_ = 0;
  }
  middle_.push_back({l.number, l.capped, 0});
  ++shown_;
}

std::string Digest::render(std::string_view summary, const LogLayout& layout) const {
  std::string out(summary);
  out += '\n';
  for (const std::string& h : head_) out += h + "\n";
  for (const MiddleEntry& m : middle_) {
    if (m.number == 0) {
      out += fold_line(m.folded);
      continue;
    }
    std::optional<uint64_t> at = layout.log_line(m.number);
    out += (at ? std::to_string(*at) + ": " : std::string("[cut] ")) + m.text + "\n";
  }
  if (skipped_ > 0) out += fold_line(skipped_);
  const uint64_t tail = n_ > kHeadLines ? std::min<uint64_t>(n_ - kHeadLines, kTailLines) : 0;
  if (tail == 0) return out;
  const uint64_t first = n_ - tail + 1;  // the output's number of the first tail line
  if (n_ > kHeadLines + kTailLines) {
    std::optional<uint64_t> at = layout.log_line(first);
    out += "--- last " + std::to_string(tail) + " lines (from " +
           (at ? std::to_string(*at) : "output line " + std::to_string(first) + ", cut") + ")\n";
  }
  std::vector<const std::string*> lines(tail);
  for (const RingLine& l : ring_) {
    if (l.number >= first && l.number <= n_) lines[l.number - first] = &l.capped;
  }
  for (const std::string* text : lines) out += *text + "\n";
  return out;
}

void LineSplitter::feed(std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\n') continue;
    std::string_view piece = s.substr(start, i - start);
    if (!partial_.empty()) {
      partial_.append(piece);
      emit(partial_);
      partial_.clear();
    } else {
      emit(piece);
    }
    start = i + 1;
  }
  // A line of many MiB without a break: its start is enough for the digest.
  std::string_view rest = s.substr(start);
  partial_.append(rest.substr(0, kPartialCap - std::min(kPartialCap, partial_.size())));
}

void LineSplitter::finish() {
  if (!partial_.empty()) emit(partial_);
  partial_.clear();
}

void LineSplitter::emit(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  d_.line(l);
}

}  // namespace korvane::runs
