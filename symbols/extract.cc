#include "symbols/extract.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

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

// The caller of a call: the name of the nearest enclosing named function, or empty. Answers
// are remembered per ancestor, so calls nested in one deep stack of anonymous functions do not
// each walk it to the top.
class CallerMemo {
 public:
  const std::string& caller(const LangSpec& spec, const std::vector<TSNode>& path,
                            std::string_view content) {
    size_t i = path.size();
    const std::string* found = &empty_;
    while (i > 0) {
      auto it = memo_.find(path[i - 1].id);
      if (it != memo_.end()) {
        found = it->second;
        break;
      }
      --i;
    }
    for (; i < path.size(); ++i) {
      TSNode a = path[i];
      if (has_kind(spec.is_fn_kind, a)) {
        if (std::optional<std::string> n = node_name(spec, a, content)) {
          names_.push_back(std::move(*n));
          found = &names_.back();
        }
      }
      memo_.emplace(a.id, found);
    }
    return *found;
  }

 private:
  const std::string empty_;
  std::unordered_map<const void*, const std::string*> memo_;
  std::deque<std::string> names_;
};

std::vector<CallRec> collect_calls(const LangSpec& spec, TSNode root, std::string_view content) {
  std::vector<CallRec> calls;
  const CallsQuery& query = spec.calls();
  if (!query.query || query.call_capture < 0 || query.callee_capture < 0) return calls;
  CursorLease lease;
  TSQueryCursor* cursor = lease.get();
  ts_query_cursor_exec(cursor, query.query, root);
  AncestorWalker walker(root);
  CallerMemo callers;
  TSQueryMatch m;
  while (ts_query_cursor_next_match(cursor, &m)) {
    TSNode call{}, callee{};
    bool has_call = false, has_callee = false;
    for (uint16_t i = 0; i < m.capture_count; ++i) {
      const TSQueryCapture& cap = m.captures[i];
      if (cap.index == query.call_capture) {
        call = cap.node;
        has_call = true;
      } else if (cap.index == query.callee_capture) {
        callee = cap.node;
        has_callee = true;
      }
    }
    if (!has_call || !has_callee) continue;
    std::string name = text(descend_callee(spec, callee), content);
    std::string_view trimmed = trim_unicode_space(name);
    if (trimmed.empty()) continue;
    // A callee that spans lines is no name but a called function literal (an immediately
    // invoked function, `go func() {...}()`): its text can be a whole module, once per
    // enclosing call.
    if (trimmed.find('\n') != std::string_view::npos) continue;
    calls.push_back(CallRec{std::string(trimmed), callers.caller(spec, walker.of(call), content),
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
