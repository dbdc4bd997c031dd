#include "symbols/extract.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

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

// Whether a name in a Rust token tree (a capture that is call and callee at once) is called:
// only with the parenthesised tree right after it (the query also lets punctuation stand between
// them), and not as the name of a function or tuple struct that a macro defines
// (`fn uname(buf: *mut utsname)`).
bool token_tree_call(TSNode callee, std::string_view content) {
  TSNode next = ts_node_next_sibling(callee);
  if (ts_node_is_null(next) || !is_kind(next, "token_tree")) return false;
  TSNode prev = ts_node_prev_sibling(callee);
  if (ts_node_is_null(prev)) return true;
  std::string_view before = node_bytes(prev, content);
  return before != "fn" && before != "struct";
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

std::vector<CallRec> collect_calls(const LangSpec& spec, TSNode root, std::string_view content,
                                   ParseBudget& budget, bool in_macro = false);

// The ranges of `copy` the parse of macro bodies reads: each of `spans` (sorted by start), from
// the byte before it (the ';' put there) through the line end after it, and the copy's last
// byte, so that the end of input lies where it would for the whole copy. Overlapping or touching
// ranges are joined. Everything else in the copy is blanks and line ends.
std::vector<TSRange> body_ranges(std::string_view copy,
                                 const std::vector<std::pair<size_t, size_t>>& spans) {
  std::vector<std::pair<size_t, size_t>> bytes;
  for (auto [start, end] : spans) {
    size_t from = start > 0 ? start - 1 : 0;
    size_t nl = copy.find('\n', end);
    size_t to = nl == std::string_view::npos ? copy.size() : nl + 1;
    if (!bytes.empty() && from <= bytes.back().second)
      bytes.back().second = std::max(bytes.back().second, to);
    else
      bytes.emplace_back(from, to);
  }
  if (bytes.empty() || bytes.back().second < copy.size()) {
    if (!bytes.empty() && bytes.back().second == copy.size() - 1)
      bytes.back().second = copy.size();
    else
      bytes.emplace_back(copy.size() - 1, copy.size());
  }
  // Points: one pass over the line ends up to each range's bounds, in order.
  std::vector<TSRange> out;
  out.reserve(bytes.size());
  size_t at = 0, line_start = 0;
  uint32_t row = 0;
  auto point_at = [&](size_t pos) {
    for (size_t nl = copy.find('\n', at); nl != std::string_view::npos && nl < pos;
         nl = copy.find('\n', nl + 1)) {
      ++row;
      line_start = nl + 1;
    }
    at = pos;
    return TSPoint{row, uint32_t(pos - line_start)};
  };
  for (auto [from, to] : bytes) {
    TSRange r;
    r.start_byte = uint32_t(from);
    r.start_point = point_at(from);
    r.end_byte = uint32_t(to);
    r.end_point = point_at(to);
    out.push_back(r);
  }
  return out;
}

// The calls in the replacement texts of a file's macros, which the grammar leaves unparsed. One
// parse of a copy of the file that keeps only those texts, each after a ';' and with its line
// continuations made spaces, every other byte but the line ends a space: the calls keep their
// lines. They belong to no function. The parse reads only the lines of the texts: the blanks
// between them would take longer to lex than the texts themselves.
void add_macro_body_calls(const LangSpec& spec, const std::vector<TSNode>& bodies,
                          std::string_view content, ParseBudget& budget,
                          std::vector<CallRec>& calls) {
  std::string copy;
  std::vector<std::pair<size_t, size_t>> spans;
  for (TSNode body : bodies) {
    size_t start = std::min<size_t>(ts_node_start_byte(body), content.size());
    size_t end = std::min<size_t>(ts_node_end_byte(body), content.size());
    std::string_view text = content.substr(start, end - start);
    if (text.find('(') == std::string_view::npos) continue;
    if (copy.empty()) {
      copy.assign(content.size(), ' ');
      for (size_t i = content.find('\n'); i != std::string_view::npos;
           i = content.find('\n', i + 1)) {
        copy[i] = '\n';
      }
    }
    copy.replace(start, text.size(), text);
    if (start > 0 && copy[start - 1] != '\n') copy[start - 1] = ';';
    for (size_t i = start; i < end; ++i) {
      if (copy[i] != '\\') continue;
      size_t j = i + 1;
      if (j < end && copy[j] == '\r') ++j;
      if (j < end && copy[j] == '\n') copy[i] = ' ';
    }
    spans.emplace_back(start, end);
  }
  if (copy.empty()) return;
  std::sort(spans.begin(), spans.end());
  std::optional<Tree> tree = parse_ranges(spec, copy, body_ranges(copy, spans), &budget);
  if (!tree) tree = parse(spec, copy, &budget);
  if (!tree) return;
  for (CallRec& c : collect_calls(spec, tree->root(), copy, budget, true)) {
    c.caller.clear();
    calls.push_back(std::move(c));
  }
}

// The calls of one tree, one match of a walk of the language's query at a time (matches that
// are no call are skipped), then the calls of its macros' replacement texts.
class CallCollector {
 public:
  CallCollector(const LangSpec& spec, TSNode root, std::string_view content, bool in_macro)
      : spec_(spec), query_(spec.calls()), content_(content), in_macro_(in_macro), walker_(root) {}

  // Whether the language has calls to collect.
  bool active() const {
    return query_.query && query_.call_capture >= 0 && query_.callee_capture >= 0;
  }

  void add(const TSQueryMatch& m) {
    TSNode call{}, callee{};
    bool has_call = false, has_callee = false;
    for (uint16_t i = 0; i < m.capture_count; ++i) {
      const TSQueryCapture& cap = m.captures[i];
      if (cap.index == query_.call_capture) {
        call = cap.node;
        has_call = true;
      } else if (cap.index == query_.callee_capture) {
        callee = cap.node;
        has_callee = true;
      } else if (cap.index == query_.macro_body_capture && !in_macro_) {
        macro_bodies_.push_back(cap.node);
      }
    }
    if (!has_call || !has_callee) return;
    if (ts_node_eq(call, callee) && !token_tree_call(callee, content_)) return;
    const TSNode named = descend_callee(spec_, callee);
    std::string name = text(named, content_);
    std::string_view trimmed = trim_unicode_space(name);
    if (trimmed.empty()) return;
    // A callee that spans lines is no name but a called function literal (an immediately
    // invoked function, `go func() {...}()`): its text can be a whole module, once per
    // enclosing call.
    if (trimmed.find('\n') != std::string_view::npos) return;
    // The line of the called name, not of the call's start: a call at the end of a chain that
    // spans lines (`builder\n    .append(x)\n    .isEquals()`) is on the line that names it.
    calls_.push_back(CallRec{std::string(trimmed),
                             callers_.caller(spec_, walker_.of(call), content_),
                             ts_node_start_point(named).row + 1});
  }

  // The calls, their macros' included, in line order.
  std::vector<CallRec> finish(ParseBudget& budget) {
    if (!macro_bodies_.empty())
      add_macro_body_calls(spec_, macro_bodies_, content_, budget, calls_);
    std::stable_sort(calls_.begin(), calls_.end(),
                     [](const CallRec& a, const CallRec& b) { return a.line < b.line; });
    return std::move(calls_);
  }

 private:
  const LangSpec& spec_;
  const CallsQuery& query_;
  std::string_view content_;
  bool in_macro_;
  AncestorWalker walker_;
  CallerMemo callers_;
  std::vector<TSNode> macro_bodies_;
  std::vector<CallRec> calls_;
};

std::vector<CallRec> collect_calls(const LangSpec& spec, TSNode root, std::string_view content,
                                   ParseBudget& budget, bool in_macro) {
  CallCollector calls(spec, root, content, in_macro);
  if (!calls.active()) return {};
  CursorLease lease;
  TSQueryCursor* cursor = lease.get();
  ts_query_cursor_exec(cursor, spec.calls().query, root);
  TSQueryMatch m;
  while (ts_query_cursor_next_match(cursor, &m)) calls.add(m);
  return calls.finish(budget);
}

// Definitions and calls from one walk of the language's query: a walk costs about the same for
// either alone.
std::pair<std::vector<DefRec>, std::vector<CallRec>> collect_both(const LangSpec& spec, Lang lang,
                                                                  TSNode root,
                                                                  std::string_view content,
                                                                  ParseBudget& budget) {
  DefinitionCollector defs(spec, lang, root, content);
  CallCollector calls(spec, root, content, false);
  // The calls live in the language's one query, or in none.
  const bool with_defs = spec.has_name_capture, with_calls = calls.active();
  if (with_defs || with_calls) {
    CursorLease lease;
    TSQueryCursor* cursor = lease.get();
    ts_query_cursor_exec(cursor, spec.query, root);
    TSQueryMatch m;
    while (ts_query_cursor_next_match(cursor, &m)) {
      if (with_defs) defs.add(m);
      if (with_calls) calls.add(m);
    }
  }
  return {defs.take(), with_calls ? calls.finish(budget) : std::vector<CallRec>{}};
}

// Contents of at least this size have their calls collected on a thread of their own while
// their definitions are collected: a file that large takes long enough for the thread to cost
// nothing, and its two query runs would otherwise be the last work of a run, one core busy.
constexpr size_t kCallsThreadBytes = 256u << 10;

// Joins the thread, if it runs, when leaving the scope (also by an exception).
struct JoinOnExit {
  std::thread& thread;
  ~JoinOnExit() {
    if (thread.joinable()) thread.join();
  }
};

SymbolsAndCalls extract_parsed(const LangSpec& spec, Lang lang, const Tree& tree,
                               std::string_view content, ParseBudget& budget) {
  SymbolsAndCalls out;
  TSNode root = tree.root();
  std::optional<Tree> calls_tree;
  std::vector<CallRec> calls;
  bool calls_failed = false;
  std::thread calls_thread;
  JoinOnExit join{calls_thread};
  if (content.size() >= kCallsThreadBytes) {
    calls_tree = tree.copy();
    try {
      calls_thread = std::thread([&] {
        try {
          calls = collect_calls(spec, calls_tree->root(), content, budget);
        } catch (...) {
          calls_failed = true;
        }
      });
    } catch (const std::system_error&) {
      // No thread: the calls are collected with the definitions, in one walk.
    }
  }
  std::vector<DefRec> defs;
  if (calls_thread.joinable()) {
    defs = dedup_symbols(collect_symbols(spec, lang, root, content));
  } else {
    auto [found, calls_found] = collect_both(spec, lang, root, content, budget);
    defs = dedup_symbols(std::move(found));
    calls = std::move(calls_found);
  }
  out.symbols.reserve(defs.size());
  for (DefRec& d : defs) out.symbols.push_back(std::move(d.first));
  std::stable_sort(out.symbols.begin(), out.symbols.end(),
                   [](const SymbolRec& a, const SymbolRec& b) { return a.line < b.line; });
  if (calls_thread.joinable()) {
    calls_thread.join();
    // A failure on the thread fails the whole document, as it would have here.
    if (calls_failed) return {};
  }
  out.calls = std::move(calls);
  // The parse of the macro bodies ran out of the document's time: its calls are incomplete.
  if (budget.cut_off()) return SymbolsAndCalls{{}, {}, true};
  return out;
}

}  // namespace

SymbolsAndCalls extract(Lang lang, std::string_view content) { return extract(lang, "", content); }

SymbolsAndCalls extract(Lang lang, std::string_view path, std::string_view content) {
  try {
    // The parse needs the grammar only, so it does not wait for the queries to compile (on
    // another thread, maybe): the first large file of a language starts at once.
    const TSLanguage* language = grammar(lang, path);
    if (!language) return {};
    ParseBudget budget(content.size());
    std::optional<Tree> tree = parse(language, content, &budget);
    if (budget.cut_off()) return SymbolsAndCalls{{}, {}, true};
    const LangSpec* s = spec(lang, path);
    if (!s || !tree) return {};
    return extract_parsed(*s, lang, *tree, content, budget);
  } catch (...) {
    // Extraction never fails: whatever went wrong, this document has no symbols or calls.
    return {};
  }
}

}  // namespace korvane::symbols
