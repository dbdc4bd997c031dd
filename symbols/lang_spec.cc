#include "symbols/lang_spec.h"

#include <tree_sitter/api.h>

#include <cstring>
#include <utility>

extern "C" {
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_cpp(void);
}

namespace korvane::symbols {
namespace {

// Each query text is a newline, then its patterns, each followed by a newline.
//
// Rust impls of a scoped or reference type (`impl Trait for io::Error`, `impl Sink for &mut S`)
// are named after the type's last segment, as the impls of a plain or generic type are. The
// functions an `extern "C"` block declares are defined elsewhere (in C), but this is where the
// Rust code that calls them names them.
constexpr std::string_view kRustDefs = R"(
(function_item name: (identifier) @name) @def.fn
(struct_item name: (type_identifier) @name) @def.struct
(union_item name: (type_identifier) @name) @def.struct
(enum_item name: (type_identifier) @name) @def.enum
(trait_item name: (type_identifier) @name) @def.trait
(impl_item type: (type_identifier) @name) @def.impl
(impl_item type: (generic_type type: (type_identifier) @name)) @def.impl
(impl_item type: [
  (scoped_type_identifier name: (type_identifier) @name)
  (generic_type type: (scoped_type_identifier name: (type_identifier) @name))
  (reference_type type: [
    (type_identifier) @name
    (generic_type type: (type_identifier) @name)
    (scoped_type_identifier name: (type_identifier) @name)
    (generic_type type: (scoped_type_identifier name: (type_identifier) @name))])
]) @def.impl
(mod_item name: (identifier) @name) @def.mod
(const_item name: (identifier) @name) @def.const
(static_item name: (identifier) @name) @def.const
(type_item name: (type_identifier) @name) @def.type
(foreign_mod_item body: (declaration_list (function_signature_item name: (identifier) @name) @def.fn))
)";

constexpr std::string_view kPythonDefs = R"(
(function_definition name: (identifier) @name) @def.fn
(class_definition name: (identifier) @name) @def.class
(module (expression_statement (assignment left: (identifier) @name) @def.const))
)";

constexpr std::string_view kGoDefs = R"(
(function_declaration name: (identifier) @name) @def.fn
(method_declaration name: (field_identifier) @name) @def.method
(type_declaration (type_spec name: (type_identifier) @name type: (struct_type)) @def.struct)
(type_declaration (type_spec name: (type_identifier) @name type: (interface_type)) @def.interface)
(type_declaration (type_spec name: (type_identifier) @name) @def.type)
(type_declaration (type_alias name: (type_identifier) @name) @def.type)
(const_declaration (const_spec name: (identifier) @name @def.const))
)";

// Type aliases (`type X = ...`, also exported) are types, as in Rust and Go.
constexpr std::string_view kTsDefs = R"(
(function_declaration name: (identifier) @name) @def.fn
(generator_function_declaration name: (identifier) @name) @def.fn
(method_definition name: (property_identifier) @name) @def.method
(class_declaration name: (type_identifier) @name) @def.class
(abstract_class_declaration name: (type_identifier) @name) @def.class
(interface_declaration name: (type_identifier) @name) @def.interface
(enum_declaration name: (identifier) @name) @def.enum
(type_alias_declaration name: (type_identifier) @name) @def.type
(program (lexical_declaration (variable_declarator name: (identifier) @name) @def.const))
(program (export_statement declaration: (lexical_declaration (variable_declarator name: (identifier) @name) @def.const)))
)";

constexpr std::string_view kJavaDefs = R"(
(method_declaration name: (identifier) @name) @def.method
(constructor_declaration name: (identifier) @name) @def.method
(class_declaration name: (identifier) @name) @def.class
(interface_declaration name: (identifier) @name) @def.interface
(enum_declaration name: (identifier) @name) @def.enum
(field_declaration declarator: (variable_declarator name: (identifier) @name) @def.const)
)";

// A function definition is named by the innermost declarator of its declarator chain, one of the
// shapes below. They are alternatives of one pattern: compiling the query analyses each pattern
// over the C++ grammar's tables, and fifteen patterns of their own took most of the time a C++
// index spends before its first symbols. No definition has two shapes, so each still gives one
// match, found where it was.
//
// Beyond one qualification (Widget::draw), out-of-line definitions qualified by namespaces as
// well (ui::Widget::draw, a::b::C::f) are definitions too; their name is the last segment.
//
// After the basic forms:
// - functions and methods returning pointers and references, also pointers to pointers
//   (`Iterator* NewIterator(const Options& o) {`, `const Foo& get() const {` in a class body);
// - destructors, in a class body and out of line (`~Widget() {`, `Widget::~Widget() {`);
// - functions followed by an attribute macro without arguments
//   (`int Helper(int a) NO_THREAD_SAFETY_ANALYSIS {`): the grammar takes the macro for the
//   declarator and the real one for an error; the C++ rule of collect_symbols names the function
//   (with arguments, `void Remove() REQUIRES(mu_) {`, the grammar sees a declaration and a
//   function named after the macro, which the same rule renames);
// - classes and structs whose head holds an export macro (`class API_EXPORT Widget {`), which
//   the grammar reads as a function whose return type is a class named after the macro.
constexpr std::string_view kCppDefs = R"(
(function_definition declarator: [
  (function_declarator declarator: [(identifier) (field_identifier) (destructor_name)] @name)
  (function_declarator declarator: (qualified_identifier name: [(identifier) (destructor_name)] @name))
  (function_declarator declarator: (qualified_identifier name: (qualified_identifier name: (identifier) @name)))
  (function_declarator declarator: (qualified_identifier name: (qualified_identifier name: (qualified_identifier name: (identifier) @name))))
  (pointer_declarator declarator: (function_declarator declarator: [(identifier) (field_identifier)] @name))
  (pointer_declarator declarator: (function_declarator declarator: (qualified_identifier name: (identifier) @name)))
  (pointer_declarator declarator: (function_declarator declarator: (qualified_identifier name: (qualified_identifier name: (identifier) @name))))
  (reference_declarator (function_declarator declarator: [(identifier) (field_identifier)] @name))
  (reference_declarator (function_declarator declarator: (qualified_identifier name: (identifier) @name)))
  (pointer_declarator declarator: (pointer_declarator declarator: (function_declarator declarator: [(identifier) (field_identifier)] @name)))
  (pointer_declarator declarator: (pointer_declarator declarator: (function_declarator declarator: (qualified_identifier name: (identifier) @name))))
  (pointer_declarator declarator: (reference_declarator (function_declarator declarator: [(identifier) (field_identifier)] @name)))
  (reference_declarator (pointer_declarator declarator: (function_declarator declarator: [(identifier) (field_identifier)] @name)))
]) @def.fn
(struct_specifier name: (type_identifier) @name body: (field_declaration_list)) @def.struct
(class_specifier name: (type_identifier) @name body: (field_declaration_list)) @def.class
(enum_specifier name: (type_identifier) @name body: (enumerator_list)) @def.enum
(namespace_definition name: (namespace_identifier) @name) @def.mod
(function_definition (ERROR (function_declarator)) declarator: (identifier) @name) @def.fn
(function_definition type: (class_specifier name: (type_identifier)) declarator: (identifier) @name body: (compound_statement)) @def.class
(function_definition type: (struct_specifier name: (type_identifier)) declarator: (identifier) @name body: (compound_statement)) @def.struct
)";

// Macro arguments and bodies are token trees, not expressions: there a name directly followed by
// a parenthesised token tree (`assert_eq!(digest.to_hex(), s)`) is a call too.
constexpr std::string_view kRustCalls = R"(
(call_expression function: (_) @callee) @call
(macro_invocation macro: (_) @callee) @call
(token_tree (identifier) @callee @call . (token_tree "("))
)";

constexpr std::string_view kPythonCalls = R"(
(call function: (_) @callee) @call
)";

constexpr std::string_view kGoCalls = R"(
(call_expression function: (_) @callee) @call
)";

// The grammar leaves a macro's replacement text unparsed: its calls come from a parse of their
// own (`return ThisRefAdjuster<T>::Adjust(*this)` in a macro that defines mock methods).
constexpr std::string_view kCppCalls = R"(
(call_expression function: (_) @callee) @call
(preproc_def value: (preproc_arg) @macro.body)
(preproc_function_def value: (preproc_arg) @macro.body)
)";

constexpr std::string_view kTsCalls = R"(
(call_expression function: (_) @callee) @call
(new_expression constructor: (_) @callee) @call
)";

constexpr std::string_view kJavaCalls = R"(
(method_invocation name: (identifier) @callee) @call
(object_creation_expression type: (_) @callee) @call
)";

struct KindName {
  std::string_view rest;
  SymbolKind kind;
};
constexpr KindName kKinds[] = {
    {"fn", SymbolKind::kFn},         {"struct", SymbolKind::kStruct},
    {"class", SymbolKind::kClass},   {"enum", SymbolKind::kEnum},
    {"trait", SymbolKind::kTrait},   {"impl", SymbolKind::kImpl},
    {"mod", SymbolKind::kMod},       {"const", SymbolKind::kConst},
    {"method", SymbolKind::kMethod}, {"interface", SymbolKind::kInterface},
};

DefCapture classify_capture(std::string_view name) {
  DefCapture c;
  if (name.size() >= 4 && name.substr(0, 4) == "def.") {
    c.is_def = true;
    std::string_view rest = name.substr(4);
    c.kind = SymbolKind::kType;
    c.label = "type";
    for (const KindName& k : kKinds) {
      if (k.rest == rest) {
        c.kind = k.kind;
        c.label = k.rest;
      }
    }
  }
  return c;
}

std::string_view capture_name(const TSQuery* q, uint32_t id) {
  uint32_t len = 0;
  const char* s = ts_query_capture_name_for_id(q, id, &len);
  return s ? std::string_view(s, len) : std::string_view();
}

// Marks every symbol id whose name is one of `kinds`. Matching by name over all ids is the same
// test as comparing ts_node_type(node), which is the name of ts_node_symbol(node).
std::vector<uint8_t> kind_table(const TSLanguage* language, const std::vector<std::string>& kinds) {
  uint32_t count = ts_language_symbol_count(language);
  std::vector<uint8_t> table(count, 0);
  for (uint32_t id = 0; id < count; ++id) {
    const char* name = ts_language_symbol_name(language, TSSymbol(id));
    if (!name) continue;
    for (const std::string& k : kinds) {
      if (k == name) table[id] = 1;
    }
  }
  return table;
}

uint16_t field_id(const TSLanguage* language, std::string_view name) {
  return ts_language_field_id_for_name(language, name.data(), uint32_t(name.size()));
}

// A built spec on the heap, never freed: a detached thread may still be extracting while the
// process exits, so the tables must outlive static destruction.
const LangSpec* leak(std::optional<LangSpec> s) {
  return s ? new LangSpec(std::move(*s)) : nullptr;
}

// TypeScript proper and TSX share their queries and kinds: the TypeScript grammar is TSX without
// JSX (and with angle-bracket casts).
const LangSpec* ts_spec(const TSLanguage* language) {
  return leak(
      build_spec(language, kTsDefs, kTsCalls,
                 {"function_declaration", "generator_function_declaration", "method_definition"},
                 {"function_declaration", "generator_function_declaration", "method_definition",
                  "class_declaration", "abstract_class_declaration", "interface_declaration",
                  "enum_declaration"}));
}

// One-time cells: C++ runs each initialiser once, and concurrent first users wait for it.
const LangSpec* cell(Lang lang) {
  switch (lang) {
    case Lang::kRust: {
      static const LangSpec* const RUST =
          leak(build_spec(grammar(Lang::kRust), kRustDefs, kRustCalls, {"function_item"},
                          {"function_item", "struct_item", "union_item", "enum_item", "trait_item",
                           "impl_item", "mod_item"}));
      return RUST;
    }
    case Lang::kPython: {
      static const LangSpec* const PYTHON =
          leak(build_spec(grammar(Lang::kPython), kPythonDefs, kPythonCalls,
                          {"function_definition"}, {"function_definition", "class_definition"}));
      return PYTHON;
    }
    case Lang::kGo: {
      static const LangSpec* const GO = leak(build_spec(
          grammar(Lang::kGo), kGoDefs, kGoCalls, {"function_declaration", "method_declaration"},
          {"function_declaration", "method_declaration"}));
      return GO;
    }
    case Lang::kTsJs: {
      static const LangSpec* const TS = ts_spec(tree_sitter_tsx());
      return TS;
    }
    case Lang::kJava: {
      static const LangSpec* const JAVA =
          leak(build_spec(grammar(Lang::kJava), kJavaDefs, kJavaCalls,
                          {"method_declaration", "constructor_declaration"},
                          {"method_declaration", "constructor_declaration", "class_declaration",
                           "interface_declaration", "enum_declaration"}));
      return JAVA;
    }
    case Lang::kCpp: {
      static const LangSpec* const CPP =
          leak(build_spec(grammar(Lang::kCpp), kCppDefs, kCppCalls, {"function_definition"},
                          {"function_definition", "namespace_definition", "struct_specifier",
                           "class_specifier", "enum_specifier"}));
      return CPP;
    }
    default: {
      return nullptr;
    }
  }
}

TSQuery* compile(const TSLanguage* language, std::string_view text) {
  uint32_t error_offset = 0;
  TSQueryError error = TSQueryErrorNone;
  TSQuery* q = ts_query_new(language, text.data(), uint32_t(text.size()), &error_offset, &error);
  if (error != TSQueryErrorNone && q) {
    ts_query_delete(q);
    q = nullptr;
  }
  return q;
}

}  // namespace

LangSpec::LangSpec() = default;
LangSpec::LangSpec(LangSpec&& o) noexcept { *this = std::move(o); }

LangSpec& LangSpec::operator=(LangSpec&& o) noexcept {
  if (this != &o) {
    if (query) ts_query_delete(const_cast<TSQuery*>(query));
    language = std::exchange(o.language, nullptr);
    query = std::exchange(o.query, nullptr);
    fn_kinds = std::move(o.fn_kinds);
    container_kinds = std::move(o.container_kinds);
    is_fn_kind = std::move(o.is_fn_kind);
    is_container_kind = std::move(o.is_container_kind);
    def_captures = std::move(o.def_captures);
    has_name_capture = o.has_name_capture;
    fields = o.fields;
    calls_ = std::exchange(o.calls_, CallsQuery{});
  }
  return *this;
}

LangSpec::~LangSpec() {
  if (query) ts_query_delete(const_cast<TSQuery*>(query));
}

std::optional<LangSpec> build_spec(const TSLanguage* language, std::string_view defs_text,
                                   std::string_view calls_text, std::vector<std::string> fn_kinds,
                                   std::vector<std::string> container_kinds) {
  if (!language) return std::nullopt;
  LangSpec s;
  s.language = language;
  // The definitions come first, so their captures keep the ids they have on their own.
  std::string both;
  both.reserve(defs_text.size() + 1 + calls_text.size());
  both.append(defs_text).append("\n").append(calls_text);
  s.query = compile(language, both);
  const bool with_calls = s.query != nullptr;
  if (!s.query) s.query = compile(language, defs_text);
  if (!s.query) return std::nullopt;
  if (with_calls) {
    s.calls_.query = s.query;
    uint32_t m = ts_query_capture_count(s.query);
    for (uint32_t id = 0; id < m; ++id) {
      std::string_view name = capture_name(s.query, id);
      if (name == "call" && s.calls_.call_capture < 0) s.calls_.call_capture = id;
      if (name == "callee" && s.calls_.callee_capture < 0) s.calls_.callee_capture = id;
      if (name == "macro.body" && s.calls_.macro_body_capture < 0)
        s.calls_.macro_body_capture = id;
    }
  }

  s.is_fn_kind = kind_table(language, fn_kinds);
  s.is_container_kind = kind_table(language, container_kinds);
  s.fn_kinds = std::move(fn_kinds);
  s.container_kinds = std::move(container_kinds);

  uint32_t n = ts_query_capture_count(s.query);
  s.def_captures.resize(n);
  for (uint32_t id = 0; id < n; ++id) {
    std::string_view name = capture_name(s.query, id);
    s.def_captures[id] = classify_capture(name);
    if (name == "name" && !s.has_name_capture) {
      s.def_captures[id].is_name = true;
      s.has_name_capture = true;
    }
  }

  s.fields.name = field_id(language, "name");
  s.fields.type = field_id(language, "type");
  s.fields.declarator = field_id(language, "declarator");
  s.fields.receiver = field_id(language, "receiver");
  s.fields.kind = field_id(language, "kind");
  s.fields.value = field_id(language, "value");
  constexpr std::string_view kDescent[7] = {"field",    "property", "attribute", "name",
                                            "function", "macro",    "type"};
  for (int i = 0; i < 7; ++i) s.fields.descent[i] = field_id(language, kDescent[i]);
  return s;
}

const LangSpec* spec(Lang lang) { return cell(lang); }

const LangSpec* spec(Lang lang, std::string_view path) {
  if (lang == Lang::kTsJs && is_typescript_path(path)) {
    static const LangSpec* const TYPESCRIPT = ts_spec(tree_sitter_typescript());
    return TYPESCRIPT;
  }
  return cell(lang);
}

const TSLanguage* grammar(Lang lang, std::string_view path) {
  if (lang == Lang::kTsJs && is_typescript_path(path)) return tree_sitter_typescript();
  return grammar(lang);
}

bool is_typescript_path(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return ext == "ts" || ext == "mts" || ext == "cts";
}

const TSLanguage* grammar(Lang lang) {
  switch (lang) {
    case Lang::kRust:
      return tree_sitter_rust();
    case Lang::kPython:
      return tree_sitter_python();
    case Lang::kGo:
      return tree_sitter_go();
    case Lang::kTsJs:
      return tree_sitter_tsx();
    case Lang::kJava:
      return tree_sitter_java();
    case Lang::kCpp:
      return tree_sitter_cpp();
    default:
      return nullptr;
  }
}

}  // namespace korvane::symbols
