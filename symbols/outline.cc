/*
 * Builds outlines in two ways. Source code goes through the language's tree-sitter spec, and its
 * deduplicated definitions are sorted by start line with wider spans first. Markdown is scanned
 * line by line, skipping fenced blocks; each heading becomes a section that spans to the next
 * heading of equal or higher level, with the enclosing headings as its container. Any exception
 * yields an empty list.
 */
#include "symbols/outline.h"

#include <algorithm>

#include "core/utf8.h"
#include "symbols/definitions.h"
#include "symbols/lang_spec.h"
#include "symbols/ts_tree.h"
#include "symbols/unicode_space.h"

namespace korvane::symbols {

std::vector<OutlineItem> outline(Lang lang, std::string_view content) {
  // An empty path is not a TypeScript path, so TsJs content gets the TSX grammar.
  return outline(lang, "", content);
}

std::vector<OutlineItem> outline(Lang lang, std::string_view path, std::string_view content) {
  try {
    const LangSpec* s = spec(lang, path);
    if (!s) return {};
    std::optional<Tree> tree = parse(*s, content);
    if (!tree) return {};
    std::vector<DefRec> defs = dedup_symbols(collect_symbols(*s, lang, tree->root(), content));
    std::vector<OutlineItem> items;
    items.reserve(defs.size());
    for (DefRec& d : defs) {
      SymbolRec& r = d.first;
      items.push_back(OutlineItem{std::move(r.name), std::move(r.container), r.line,
                                  std::max(d.second, r.line), r.kind});
    }
    // Stable, so items with equal start and end lines keep the order dedup_symbols gave them.
    std::stable_sort(items.begin(), items.end(), [](const OutlineItem& a, const OutlineItem& b) {
      if (a.line != b.line) return a.line < b.line;
      return a.end_line > b.end_line;
    });
    return items;
  } catch (...) {
    return {};
  }
}

namespace {

struct Heading {
  uint32_t level;
  uint32_t line;
  std::string title;
};

bool is_fence(std::string_view trimmed) {
  return trimmed.size() >= 3 && (trimmed.substr(0, 3) == "```" || trimmed.substr(0, 3) == "~~~");
}

// A heading line: one to six '#' in the first column, a space, and a title that is not empty
// once surrounding white space and trailing '#' are removed.
std::optional<Heading> heading(std::string_view line, uint32_t number) {
  line = trim_unicode_space_end(line);
  size_t level = 0;
  while (level < line.size() && line[level] == '#') ++level;
  // Rejects a tab after the hashes, a line of hashes alone and any indentation, since counting
  // starts at the first column.
  if (level < 1 || level > 6 || level >= line.size() || line[level] != ' ') return std::nullopt;
  std::string_view title = trim_unicode_space(line.substr(level));
  while (!title.empty() && title.back() == '#') title.remove_suffix(1);
  title = trim_unicode_space(title);
  if (title.empty()) return std::nullopt;
  return Heading{uint32_t(level), number, std::string(title)};
}

}  // namespace

std::vector<OutlineItem> markdown_outline(std::string_view content) {
  try {
    std::string text = utf8::lossy(content);
    std::string_view rest = text;
    std::vector<Heading> headings;
    uint32_t n = 0;
    bool fenced = false;
    while (!rest.empty()) {
      size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      // After the last line feed rest is empty, so a final line feed starts no extra line.
      rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
      if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      ++n;
      // Either fence kind toggles the one flag, so ``` closes a ~~~ block; fence lines count
      // toward n but are never headings.
      if (is_fence(trim_unicode_space(line))) {
        fenced = !fenced;
        continue;
      }
      if (fenced) continue;
      if (std::optional<Heading> h = heading(line, n)) headings.push_back(std::move(*h));
    }

    std::vector<OutlineItem> items;
    items.reserve(headings.size());
    for (size_t i = 0; i < headings.size(); ++i) {
      const Heading& h = headings[i];
      uint32_t end = n;
      for (size_t j = i + 1; j < headings.size(); ++j) {
        if (headings[j].level <= h.level) {
          end = headings[j].line - 1;
          break;
        }
      }
      end = std::max(end, h.line);
      std::vector<std::string_view> taken;
      uint32_t want = h.level - 1;
      // Collects the enclosing headings innermost first: for ## C after # A and ### B, want starts
      // at 1, B is passed over and A is taken. A skipped level, as # above ###, is taken and want
      // resumes one level above it.
      for (size_t j = i; j-- > 0 && want > 0;) {
        if (headings[j].level == want) {
          taken.push_back(headings[j].title);
          want -= 1;
        } else if (headings[j].level < want) {
          taken.push_back(headings[j].title);
          want = headings[j].level - 1;
        }
      }
      std::string container;
      for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        if (it != taken.rbegin()) container += "::";
        container += *it;
      }
      items.push_back(
          OutlineItem{h.title, std::move(container), h.line, end, SymbolKind::kSection});
    }
    return items;
  } catch (...) {
    return {};
  }
}

}  // namespace korvane::symbols
