#include "symbols/definitions.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>

#include "symbols/ts_tree.h"
#include "symbols/unicode_space.h"

namespace korvane::symbols {
namespace {

bool any_ancestor_of_kind(const std::vector<TSNode>& path, std::string_view kind1,
                          std::string_view kind2 = {}) {
  for (TSNode a : path) {
    const char* t = ts_node_type(a);
    if (!t) continue;
    if (kind1 == t || (!kind2.empty() && kind2 == t)) return true;
  }
  return false;
}

// Module-level Python assignments count as constants when named like one: at least one capital
// letter and nothing but capitals, digits and underscores.
bool is_constant_name(std::string_view name) {
  bool upper = false;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (!((c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return upper;
}

bool ts_const_declarator(const LangSpec& spec, const std::vector<TSNode>& path,
                         std::string_view content) {
  if (path.empty()) return false;
  TSNode parent = path.back();
  if (!is_kind(parent, "lexical_declaration")) return false;
  TSNode k = child_by_field(parent, spec.fields.kind);
  return !ts_node_is_null(k) && text(k, content) == "const";
}

bool java_static_final(const std::vector<TSNode>& path, std::string_view content) {
  if (path.empty()) return false;
  TSNode parent = path.back();
  return is_kind(parent, "field_declaration") && is_static_final(parent, content);
}

// A name spelled like an attribute or export macro: capitals, digits and underscores, with at
// least two capitals.
bool is_macro_name(std::string_view name) {
  int capitals = 0;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      ++capitals;
    } else if (!((c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return capitals >= 2;
}

// The node that names the function of a declarator: through pointer, reference and function
// declarators, then to the last segment of a qualified name.
TSNode declarator_name(const LangSpec& spec, TSNode d) {
  for (int depth = 0; depth < 16 && !ts_node_is_null(d); ++depth) {
    if (is_kind(d, "pointer_declarator") || is_kind(d, "function_declarator") ||
        is_kind(d, "init_declarator")) {
      d = child_by_field(d, spec.fields.declarator);
    } else if (is_kind(d, "reference_declarator")) {
      d = ts_node_named_child(d, 0);
    } else if (is_kind(d, "qualified_identifier")) {
      d = child_by_field(d, spec.fields.name);
    } else if (is_kind(d, "identifier") || is_kind(d, "field_identifier") ||
               is_kind(d, "destructor_name")) {
      return d;
    } else {
      break;
    }
  }
  return TSNode{};
}

// The function whose definition the grammar split around an attribute macro: `def` is a
// function_definition named like a macro. With arguments (`void Remove() REQUIRES(mu_) {`) the
// function's head is the declaration just before, cut off by a missing semicolon; on one line
// (`void Lock() LOCK(mu_) {`) or without arguments (`int f() NO_ANALYSIS {`) it lies in an error
// node inside the definition. Null when neither holds.
TSNode macro_split_function_name(const LangSpec& spec, TSNode def) {
  TSNode prev = ts_node_prev_named_sibling(def);
  if (ts_node_is_null(child_by_field(def, spec.fields.type)) && !ts_node_is_null(prev) &&
      (is_kind(prev, "declaration") || is_kind(prev, "field_declaration"))) {
    uint32_t n = ts_node_child_count(prev);
    TSNode last = n ? ts_node_child(prev, n - 1) : TSNode{};
    TSNode decl = child_by_field(prev, spec.fields.declarator);
    if (!ts_node_is_null(last) && ts_node_is_missing(last) && !ts_node_is_null(decl)) {
      TSNode inner = decl;
      while (is_kind(inner, "pointer_declarator") || is_kind(inner, "reference_declarator")) {
        inner = is_kind(inner, "reference_declarator")
                    ? ts_node_named_child(inner, 0)
                    : child_by_field(inner, spec.fields.declarator);
      }
      if (is_kind(inner, "function_declarator")) return declarator_name(spec, decl);
    }
  }
  uint32_t n = ts_node_named_child_count(def);
  for (uint32_t i = 0; i < n; ++i) {
    TSNode c = ts_node_named_child(def, i);
    if (!is_kind(c, "ERROR") || ts_node_named_child_count(c) != 1) continue;
    TSNode inner = ts_node_named_child(c, 0);
    if (is_kind(inner, "function_declarator") ||
        (is_kind(inner, "init_declarator") &&
         is_kind(child_by_field(inner, spec.fields.value), "argument_list"))) {
      return declarator_name(spec, inner);
    }
  }
  return TSNode{};
}

// The named enclosing scopes at or above each node, shared between the definitions of one
// text as a linked chain: every definition inside a scope would otherwise walk and name the
// same ancestors again, which is quadratic in the nesting depth.
class ScopeMemo {
 public:
  struct Scope {
    std::string name;
    bool is_impl;
    const Scope* up;
  };

  // The innermost named scope strictly above the node whose ancestors are `path`.
  const Scope* above(const LangSpec& spec, const std::vector<TSNode>& path,
                     std::string_view content) {
    if (path.empty()) return nullptr;
    size_t i = path.size();
    const Scope* chain = nullptr;
    while (i > 0) {
      auto it = memo_.find(path[i - 1].id);
      if (it != memo_.end()) {
        chain = it->second;
        break;
      }
      --i;
    }
    for (; i < path.size(); ++i) {
      TSNode a = path[i];
      if (has_kind(spec.is_container_kind, a)) {
        if (std::optional<std::string> n = node_name(spec, a, content)) {
          scopes_.push_back(Scope{std::move(*n), is_kind(a, "impl_item"), chain});
          chain = &scopes_.back();
        }
      }
      memo_.emplace(a.id, chain);
    }
    return chain;
  }

 private:
  std::unordered_map<const void*, const Scope*> memo_;
  std::deque<Scope> scopes_;
};

std::string container_of(const ScopeMemo::Scope* scope, Lang lang, SymbolKind kind,
                         const std::string& name) {
  std::vector<const std::string*> names;  // innermost first
  bool in_impl = false;
  for (; scope; scope = scope->up) {
    names.push_back(&scope->name);
    in_impl = in_impl || scope->is_impl;
  }
  std::string container;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (it != names.rbegin()) container += "::";
    container += **it;
  }
  // A Rust method inside an impl is addressed by its full path, the method's name included.
  if (lang == Lang::kRust && kind == SymbolKind::kMethod && in_impl) {
    container = container.empty() ? name : container + "::" + name;
  }
  return container;
}

}  // namespace

struct DefinitionCollector::State {
  const LangSpec& spec;
  Lang lang;
  std::string_view content;
  AncestorWalker walker;
  ScopeMemo scopes;
  std::vector<DefRec> out;
};

DefinitionCollector::DefinitionCollector(const LangSpec& spec, Lang lang, TSNode root,
                                         std::string_view content)
    : s_(std::make_unique<State>(State{spec, lang, content, AncestorWalker(root), {}, {}})) {}

DefinitionCollector::~DefinitionCollector() = default;

void DefinitionCollector::add(const TSQueryMatch& match) {
  const LangSpec& spec = s_->spec;
  const Lang lang = s_->lang;
  const std::string_view content = s_->content;
  AncestorWalker& walker = s_->walker;
  ScopeMemo& scopes = s_->scopes;
  std::vector<DefRec>& out = s_->out;
  DefMatch dm = read_def_match(spec, match);
  if (!dm.complete()) return;
  TSNode name_node = dm.name, def_node = dm.def;
  SymbolKind kind = dm.def_capture->kind;
  std::string name = text(name_node, content);
  if (name.empty()) return;

  const std::vector<TSNode>& path = walker.of(def_node);
  bool container_set = false;
  std::string container;
  switch (lang) {
    case Lang::kRust:
      if (kind == SymbolKind::kFn && any_ancestor_of_kind(path, "trait_item", "impl_item")) {
        kind = SymbolKind::kMethod;
      }
      break;
    case Lang::kPython:
      if (kind == SymbolKind::kFn && any_ancestor_of_kind(path, "class_definition")) {
        kind = SymbolKind::kMethod;
      }
      if (kind == SymbolKind::kConst && !is_constant_name(name)) return;
      break;
    case Lang::kTsJs:
      if (kind == SymbolKind::kConst && !ts_const_declarator(spec, path, content)) return;
      break;
    case Lang::kJava:
      if (kind == SymbolKind::kConst && !java_static_final(path, content)) return;
      break;
    case Lang::kGo:
      if (kind == SymbolKind::kMethod) {
        TSNode receiver = child_by_field(def_node, spec.fields.receiver);
        if (!ts_node_is_null(receiver)) {
          container = first_type_ident(receiver, content).value_or(std::string());
        }
        container_set = true;
      }
      break;
    case Lang::kCpp:
      // A function split around an attribute macro takes its own name; a bare identifier
      // declarator that is not such a split is no function.
      if (kind == SymbolKind::kFn) {
        const bool bare = is_kind(child_by_field(def_node, spec.fields.declarator), "identifier");
        if (bare || is_macro_name(name)) {
          TSNode real = macro_split_function_name(spec, def_node);
          if (!ts_node_is_null(real)) {
            name_node = real;
            name = text(real, content);
            if (name.empty()) return;
          } else if (bare) {
            return;
          }
        }
      }
      break;
    default:
      break;
  }
  if (!container_set)
    container = container_of(scopes.above(spec, path, content), lang, kind, name);

  TSPoint start = ts_node_start_point(name_node);
  uint32_t end_line = ts_node_end_point(def_node).row + 1;
  out.push_back(
      {SymbolRec{std::move(name), kind, start.row + 1, start.column, std::move(container)},
       end_line});
}

std::vector<DefRec> DefinitionCollector::take() { return std::move(s_->out); }

std::vector<DefRec> collect_symbols(const LangSpec& spec, Lang lang, TSNode root,
                                    std::string_view content) {
  if (!spec.has_name_capture) return {};
  CursorLease lease;
  TSQueryCursor* cursor = lease.get();
  ts_query_cursor_exec(cursor, spec.query, root);
  DefinitionCollector defs(spec, lang, root, content);
  TSQueryMatch m;
  while (ts_query_cursor_next_match(cursor, &m)) defs.add(m);
  return defs.take();
}

std::vector<DefRec> dedup_symbols(std::vector<DefRec> list) {
  std::set<std::pair<std::string_view, uint32_t>> typed;
  for (const DefRec& d : list) {
    if (d.first.kind != SymbolKind::kType) typed.insert({d.first.name, d.first.line});
  }
  // The sets view names inside `list`: decide first, move afterwards.
  std::set<std::tuple<std::string_view, SymbolKind, uint32_t>> seen;
  std::vector<bool> keep(list.size(), false);
  for (size_t i = 0; i < list.size(); ++i) {
    const SymbolRec& s = list[i].first;
    if (s.kind == SymbolKind::kType && typed.count({s.name, s.line})) continue;
    keep[i] = seen.insert({s.name, s.kind, s.line}).second;
  }
  std::vector<DefRec> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (keep[i]) out.push_back(std::move(list[i]));
  }
  return out;
}

std::optional<std::string> resolve_type_name(const LangSpec& spec, TSNode node,
                                             std::string_view content) {
  while (!ts_node_is_null(node)) {
    if (is_kind(node, "identifier") || is_kind(node, "type_identifier")) {
      return text(node, content);
    }
    // The referenced type of `&mut S` names it, as the impl's definition does.
    if (is_kind(node, "generic_type") || is_kind(node, "reference_type")) {
      node = child_by_field(node, spec.fields.type);
      continue;
    }
    if (is_kind(node, "scoped_type_identifier")) {
      TSNode n = child_by_field(node, spec.fields.name);
      if (ts_node_is_null(n)) return std::nullopt;
      return text(n, content);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> node_name(const LangSpec& spec, TSNode node, std::string_view content) {
  if (is_kind(node, "impl_item")) {
    TSNode t = child_by_field(node, spec.fields.type);
    if (ts_node_is_null(t)) return std::nullopt;
    return resolve_type_name(spec, t, content);
  }
  TSNode n = child_by_field(node, spec.fields.name);
  if (!ts_node_is_null(n)) {
    std::string s = text(n, content);
    if (!s.empty()) return s;
  }
  if (!is_kind(node, "function_definition")) return std::nullopt;
  // C and C++: the innermost declarator names the function.
  TSNode d = node;
  for (TSNode next = child_by_field(d, spec.fields.declarator); !ts_node_is_null(next);
       next = child_by_field(d, spec.fields.declarator)) {
    d = next;
  }
  // ui::Widget::draw nests one qualified identifier in another; the name is the last segment,
  // as the definitions query records it.
  while (is_kind(d, "qualified_identifier")) {
    TSNode q = child_by_field(d, spec.fields.name);
    if (ts_node_is_null(q)) break;
    d = q;
  }
  if (is_kind(d, "template_function") || is_kind(d, "template_method")) {
    TSNode q = child_by_field(d, spec.fields.name);
    if (!ts_node_is_null(q)) d = q;
  }
  std::string s = text(d, content);
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> first_type_ident(TSNode node, std::string_view content) {
  if (ts_node_is_null(node)) return std::nullopt;
  TSTreeCursor c = ts_tree_cursor_new(node);
  std::optional<std::string> found;
  // Pre-order walk of the subtree, without recursion.
  while (true) {
    TSNode cur = ts_tree_cursor_current_node(&c);
    if (is_kind(cur, "type_identifier")) {
      found = text(cur, content);
      break;
    }
    if (ts_tree_cursor_goto_first_child(&c)) continue;
    bool advanced = false;
    while (true) {
      if (ts_tree_cursor_current_depth(&c) == 0) break;
      if (ts_tree_cursor_goto_next_sibling(&c)) {
        advanced = true;
        break;
      }
      if (!ts_tree_cursor_goto_parent(&c)) break;
    }
    if (!advanced) break;
  }
  ts_tree_cursor_delete(&c);
  return found;
}

bool is_static_final(TSNode node, std::string_view content) {
  uint32_t n = ts_node_child_count(node);
  TSTreeCursor c = ts_tree_cursor_new(node);
  bool result = false;
  if (n > 0 && ts_tree_cursor_goto_first_child(&c)) {
    do {
      TSNode child = ts_tree_cursor_current_node(&c);
      if (is_kind(child, "modifiers")) {
        std::string t = text(child, content);
        bool is_static = false, is_final = false;
        for (std::string_view w : split_unicode_space(t)) {
          if (w == "static") is_static = true;
          if (w == "final") is_final = true;
        }
        result = is_static && is_final;
        break;
      }
    } while (ts_tree_cursor_goto_next_sibling(&c));
  }
  ts_tree_cursor_delete(&c);
  return result;
}

}  // namespace korvane::symbols
