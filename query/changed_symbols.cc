/*
 * Maps a diff's changed line ranges to the definitions that enclose them. Each side of a file
 * change is outlined, with outlines cached by content hash and language, and `innermost` picks for
 * every changed line the tightest outline item around it. ChangedSymbolSet gathers one
 * ChangedSymbol per (path, name, kind, container) across all sides, and `finish` sorts each
 * symbol's lines before handing the list over. `changed_symbols` feeds it the new side from the
 * provider and the old side from `base` or the index; `patched_index_provider` builds a new-side
 * provider by applying the hunks to indexed text.
 */
#include "query/changed_symbols.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "query/line_index.h"
#include "query/plausibility.h"
#include "query/snippets.h"
#include "symbols/unicode_space.h"

namespace korvane::query {
namespace {

// The innermost item containing `line`: the smallest span, then the later start, then the item
// earlier in the outline. Nothing when no item contains the line.
const symbols::OutlineItem* innermost(const std::vector<symbols::OutlineItem>& items,
                                      uint32_t line) {
  const symbols::OutlineItem* best = nullptr;
  for (const symbols::OutlineItem& it : items) {
    // Both ends are inclusive. An item whose end lies before its start is skipped here for every
    // line, so the spans below never underflow.
    if (it.line > line || line > it.end_line) continue;
    if (best == nullptr) {
      best = &it;
      continue;
    }
    uint32_t span = it.end_line - it.line;
    uint32_t best_span = best->end_line - best->line;
    if (span < best_span || (span == best_span && it.line > best->line)) best = &it;
  }
  return best;
}

// Files in any other language contribute nothing to the result.
bool outlined_lang(Lang lang) {
  switch (lang) {
    case Lang::kRust:
    case Lang::kPython:
    case Lang::kGo:
    case Lang::kTsJs:
    case Lang::kJava:
    case Lang::kCpp:
      return true;
    default:
      return false;
  }
}

// The outline of `content`, computed once per content and language through the engine's outline
// cache: parsing is most of the cost of a diff's files, and the same versions come back (the
// index's own, the base of one diff after another, a diff sent again).
OutlineList outline_of(const Engine& engine, Lang lang, std::string_view path,
                       std::string_view content) {
  // The path is not part of the key, so identical content under two paths shares one cached
  // outline.
  OutlineKey key{BlobId::from_content(content), lang};
  if (std::optional<OutlineList> hit = engine.outline_cache().get(key)) return *hit;
  auto list = std::make_shared<const std::vector<symbols::OutlineItem>>(
      symbols::outline(lang, path, content));
  engine.outline_cache().put(key, list);
  return list;
}

}  // namespace

void ChangedSymbolSet::add_side(std::string_view path,
                                const std::vector<symbols::OutlineItem>& items,
                                std::string_view content, const std::vector<LineSpan>& ranges) {
  // With no items no line can map, so the ranges are not scanned.
  if (items.empty()) return;
  std::optional<LineIndex> lines;  // built for the first definition met
  for (auto [first, last] : ranges) {
    if (first > last) continue;
    // This clamps `stop` to first + kMaxRangeSpan without wrapping u32. For first = 1, stop =
    // 5001, so 5001 lines are examined. For first = 4294967294, max − first = 1 < 5000, so stop =
    // max.
    uint32_t stop = std::numeric_limits<uint32_t>::max() - first < kMaxRangeSpan
                        ? std::numeric_limits<uint32_t>::max()
                        : first + kMaxRangeSpan;
    stop = std::min(stop, last);
    // 64-bit, so that a range ending at the top of the u32 range still ends.
    for (uint64_t l = first; l <= stop; ++l) {
      uint32_t line = uint32_t(l);
      const symbols::OutlineItem* item = innermost(items, line);
      if (item == nullptr) continue;
      // The caller's path is in the key, so the old and new sides of one definition merge into one
      // symbol.
      Key key(std::string(path), item->name, item->kind, item->container);
      // The stored value is the index the symbol will take in found_. It is pushed only when
      // fresh, which keeps index_ and found_ in step.
      auto [it, fresh] = index_.try_emplace(std::move(key), found_.size());
      if (fresh) {
        ChangedSymbol sym;
        sym.path = std::string(path);
        sym.name = item->name;
        sym.kind = item->kind;
        sym.scope = item->container;
        // The signature comes from the side that first meets the definition; later sides never
        // overwrite it.
        sym.signature = std::string(symbols::trim_unicode_space(content_line(content, item->line)));
        // The line index is built at most once per call, and only once a line has mapped to a
        // definition.
        if (!lines) lines.emplace(content);
        sym.head = definition_head(lines->from(item->line), item->name);
        found_.push_back(std::move(sym));
      }
      std::vector<uint32_t>& lines = found_[it->second].lines;
      // The cap of 20 and the duplicate check also apply across sides, so a line number already
      // kept is not added again.
      if (lines.size() < kMaxLinesPerSymbol &&
          std::find(lines.begin(), lines.end(), line) == lines.end()) {
        lines.push_back(line);
      }
    }
  }
}

// Rvalue-qualified: this sorts the lines, drops the key map and moves the symbols out, leaving the
// set spent.
std::vector<ChangedSymbol> ChangedSymbolSet::finish() && {
  for (ChangedSymbol& s : found_) std::sort(s.lines.begin(), s.lines.end());
  index_.clear();
  return std::move(found_);
}

std::vector<ChangedSymbol> changed_symbols(const Engine& engine, std::string_view repo,
                                           const std::vector<FileChange>& changes,
                                           const ContentProvider& provider,
                                           const ContentProvider& base,
                                           const std::function<bool()>& stop) {
  ChangedSymbolSet set;
  for (const FileChange& change : changes) {
    // `stop` is checked before each file, so the symbols of files already mapped are still
    // returned.
    if (stop && stop()) break;
    Lang lang = lang_from_path(change.path);
    if (!outlined_lang(lang)) continue;
    if (!change.deleted && !change.new_ranges.empty() && provider) {
      // A provider that returns nothing skips the new side only; the old side is still mapped.
      if (std::optional<std::string> bytes = provider(change.path)) {
        set.add_side(change.path, *outline_of(engine, lang, change.path, *bytes), *bytes,
                     change.new_ranges);
      }
    }
    if (!change.added && !change.old_ranges.empty()) {
      // A renamed file is read under its old name but reported under change.path.
      std::string_view old_name = change.old_path ? *change.old_path : change.path;
      // When `base` is given, its answer is final: nothing from it means no old side, with no
      // fallback to the index.
      std::optional<std::string> content =
          base ? base(old_name) : engine.file_content(repo, old_name);
      if (!content) continue;
      set.add_side(change.path, *outline_of(engine, lang, old_name, *content), *content,
                   change.old_ranges);
    }
  }
  return std::move(set).finish();
}

ContentProvider patched_index_provider(const Engine& engine, std::string repo,
                                       const std::vector<FileChange>& changes) {
  // The keys view the paths held in `changes`, which must therefore outlive the provider.
  std::unordered_map<std::string_view, const FileChange*> by_path;
  for (const FileChange& c : changes) {
    // Deleted files get no entry, so the provider returns nothing for them.
    if (!c.deleted) by_path.emplace(c.path, &c);
  }
  return [&engine, repo = std::move(repo),
          by_path = std::move(by_path)](std::string_view path) -> std::optional<std::string> {
    auto it = by_path.find(path);
    if (it == by_path.end()) return std::nullopt;
    const FileChange& c = *it->second;
    std::optional<std::string> old;
    // An added file, or a path the index lacks, leaves `old` empty, and apply_hunks then builds
    // the text from the diff alone.
    if (!c.added) old = engine.file_content(repo, c.old_path ? *c.old_path : c.path);
    return apply_hunks(old ? std::optional<std::string_view>(*old) : std::nullopt, c);
  };
}

}  // namespace korvane::query
