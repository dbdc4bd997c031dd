#include "query/outlines.h"

#include <re2/re2.h>

#include <algorithm>

#include "core/utf8.h"

namespace korvane::query {
namespace {

// The outline of a Markdown file depends on its name as well as its bytes and language: a
// README.md and a notes.txt with equal contents (both Text) have different outlines. Markdown
// outlines are therefore cached under a language code that no stored document carries (stored
// codes are 0..7), so neither file is ever handed the other's outline.
constexpr Lang kMarkdownKeyLang = static_cast<Lang>(0x100);

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  std::string_view tail = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    if (lower_ascii(tail[i]) != suffix[i]) return false;
  }
  return true;
}

// Whether `lowered_needle` occurs in `hay` with ASCII letters of `hay` lowered.
bool contains_ci(std::string_view hay, std::string_view lowered_needle) {
  if (lowered_needle.empty()) return true;
  if (hay.size() < lowered_needle.size()) return false;
  for (size_t i = 0; i + lowered_needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < lowered_needle.size() && lower_ascii(hay[i + k]) == lowered_needle[k]) ++k;
    if (k == lowered_needle.size()) return true;
  }
  return false;
}

// The document behind (repo, path) with its record, or nothing.
struct Located {
  const index::Shard* shard = nullptr;
  uint32_t docid = 0;
  DocMeta meta;
};
std::optional<Located> locate(const Engine& engine, std::string_view repo, std::string_view path) {
  std::optional<DocAddr> at = engine.locate_doc(repo, path);
  if (!at || at->shard >= engine.shards().size()) return std::nullopt;
  const index::Shard& shard = engine.shards().shard(at->shard);
  std::optional<DocMeta> meta = shard.doc(at->docid);
  if (!meta) return std::nullopt;
  return Located{&shard, at->docid, std::move(*meta)};
}

// The characters that mean something in a regular expression; each takes a backslash to match
// itself. Every other byte (UTF-8 sequences included) matches itself as it is.
bool is_meta(char c) {
  return std::string_view("\\.+*?()|[]{}^$#&-~").find(c) != std::string_view::npos;
}

}  // namespace

bool is_markdown_path(std::string_view path) {
  return ends_with_ci(path, ".md") || ends_with_ci(path, ".markdown") || ends_with_ci(path, ".mdx");
}

namespace {

// The outline through the cache; nullptr when not indexed, the error when unreadable.
Result<OutlineList> outline_or_error(const Engine& engine, std::string_view repo,
                                     std::string_view path) {
  std::optional<Located> doc = locate(engine, repo, path);
  if (!doc) return OutlineList();
  bool markdown = doc->meta.lang == Lang::kText && is_markdown_path(doc->meta.path);
  OutlineKey key{doc->meta.blob, markdown ? kMarkdownKeyLang : doc->meta.lang};
  if (std::optional<OutlineList> hit = engine.outline_cache().get(key)) return *hit;
  // Read past the content cache: an outline is computed once per content and then cached itself.
  KORVANE_ASSIGN_OR_RETURN(std::string content, doc->shard->content(doc->docid));
  std::vector<symbols::OutlineItem> items =
      markdown ? symbols::markdown_outline(content)
               : symbols::outline(doc->meta.lang, doc->meta.path, content);
  auto list = std::make_shared<const std::vector<symbols::OutlineItem>>(std::move(items));
  engine.outline_cache().put(key, list);
  return list;
}

}  // namespace

OutlineList outline_cached(const Engine& engine, std::string_view repo, std::string_view path) {
  Result<OutlineList> list = outline_or_error(engine, repo, path);
  return list.ok() ? std::move(*list) : nullptr;
}

Result<std::optional<std::vector<symbols::OutlineItem>>> outline(const Engine& engine,
                                                                 std::string_view repo,
                                                                 std::string_view path) {
  KORVANE_ASSIGN_OR_RETURN(OutlineList list, outline_or_error(engine, repo, path));
  if (!list) return std::optional<std::vector<symbols::OutlineItem>>();
  return std::optional<std::vector<symbols::OutlineItem>>(*list);
}

std::optional<std::pair<uint32_t, uint32_t>> innermost_range(
    const std::vector<symbols::OutlineItem>& items, uint32_t line) {
  const symbols::OutlineItem* best = nullptr;
  for (const symbols::OutlineItem& it : items) {
    if (it.line > line || line > it.end_line) continue;
    if (best == nullptr || it.line > best->line ||
        (it.line == best->line && it.end_line <= best->end_line)) {
      best = &it;
    }
  }
  if (best == nullptr) return std::nullopt;
  return std::make_pair(best->line, best->end_line);
}

std::optional<std::pair<uint32_t, uint32_t>> definition_range(const Engine& engine,
                                                              std::string_view repo,
                                                              std::string_view path,
                                                              uint32_t line) {
  OutlineList list = outline_cached(engine, repo, path);
  if (!list) return std::nullopt;
  return innermost_range(*list, line);
}

Span span_of(std::string_view content, uint32_t start, uint32_t end) {
  // 64-bit arithmetic: a start near the top of the u32 range must not wrap the 400-line cap.
  uint64_t s = start == 0 ? 1 : start;
  uint64_t e = std::max<uint64_t>(end, s);
  e = std::min<uint64_t>({e, s + kMaxSpanLines - 1, UINT32_MAX});
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);

  Span span;
  span.last_line = uint32_t(s - 1);
  // Skip to line s.
  size_t pos = 0;
  for (uint64_t line = 1; line < s; ++line) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) {
      span.file_lines = uint32_t(line);
      return span;
    }
    pos = nl + 1;
  }
  for (uint64_t line = s; line <= e; ++line) {
    size_t nl = content.find('\n', pos);
    std::string_view piece =
        nl == std::string_view::npos ? content.substr(pos) : content.substr(pos, nl - pos);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    span.text += utf8::lossy(piece);
    span.text += '\n';
    span.last_line = uint32_t(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return span;
}

Result<std::optional<Span>> read_span(const Engine& engine, std::string_view repo,
                                      std::string_view path, uint32_t start, uint32_t end) {
  std::optional<DocAddr> at = engine.locate_doc(repo, path);
  if (!at || at->shard >= engine.shards().size()) return std::optional<Span>();
  KORVANE_ASSIGN_OR_RETURN(std::string content,
                           engine.shards().shard(at->shard).content(at->docid));
  return std::optional<Span>(span_of(content, start, end));
}

std::string glob_to_regex(std::string_view glob) {
  std::string re = "(?i)^";
  for (size_t i = 0; i < glob.size();) {
    char c = glob[i];
    if (c == '*') {
      if (i + 1 < glob.size() && glob[i + 1] == '*') {
        if (i + 2 < glob.size() && glob[i + 2] == '/') {
          re += "(?:.*/)?";
          i += 3;
        } else {
          re += ".*";
          i += 2;
        }
      } else {
        re += "[^/]*";
        i += 1;
      }
    } else if (c == '?') {
      re += "[^/]";
      i += 1;
    } else {
      if (is_meta(c)) re += '\\';
      re += c;
      i += 1;
    }
  }
  re += "$";
  return re;
}

struct PathMatcher::Glob {
  explicit Glob(const std::string& pattern) : re(pattern, RE2::Quiet) {}
  RE2 re;
};

PathMatcher::PathMatcher(std::string_view pattern) {
  if (pattern.find_first_of("*?") != std::string_view::npos) {
    glob_ = std::make_unique<Glob>(glob_to_regex(pattern));
    glob_broken_ = !glob_->re.ok();
  } else {
    fragment_.reserve(pattern.size());
    for (char c : pattern) fragment_ += lower_ascii(c);
  }
}

PathMatcher::~PathMatcher() = default;

bool PathMatcher::matches(std::string_view path) const {
  if (glob_) return !glob_broken_ && RE2::FullMatch(path, glob_->re);
  return contains_ci(path, fragment_);
}

PathList list_paths(const Engine& engine, std::string_view pattern,
                    std::optional<std::string_view> repo, size_t limit) {
  PathMatcher matcher(pattern);
  PathList out;
  for (const index::VisibleDoc& d : engine.shards().cache().docs) {
    std::string_view name = engine.repo_name(d.shard, d.meta.repo_id);
    if (repo && name != *repo) continue;
    if (!matcher.matches(d.meta.path)) continue;
    out.paths.emplace_back(std::string(name), d.meta.path);
  }
  std::sort(out.paths.begin(), out.paths.end());
  out.truncated = out.paths.size() > limit;
  if (out.truncated) out.paths.resize(limit);
  return out;
}

}  // namespace korvane::query
