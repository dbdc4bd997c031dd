/*
 * Cuts a source document into chunks, each holding a byte range of the content, its 1-based line
 * span, and text made of a header line followed by those bytes. Content within budget becomes one
 * chunk. Otherwise a tree-sitter parse supplies definitions, which are widened through wrapper
 * parents, deduplicated and linked to their parents; top-level definitions, definition-free
 * subtrees and gaps are then laid out in byte order. Large definitions are cut along nested
 * definitions or into line windows, while gaps and small constants are grouped up to the budget.
 * Without a spec, tree or definitions, overlapping line windows headed by their line range cover
 * the document.
 */
#include "symbols/chunking.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/utf8.h"
#include "symbols/lang_spec.h"
#include "symbols/ts_tree.h"
#include "symbols/unicode_space.h"

namespace korvane::symbols {
namespace {

// Definitions are cut whole up to this size when they are constants; smaller ones are grouped
// with the code around them.
constexpr size_t kSmallConst = 200;

// ASCII whitespace only; vertical tab is not included, and no byte of a multibyte UTF-8 sequence
// ever matches.
bool is_space(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Bytes that a trailing window may hold and still be folded into the window before it.
bool is_closing(unsigned char c) {
  // Brackets, commas and semicolons, plus every byte is_space accepts.
  switch (c) {
    case '(':
    case ')':
    case ',':
    case ';':
    case '[':
    case ']':
    case '{':
    case '}':
      return true;
    default:
      return is_space(c);
  }
}

// Parents through which a definition's node widens: the declaration or statement around it,
// its export, its decorators.
constexpr std::string_view kWrappers[] = {
    "var_spec",
    "type_spec",
    "const_spec",
    "type_alias",
    "assignment",
    "declaration",
    "var_declaration",
    "export_statement",
    "type_declaration",
    "const_declaration",
    "field_declaration",
    "lexical_declaration",
    "expression_statement",
    "decorated_definition",
    "variable_declaration",
};

// Linear search of the node's type name in kWrappers; a null type name counts as no wrapper.
bool is_wrapper(TSNode node) {
  const char* t = ts_node_type(node);
  if (!t) return false;
  std::string_view k(t);
  return std::find(std::begin(kWrappers), std::end(kWrappers), k) != std::end(kWrappers);
}

// 0-based index of the line holding byte p.
size_t line_index(const std::vector<size_t>& lines, size_t p) {
  // lines is sorted and starts with 0, so upper_bound never returns begin and minus one gives the
  // last line start at or before p. With lines {0, 4, 9} and p 4, upper_bound lands on 9 (index
  // 2), so the result is 1.
  return size_t(std::upper_bound(lines.begin(), lines.end(), p) - lines.begin()) - 1;
}

size_t line_end(const std::vector<size_t>& lines, size_t k, size_t content_size) {
  // End of line k including its newline: the next line's start, or the content size for the last
  // line.
  return k + 1 < lines.size() ? lines[k + 1] : content_size;
}

CodeChunk make_chunk(std::string_view content, const std::vector<size_t>& lines, size_t start,
                     size_t end, std::string header) {
  // Clamps the range into the content, so any start and end are accepted.
  end = std::min(end, content.size());
  start = std::min(start, end);
  CodeChunk c;
  c.start_line = uint32_t(line_index(lines, start) + 1);
  // The end line is that of the last byte, not of end itself: with lines {0, 4, 9} the range [4,
  // 9) gives end-1 = 8, line index 1, so end_line 2 rather than 3. An empty range uses start's
  // line.
  c.end_line = uint32_t(line_index(lines, end > start ? end - 1 : start) + 1);
  c.text.reserve(header.size() + 1 + (end - start));
  c.text = header;
  c.text += '\n';
  c.text += utf8::lossy(content.substr(start, end - start));
  c.header = std::move(header);
  return c;
}

std::string lines_header(std::string_view path, const CodeChunk& c) {
  return std::string(path) + " > lines " + std::to_string(c.start_line) + "-" +
         std::to_string(c.end_line);
}

// A chunk whose header names its own line range.
CodeChunk make_lines_chunk(std::string_view path, std::string_view content,
                           const std::vector<size_t>& lines, size_t start, size_t end) {
  // The header names the line range, which is known only once the chunk exists, so the chunk is
  // built with an empty header (text is a newline plus the bytes) and the header is put in front
  // afterwards.
  CodeChunk c = make_chunk(content, lines, start, end, std::string());
  std::string header = lines_header(path, c);
  c.text.insert(0, header);
  c.header = std::move(header);
  return c;
}

std::vector<CodeChunk> window_fallback(std::string_view path, std::string_view content,
                                       const std::vector<size_t>& lines, size_t budget) {
  std::vector<CodeChunk> out;
  // Covers the whole document with overlapping line windows, each headed by its own line range.
  for (auto [s, e] : window_split(content, lines, 0, content.size(), budget)) {
    out.push_back(make_lines_chunk(path, content, lines, s, e));
  }
  return out;
}

// An all-space range comes back with start equal to end.
std::pair<size_t, size_t> trim_space(std::string_view content, size_t start, size_t end) {
  while (start < end && is_space(content[start])) ++start;
  while (end > start && is_space(content[end - 1])) --end;
  return {start, end};
}

// A named definition from the query: byte range of its widened node, capture label, and parent as
// an index into the sorted, deduplicated list.
struct Def {
  std::optional<size_t> parent;
  std::string name;
  std::string_view label;
  size_t start = 0, end = 0;
  bool is_const = false;
  TSNode node{};
};

struct Item {
  // A top-level piece in byte order: a root definition when def is set, otherwise a gap or a
  // subtree holding no root definition.
  std::optional<size_t> def;  // nothing for a gap
  size_t start = 0, end = 0;
};

// State for one document; chunks accumulate in out in emission order, and lines is borrowed, so a
// Ctx must not outlive it.
struct Ctx {
  std::vector<CodeChunk> out;
  std::string_view path;
  std::string_view content;
  const std::vector<size_t>& lines;
  std::vector<Def> defs;
  std::vector<std::vector<size_t>> children;  // by definition index, sorted by (start, end)
  size_t budget;

  void chunk(size_t start, size_t end, std::string header) {
    out.push_back(make_chunk(content, lines, start, end, std::move(header)));
  }

  // A single window keeps the plain header; several windows get the suffixes #part1, #part2 and so
  // on.
  void emit_split(size_t start, size_t end, const std::string& header) {
    std::vector<std::pair<size_t, size_t>> w = window_split(content, lines, start, end, budget);
    if (w.size() == 1) {
      chunk(w[0].first, w[0].second, header);
      return;
    }
    for (size_t i = 0; i < w.size(); ++i) {
      chunk(w[i].first, w[i].second, header + "#part" + std::to_string(i + 1));
    }
  }

  // Clamped and trimmed first; an all-space gap emits nothing, and one over budget is cut into
  // windows under the same header.
  void emit_gap(size_t start, size_t end, const std::string& header) {
    end = std::min(end, content.size());
    start = std::min(start, end);
    std::tie(start, end) = trim_space(content, start, end);
    if (start == end) return;
    if (end - start > budget) {
      emit_split(start, end, header);
    } else {
      chunk(start, end, header);
    }
  }

  // A definition's chunks: whole when within budget, else cut along its nested definitions
  // (each under a header naming this one), else into line windows. Runs off an explicit stack:
  // nesting depth is whatever the input has.
  void emit_def(size_t index, std::string prefix) {
    struct Task {
      bool is_gap;
      size_t index;        // definition
      size_t start, end;   // gap
      std::string header;  // a gap's header; a definition's prefix
    };
    std::vector<Task> stack;
    stack.push_back({false, index, 0, 0, std::move(prefix)});
    while (!stack.empty()) {
      Task t = std::move(stack.back());
      stack.pop_back();
      if (t.is_gap) {
        emit_gap(t.start, t.end, t.header);
        continue;
      }
      const Def& d = defs[t.index];
      // The header grows one level per definition: prefix "a.c", label "class" and name "C" give
      // "a.c > class C", and a nested function f under it becomes "a.c > class C > function f".
      std::string header = std::move(t.header);
      header += " > ";
      header += d.label;
      header += ' ';
      header += d.name;
      // Only the byte range counts against the budget; the header does not.
      if (d.end - d.start <= budget) {
        chunk(d.start, d.end, std::move(header));
        continue;
      }
      const std::vector<size_t>& kids = children[t.index];
      if (kids.empty()) {
        emit_split(d.start, d.end, header);
        continue;
      }
      // The children go in interleaved with the gaps before, between and after them, then are
      // pushed in reverse so the stack pops them in byte order and output stays sorted.
      std::vector<Task> seq;
      size_t cursor = d.start;
      for (size_t k : kids) {
        seq.push_back({true, 0, cursor, defs[k].start, header});
        seq.push_back({false, k, 0, 0, header});
        // The cursor never moves backward, so after an overlapping child a later gap starts past
        // its end and emit_gap clamps it to empty.
        cursor = std::max(cursor, defs[k].end);
      }
      seq.push_back({true, 0, cursor, d.end, header});
      for (auto it = seq.rbegin(); it != seq.rend(); ++it) stack.push_back(std::move(*it));
    }
  }
};

// The definitions of the tree, widened, one per node, sorted by (start, end), with parents.
std::vector<Def> collect_defs(const LangSpec& spec, TSNode root, std::string_view content) {
  std::vector<Def> defs;
  // Without a name capture no definition can be named, so the tree route yields nothing.
  if (!spec.has_name_capture) return defs;
  {
    AncestorWalker walker(root);
    CursorLease lease;
    TSQueryCursor* cursor = lease.get();
    ts_query_cursor_exec(cursor, spec.query, root);
    TSQueryMatch m;
    while (ts_query_cursor_next_match(cursor, &m)) {
      DefMatch dm = read_def_match(spec, m);
      if (!dm.complete()) continue;
      TSNode name_node = dm.name, def_node = dm.def;
      const DefCapture* def_cap = dm.def_capture;
      std::string name(trim_unicode_space(text(name_node, content)));
      if (name.empty()) continue;
      const std::vector<TSNode>& path = walker.of(def_node);
      // Climbs from the nearest ancestor outward while each one is a wrapper, so the definition
      // takes in the declaration, export or decorators around it.
      for (size_t k = path.size(); k > 0 && is_wrapper(path[k - 1]); --k) def_node = path[k - 1];
      Def d;
      d.name = std::move(name);
      d.label = def_cap->label;
      d.is_const = def_cap->label == "const";
      d.node = def_node;
      // Clamped into the content, with the end never before the start.
      d.start = std::min<size_t>(ts_node_start_byte(def_node), content.size());
      d.end = std::clamp<size_t>(ts_node_end_byte(def_node), d.start, content.size());
      defs.push_back(std::move(d));
    }
  }
  // The stable sort keeps query order among equal ranges, so the dedup below keeps the first match
  // for each node.
  std::stable_sort(defs.begin(), defs.end(), [](const Def& a, const Def& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  // Several matches can widen to the same node; node.id identifies it, and only the first is kept.
  std::unordered_set<const void*> seen;
  std::vector<Def> kept;
  kept.reserve(defs.size());
  for (Def& d : defs) {
    if (seen.insert(d.node.id).second) kept.push_back(std::move(d));
  }
  std::unordered_map<const void*, size_t> by_node;
  for (size_t i = 0; i < kept.size(); ++i) by_node[kept[i].node.id] = i;
  // The parent is the nearest ancestor on the walker's path that is itself a kept definition,
  // scanned from the path's end, the same nearest-first order the widening loop uses.
  AncestorWalker walker(root);
  for (Def& d : kept) {
    const std::vector<TSNode>& path = walker.of(d.node);
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      auto f = by_node.find(it->id);
      if (f != by_node.end()) {
        d.parent = f->second;
        break;
      }
    }
  }
  return kept;
}

// The top-level pieces of the document: each root definition, the named subtrees beside them
// that hold none, and the holes between, in (start, end) order.
std::vector<Item> top_items(TSNode root, const std::vector<Def>& defs,
                            const std::vector<size_t>& roots, size_t content_size) {
  // Each root maps to the smallest node spanning exactly its range, so the walk below can
  // recognise it; a root without such a node never becomes a definition item.
  std::unordered_map<const void*, size_t> mapped;  // node id -> definition index
  for (size_t r : roots) {
    TSNode n =
        ts_node_descendant_for_byte_range(root, uint32_t(defs[r].start), uint32_t(defs[r].end));
    if (!ts_node_is_null(n) && ts_node_start_byte(n) == defs[r].start &&
        ts_node_end_byte(n) == defs[r].end) {
      mapped.emplace(n.id, r);
    }
  }
  // Whether the byte range [s, e) holds no root definition.
  auto holds_no_root = [&](size_t s, size_t e) {
    // roots are sorted by start, so the first root starting at or after s is the candidate; with
    // roots [10, 50) and [60, 90), the range [0, 55) finds [10, 50), which ends by 55, so the
    // range does hold a root.
    auto it = std::lower_bound(roots.begin(), roots.end(), s,
                               [&](size_t r, size_t v) { return defs[r].start < v; });
    return it == roots.end() || defs[*it].end > e;
  };

  std::vector<Item> items;
  std::vector<TSNode> stack{root};
  // Depth-first over named children: a mapped root becomes a definition item, a subtree holding no
  // root becomes one item, and any other node is opened further. Anonymous children are skipped
  // and fall into gaps later.
  while (!stack.empty()) {
    TSNode node = stack.back();
    stack.pop_back();
    TSTreeCursor c = ts_tree_cursor_new(node);
    if (ts_tree_cursor_goto_first_child(&c)) {
      do {
        TSNode child = ts_tree_cursor_current_node(&c);
        if (!ts_node_is_named(child)) continue;
        size_t s = std::min<size_t>(ts_node_start_byte(child), content_size);
        size_t e = std::clamp<size_t>(ts_node_end_byte(child), s, content_size);
        auto m = mapped.find(child.id);
        if (m != mapped.end()) {
          items.push_back({m->second, defs[m->second].start, defs[m->second].end});
        } else if (holds_no_root(s, e)) {
          items.push_back({std::nullopt, s, e});
        } else {
          stack.push_back(child);
        }
      } while (ts_tree_cursor_goto_next_sibling(&c));
    }
    ts_tree_cursor_delete(&c);
  }
  // The stack pops siblings out of byte order, so items are sorted here.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<Item> filled;
  filled.reserve(items.size() * 2 + 1);
  // Gap items fill the holes, so the list covers [0, content_size): items [5, 10) and [12, 20) in
  // 25 bytes give [0, 5), [5, 10), [10, 12), [12, 20), [20, 25). Taking the max keeps a nested
  // item from adding a backward gap.
  size_t cursor = 0;
  for (const Item& it : items) {
    if (it.start > cursor) filled.push_back({std::nullopt, cursor, it.start});
    filled.push_back(it);
    cursor = std::max(cursor, it.end);
  }
  if (cursor < content_size) filled.push_back({std::nullopt, cursor, content_size});
  return filled;
}

// The tree route; nothing when the tree has no definition.
std::optional<std::vector<CodeChunk>> chunk_parsed(const LangSpec& spec, TSNode root,
                                                   std::string_view path, std::string_view content,
                                                   const std::vector<size_t>& lines,
                                                   size_t budget) {
  Ctx ctx{{}, path, content, lines, collect_defs(spec, root, content), {}, budget};
  if (ctx.defs.empty()) return std::nullopt;
  const std::vector<Def>& defs = ctx.defs;
  ctx.children.resize(defs.size());
  std::vector<size_t> roots;
  // defs is sorted, so each children list fills in (start, end) order as Ctx requires, and the
  // roots come out sorted too.
  for (size_t i = 0; i < defs.size(); ++i) {
    if (defs[i].parent) {
      ctx.children[*defs[i].parent].push_back(i);
    } else {
      roots.push_back(i);
    }
  }
  std::vector<Item> items = top_items(root, defs, roots, content.size());

  // Constants under kSmallConst bytes are treated like gaps and may be grouped with their
  // neighbours.
  auto small_const = [&](const Item& it) {
    return it.def && defs[*it.def].is_const && it.end - it.start < kSmallConst;
  };
  const std::string path_header(path);
  // Each pass either emits one larger definition alone, or greedily groups a run of gaps and small
  // constants from first while the run stays within budget measured from first's start.
  for (size_t i = 0; i < items.size();) {
    const Item& first = items[i];
    if (first.def && !small_const(first)) {
      ctx.emit_def(*first.def, path_header);
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < items.size() && (!items[j].def || small_const(items[j])) &&
           items[j].end - first.start <= budget) {
      ++j;
    }
    // j is at least i + 1, so the group always covers first.
    size_t group_end = items[j - 1].end;
    if (group_end - first.start > budget) {
      // Only a lone first item can overflow.
      if (first.def) {
        ctx.emit_def(*first.def, path_header);
      } else {
        // Unlike emit_gap, an oversized top-level gap is cut into windows headed by their line
        // ranges rather than by the path.
        auto [s, e] = trim_space(content, first.start, first.end);
        if (s < e) {
          if (e - s <= budget) {
            ctx.chunk(s, e, path_header);
          } else {
            for (auto [ws, we] : window_split(content, lines, s, e, budget)) {
              ctx.out.push_back(make_lines_chunk(path, content, lines, ws, we));
            }
          }
        }
      }
    } else {
      // The trimmed group becomes one chunk under the path alone.
      auto [s, e] = trim_space(content, first.start, group_end);
      if (s < e) ctx.chunk(s, e, path_header);
    }
    i = j;
  }
  return std::move(ctx.out);
}

}  // namespace

// The byte offset of each line start: always 0, then one past each newline, so "a\nb\n" gives {0,
// 2, 4}, the last being the empty line after the final newline.
std::vector<size_t> line_table(std::string_view content) {
  std::vector<size_t> lines{0};
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\n') lines.push_back(i + 1);
  }
  return lines;
}

// Cuts [start, end) into windows of whole lines, each within budget, with consecutive windows
// sharing about a tenth of their lines. A line longer than budget is sliced into pieces, and a
// zero budget acts as 1. An empty range gives no windows.
std::vector<std::pair<size_t, size_t>> window_split(std::string_view content,
                                                    const std::vector<size_t>& lines, size_t start,
                                                    size_t end, size_t budget) {
  std::vector<std::pair<size_t, size_t>> out;
  budget = std::max<size_t>(budget, 1);
  end = std::min(end, content.size());
  if (start >= end) return out;
  const size_t n = content.size();
  const size_t first = line_index(lines, start);
  const size_t last = line_index(lines, end - 1);
  size_t e = first;
  while (true) {
    // The first window may start mid-line at start; later ones start at line e.
    const size_t w = std::max(start, lines[e]);
    size_t t = last;
    bool final = true;
    // Grows the window line by line: t becomes the last line that still fits, and final stays true
    // only when every line through last fits.
    for (size_t k = e; k < last; ++k) {
      if (std::min(line_end(lines, k + 1, n), end) - w > budget) {
        t = k;
        final = false;
        break;
      }
    }
    const size_t wend = std::min(line_end(lines, t, n), end);
    if (wend - w > budget) {
      // One line longer than the budget: consecutive pieces, never cut inside a UTF-8 sequence.
      size_t p = w;
      while (p < wend) {
        size_t cut;
        if (p + budget >= wend) {
          cut = wend;
        } else {
          cut = p + budget;
          while (cut > p + 1 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
        }
        out.push_back({p, cut});
        p = cut;
      }
    } else {
      out.push_back({w, wend});
    }
    if (final) break;
    // The overlap is a tenth of the window's lines rounded up, but never all of them, so e
    // advances at least one line. With budget 10 and 4-byte lines, the windows are [0, 8), [4,
    // 12), [8, 16).
    const size_t lines_in = t - e + 1;
    const size_t overlap = std::min(lines_in - 1, (lines_in + 9) / 10);
    e = std::max(e + 1, t + 1 - overlap);
  }
  // When the last window's bytes past the previous window's end are only closing bytes, it is
  // folded into the one before, which can then exceed budget.
  if (out.size() >= 2) {
    auto& prev = out[out.size() - 2];
    const auto& tail = out.back();
    size_t p = std::max(prev.second, tail.first);
    bool only_closing = true;
    for (size_t i = p; i < tail.second; ++i) {
      if (!is_closing(static_cast<unsigned char>(content[i]))) {
        only_closing = false;
        break;
      }
    }
    if (only_closing) {
      prev.second = tail.second;
      out.pop_back();
    }
  }
  return out;
}

std::vector<CodeChunk> chunks(Lang lang, std::string_view path, std::string_view content,
                              size_t max_bytes) {
  try {
    // Empty or all-whitespace content yields no chunks.
    if (std::all_of(content.begin(), content.end(),
                    [](char c) { return is_space(static_cast<unsigned char>(c)); })) {
      return {};
    }
    // A zero max_bytes acts as 1.
    const size_t budget = std::max<size_t>(max_bytes, 1);
    const std::vector<size_t> lines = line_table(content);
    if (content.size() <= budget) {
      return {make_chunk(content, lines, 0, content.size(), std::string(path))};
    }
    const LangSpec* s = spec(lang, path);
    if (!s) return window_fallback(path, content, lines, budget);
    try {
      std::optional<Tree> tree = parse(*s, content);
      if (tree) {
        std::optional<std::vector<CodeChunk>> out =
            chunk_parsed(*s, tree->root(), path, content, lines, budget);
        // nullopt means the tree had no definitions; the line windows below then cover the
        // document.
        if (out) return std::move(*out);
      }
    } catch (...) {
      // The tree route failed; the line windows below still cover the document.
    }
    return window_fallback(path, content, lines, budget);
  } catch (...) {
    return {};
  }
}

}  // namespace korvane::symbols
