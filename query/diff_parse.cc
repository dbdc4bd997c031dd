#include "query/diff_parse.h"

#include <algorithm>
#include <limits>

#include "core/ascii_space.h"

namespace korvane::query {
namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// An unsigned 32-bit decimal number with at most one leading '+'.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    if (v > kU32Max) return std::nullopt;
  }
  return uint32_t(v);
}

// The range of `count` lines from `start` (a start of 0 counts as 1), its end saturating.
LineSpan lines_from(uint32_t start, uint32_t count) {
  uint32_t s = start == 0 ? 1 : start;
  uint32_t last = count == 0 ? s : (kU32Max - s < count - 1 ? kU32Max : s + (count - 1));
  return {s, last};
}

// The next two whitespace-separated words of `s`.
std::pair<std::string_view, std::string_view> two_words(std::string_view s) {
  std::string_view words[2];
  size_t i = 0;
  for (std::string_view& w : words) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !is_ascii_space(s[i])) ++i;
    w = s.substr(start, i - start);
  }
  return {words[0], words[1]};
}

enum class Pending { kNotSeen, kNull, kName };

// A context or added line of a hunk's body, without its marker, onto the new side of the last
// hunk of `change`.
void keep_line(FileChange& change, std::string_view line) {
  if (change.hunks.empty()) return;
  std::string& text = change.hunks.back().new_text;
  if (!line.empty()) text.append(line.substr(1));
  text += '\n';
}

// The lines of `text`, each with its "\n" (the last one may lack it).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// The changed lines of one hunk. Lines its body removes or adds are the changed lines: runs of
// them become ranges, and a run of removals with no addition beside it marks the new-side line
// after which lines went missing, as a header of zero new lines does. A hunk without a body (a
// diff of headers alone) falls back on its header's ranges.
class HunkReader {
 public:
  using Side = std::optional<std::pair<uint32_t, uint32_t>>;

  void start(Side old_side, Side new_side) {
    open_ = true;
    saw_body_ = false;
    old_side_ = old_side;
    new_side_ = new_side;
    // A side of zero lines starts at the line before the hunk.
    old_next_ = next_line(old_side);
    new_next_ = new_side ? next_line(new_side) : 1;
    block_removed_ = block_added_ = false;
    old_run_.reset();
    new_run_.reset();
    old_ranges_.clear();
    new_ranges_.clear();
  }

  void removed() {
    saw_body_ = true;
    block_removed_ = true;
    extend(old_run_, old_ranges_, old_next_);
    old_next_ = step(old_next_);
  }

  void added() {
    saw_body_ = true;
    block_added_ = true;
    extend(new_run_, new_ranges_, new_next_);
    new_next_ = step(new_next_);
  }

  void context() {
    saw_body_ = true;
    end_block();
    old_next_ = step(old_next_);
    new_next_ = step(new_next_);
  }

  // Adds the hunk's ranges to `change`; nothing when no hunk is open.
  void finish(FileChange& change) {
    if (!open_) return;
    open_ = false;
    if (!saw_body_) {
      if (old_side_ && old_side_->second != 0) {
        change.old_ranges.push_back(lines_from(old_side_->first, old_side_->second));
      }
      if (new_side_) change.new_ranges.push_back(lines_from(new_side_->first, new_side_->second));
      return;
    }
    end_block();
    change.old_ranges.insert(change.old_ranges.end(), old_ranges_.begin(), old_ranges_.end());
    change.new_ranges.insert(change.new_ranges.end(), new_ranges_.begin(), new_ranges_.end());
  }

 private:
  static uint32_t next_line(Side side) {
    if (!side) return 1;
    if (side->second != 0) return side->first == 0 ? 1 : side->first;
    return step(side->first);
  }
  static uint32_t step(uint32_t line) { return line == kU32Max ? line : line + 1; }

  // Adds `line` to the open run, or opens a new run when it does not follow it.
  static void extend(std::optional<LineSpan>& run, std::vector<LineSpan>& ranges, uint32_t line) {
    if (run && run->second + 1 == line) {
      run->second = line;
      ranges.back() = *run;
      return;
    }
    run = LineSpan{line, line};
    ranges.push_back(*run);
  }

  // A run of changed lines ends at a context line or at the end of the hunk.
  void end_block() {
    if (block_removed_ && !block_added_) {
      uint32_t at = new_next_ <= 1 ? 1 : new_next_ - 1;
      new_ranges_.push_back({at, at});
    }
    block_removed_ = block_added_ = false;
    old_run_.reset();
    new_run_.reset();
  }

  bool open_ = false;
  bool saw_body_ = false;
  Side old_side_, new_side_;
  uint32_t old_next_ = 1, new_next_ = 1;
  bool block_removed_ = false, block_added_ = false;
  std::optional<LineSpan> old_run_, new_run_;
  std::vector<LineSpan> old_ranges_, new_ranges_;
};

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> parse_hunk_side(std::string_view text) {
  while (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  size_t comma = text.find(',');
  std::optional<uint32_t> start = parse_u32(trim_ascii_space(text.substr(0, comma)));
  if (!start) return std::nullopt;
  uint32_t count = 1;
  if (comma != std::string_view::npos) {
    std::string_view rest = text.substr(comma + 1);
    std::optional<uint32_t> c = parse_u32(trim_ascii_space(rest.substr(0, rest.find(','))));
    if (!c) return std::nullopt;
    count = *c;
  }
  return std::make_pair(*start, count);
}

std::optional<std::string> strip_diff_prefix(std::string_view text) {
  text = trim_ascii_space(text);
  text = trim_ascii_space(text.substr(0, text.find('\t')));
  if (text == "/dev/null") return std::nullopt;
  if (text.starts_with("a/") || text.starts_with("b/")) text.remove_prefix(2);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::vector<FileChange> parse_unified_diff(std::string_view text, bool keep_bodies) {
  std::vector<FileChange> out;
  std::optional<FileChange> current;
  Pending pending = Pending::kNotSeen;
  std::string pending_name;
  // Lines of the current hunk's body still due on each side. While any are due, a line that
  // begins with '-', '+' or ' ' (or is empty: a context line whose blank was stripped) belongs to
  // the body, whatever follows its first character.
  uint32_t old_left = 0;
  uint32_t new_left = 0;
  HunkReader hunk;

  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (old_left != 0 || new_left != 0) {
      char c = line.empty() ? ' ' : line.front();
      bool in_body = true;
      if (c == '-' && old_left != 0) {
        --old_left;
        hunk.removed();
      } else if (c == '+' && new_left != 0) {
        --new_left;
        hunk.added();
        if (keep_bodies && current) keep_line(*current, line);
      } else if (c == ' ' && old_left != 0 && new_left != 0) {
        --old_left;
        --new_left;
        hunk.context();
        if (keep_bodies && current) keep_line(*current, line);
      } else if (c != '\\') {  // "\ No newline at end of file" stays in the body
        // Anything else ends a body shorter than its header promised.
        old_left = new_left = 0;
        in_body = false;
      }
      if (old_left == 0 && new_left == 0 && current) hunk.finish(*current);
      if (in_body) continue;
    }

    if (line.size() >= 4 && line.starts_with("--- ")) {
      if (current) out.push_back(std::move(*current));
      current.reset();
      std::optional<std::string> name = strip_diff_prefix(line.substr(4));
      pending = name ? Pending::kName : Pending::kNull;
      pending_name = name ? std::move(*name) : std::string();
    } else if (line.size() >= 4 && line.starts_with("+++ ")) {
      std::optional<std::string> name = strip_diff_prefix(line.substr(4));
      if (pending == Pending::kName || name) {
        FileChange change;
        if (pending == Pending::kName && !name) {
          change.path = std::move(pending_name);
          change.deleted = true;
        } else if (pending == Pending::kName) {
          change.path = std::move(*name);
          if (pending_name != change.path) change.old_path = std::move(pending_name);
        } else {
          change.path = std::move(*name);
          change.added = true;
        }
        current = std::move(change);
      }
      pending = Pending::kNotSeen;
      pending_name.clear();
    } else if (line.size() >= 3 && line.starts_with("@@ ")) {
      if (!current) continue;
      auto [old_word, new_word] = two_words(line.substr(3));
      if (old_word.empty() || new_word.empty()) continue;
      std::optional<std::pair<uint32_t, uint32_t>> old_side = parse_hunk_side(old_word);
      std::optional<std::pair<uint32_t, uint32_t>> new_side = parse_hunk_side(new_word);
      old_left = old_side ? old_side->second : 0;
      new_left = new_side ? new_side->second : 0;
      hunk.start(old_side, new_side);
      if (keep_bodies && old_side && new_side) {
        current->hunks.push_back(
            Hunk{old_side->first, old_side->second, new_side->first, new_side->second, {}});
      }
      if (old_left == 0 && new_left == 0) hunk.finish(*current);
    }
  }
  if (current) {
    hunk.finish(*current);
    out.push_back(std::move(*current));
  }
  return out;
}

std::string apply_hunks(std::optional<std::string_view> base, const FileChange& change) {
  std::vector<std::string_view> old_lines;
  if (base) old_lines = split_lines(*base);
  std::string out;
  uint64_t out_lines = 0;
  uint64_t padded = 0;
  uint64_t next_old = 1;  // with a base: the first old line not yet copied or replaced
  // Appends old lines from next_old through `last`, empty ones where the base has none; false
  // when that would pass the padding cap.
  auto copy_through = [&](uint64_t last) {
    const uint64_t held = std::max<uint64_t>(old_lines.size(), next_old - 1);
    if (last > held && last - held > kMaxPaddedLines - padded) return false;
    for (; next_old <= last; ++next_old, ++out_lines) {
      if (next_old <= old_lines.size()) {
        out.append(old_lines[next_old - 1]);
        if (out.back() != '\n') out += '\n';
        continue;
      }
      if (++padded > kMaxPaddedLines) return false;
      out += '\n';
    }
    return true;
  };
  auto pad_to = [&](uint64_t lines) {
    if (lines > out_lines && lines - out_lines > kMaxPaddedLines - padded) return false;
    for (; out_lines < lines; ++out_lines) {
      if (++padded > kMaxPaddedLines) return false;
      out += '\n';
    }
    return true;
  };
  for (const Hunk& h : change.hunks) {
    if (base) {
      // A header of zero old lines names the line after which lines were added.
      uint64_t before = h.old_count == 0 ? h.old_start : (h.old_start == 0 ? 0 : h.old_start - 1);
      if (before + 1 < next_old) continue;  // overlaps the hunk before it
      if (!copy_through(before)) break;
      next_old = before + 1 + h.old_count;
    } else {
      if (h.new_count == 0) continue;  // adds nothing to the new side
      uint64_t before = h.new_start == 0 ? 0 : uint64_t(h.new_start) - 1;
      if (before < out_lines) continue;  // overlaps the hunk before it
      if (!pad_to(before)) break;
    }
    out.append(h.new_text);
    out_lines += uint64_t(std::count(h.new_text.begin(), h.new_text.end(), '\n'));
  }
  if (base) copy_through(old_lines.size());
  return out;
}

}  // namespace korvane::query
