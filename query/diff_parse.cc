#include "query/diff_parse.h"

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

std::vector<FileChange> parse_unified_diff(std::string_view text) {
  std::vector<FileChange> out;
  std::optional<FileChange> current;
  Pending pending = Pending::kNotSeen;
  std::string pending_name;
  // Lines of the current hunk's body still due on each side. While any are due, a line that
  // begins with '-', '+' or ' ' (or is empty: a context line whose blank was stripped) belongs to
  // the body, whatever follows its first character.
  uint32_t old_left = 0;
  uint32_t new_left = 0;

  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (old_left != 0 || new_left != 0) {
      char c = line.empty() ? ' ' : line.front();
      if (c == '-' && old_left != 0) {
        --old_left;
        continue;
      }
      if (c == '+' && new_left != 0) {
        --new_left;
        continue;
      }
      if (c == ' ' && old_left != 0 && new_left != 0) {
        --old_left;
        --new_left;
        continue;
      }
      if (c == '\\') continue;  // "\ No newline at end of file"
      // Anything else ends a body shorter than its header promised.
      old_left = new_left = 0;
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
      if (auto old_side = parse_hunk_side(old_word)) {
        if (old_side->second != 0) {
          current->old_ranges.push_back(lines_from(old_side->first, old_side->second));
        }
        old_left = old_side->second;
      }
      if (auto new_side = parse_hunk_side(new_word)) {
        current->new_ranges.push_back(lines_from(new_side->first, new_side->second));
        new_left = new_side->second;
      }
    }
  }
  if (current) out.push_back(std::move(*current));
  return out;
}

}  // namespace korvane::query
