#include "symbols/extract.h"

#include <algorithm>

#include "symbols/definitions.h"
#include "symbols/lang_spec.h"
#include "symbols/ts_tree.h"
#include "symbols/unicode_space.h"

namespace korvane::symbols {
namespace {

// Follows the naming fields down to the node that names the called thing: a.b.c() gives c,
// pkg.Func() Func, ns::f() f, foo::<T>() foo, std::println!() println.
TSNode descend_callee(const LangSpec& spec, TSNode node) {
  while (true) {
    bool moved = false;
    for (uint16_t field : spec.fields.descent) {
      TSNode next = child_by_field(node, field);
      if (!ts_node_is_null(next)) {
        node = next;
        moved = true;
        break;
      }
    }
    if (!moved) return node;
  }
}

// The name of the nearest enclosing named function, or empty.
std::string caller_of(const LangSpec& spec, const std::vector<TSNode>& path,
                      std::string_view content) {
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (!has_kind(spec.is_fn_kind, *it)) continue;
    if (std::optional<std::string> n = node_name(spec, *it, content)) return std::move(*n);
  }
  return {};
}

std::vector<CallRec> collect_calls(const LangSpec& spec, TSNode root, std::string_view content) {
  std::vector<CallRec> calls;
  if (spec.call_capture < 0 || spec.callee_capture < 0) return calls;
  CursorLease lease;
  TSQueryCursor* cursor = lease.get();
  ts_query_cursor_exec(cursor, spec.calls, root);
  std::vector<TSNode> path;
  TSQueryMatch m;
  while (ts_query_cursor_next_match(cursor, &m)) {
    TSNode call{}, callee{};
    bool has_call = false, has_callee = false;
    for (uint16_t i = 0; i < m.capture_count; ++i) {
      const TSQueryCapture& cap = m.captures[i];
      if (cap.index == spec.call_capture) {
        call = cap.node;
        has_call = true;
      } else if (cap.index == spec.callee_capture) {
        callee = cap.node;
        has_callee = true;
      }
    }
    if (!has_call || !has_callee) continue;
    std::string name = text(descend_callee(spec, callee), content);
    std::string_view trimmed = trim_unicode_space(name);
    if (trimmed.empty()) continue;
    ancestors(root, call, &path);
    calls.push_back(CallRec{std::string(trimmed), caller_of(spec, path, content),
                            ts_node_start_point(call).row + 1});
  }
  std::stable_sort(calls.begin(), calls.end(),
                   [](const CallRec& a, const CallRec& b) { return a.line < b.line; });
  return calls;
}

SymbolsAndCalls extract_parsed(const LangSpec& spec, Lang lang, std::string_view content) {
  SymbolsAndCalls out;
  std::optional<Tree> tree = parse(spec, content);
  if (!tree) return out;
  TSNode root = tree->root();
  std::vector<DefRec> defs = dedup_symbols(collect_symbols(spec, lang, root, content));
  out.symbols.reserve(defs.size());
  for (DefRec& d : defs) out.symbols.push_back(std::move(d.first));
  std::stable_sort(out.symbols.begin(), out.symbols.end(),
                   [](const SymbolRec& a, const SymbolRec& b) { return a.line < b.line; });
  out.calls = collect_calls(spec, root, content);
  return out;
}

}  // namespace

SymbolsAndCalls extract(Lang lang, std::string_view content) {
  try {
    const LangSpec* s = spec(lang);
    if (!s) return {};
    return extract_parsed(*s, lang, content);
  } catch (...) {
    // Extraction never fails: whatever went wrong, this document has no symbols or calls.
    return {};
  }
}

}  // namespace korvane::symbols
