// The per-language tree-sitter tables: grammar, definitions and calls queries, and the node kinds
// that count as functions and as enclosing scopes. Built once per process and shared read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/lang.h"
#include "types/records.h"

struct TSLanguage;
struct TSQuery;

namespace korvane::symbols {

// What a capture of a definitions query stands for.
struct DefCapture {
  bool is_name = false;  // the first capture named "name"
  bool is_def = false;   // a capture named "def.<rest>"
  SymbolKind kind = SymbolKind::kType;
  std::string_view label;  // "fn", ..., "const"; "type" for every other rest
};

// The calls patterns of a language: the query that holds them (the language's one query) with the
// ids of their "call" and "callee" captures (the first of each name; -1 when missing), and of
// their "macro.body" capture: the replacement text of a C++ macro, whose calls are found by
// parsing it on its own. No query when the calls patterns do not compile.
struct CallsQuery {
  const TSQuery* query = nullptr;
  int64_t call_capture = -1;
  int64_t callee_capture = -1;
  int64_t macro_body_capture = -1;
};

struct LangSpec {
  const TSLanguage* language = nullptr;
  // The definitions patterns followed by the calls patterns, as one query: a walk costs about the
  // same for either set alone as for both, so extraction takes definitions and calls from one
  // walk, and outlines and chunks skip the calls' matches for little. Owned by this LangSpec;
  // queries are immutable once compiled, so any number of cursors on any number of threads may
  // run them at once.
  const TSQuery* query = nullptr;
  std::vector<std::string> fn_kinds;
  std::vector<std::string> container_kinds;

  // Derived at build time so that the per-node work is table look-ups.
  // Indexed by the grammar's symbol id (ts_node_symbol): kinds named in fn_kinds/container_kinds.
  std::vector<uint8_t> is_fn_kind;
  std::vector<uint8_t> is_container_kind;
  // Indexed by capture id of `query`; the calls' captures are neither names nor definitions.
  std::vector<DefCapture> def_captures;
  bool has_name_capture = false;

  // Field ids of the grammar (0 when the grammar has no such field).
  struct Fields {
    uint16_t name = 0, type = 0, declarator = 0, receiver = 0, kind = 0, value = 0;
    // Callee descent order.
    uint16_t descent[7] = {};
  } fields;

  const CallsQuery& calls() const { return calls_; }

  LangSpec();
  LangSpec(LangSpec&&) noexcept;
  LangSpec& operator=(LangSpec&&) noexcept;
  LangSpec(const LangSpec&) = delete;
  LangSpec& operator=(const LangSpec&) = delete;
  ~LangSpec();

 private:
  friend std::optional<LangSpec> build_spec(const TSLanguage*, std::string_view, std::string_view,
                                            std::vector<std::string>, std::vector<std::string>);
  CallsQuery calls_;
};

// The process-wide spec of a language, built on first use (concurrent first users wait for one
// build); only the languages a process meets are ever built. Nothing for Unknown, Text, any code
// without a grammar, or a language whose definitions patterns did not compile. TsJs gets the TSX
// grammar's spec, which serves every TsJs file but TypeScript proper (see the next one).
const LangSpec* spec(Lang lang);
// The spec a file of the language at `path` is parsed with. TsJs files of TypeScript proper
// (.ts, .mts, .cts, ASCII case ignored) get the TypeScript grammar: in TSX an angle-bracket cast
// (`<Foo>server`) opens a JSX element, and the broken parse loses the definitions around it. Every
// other TsJs file (.tsx, .js, .jsx, .mjs, .cjs) may hold JSX and gets TSX. Other languages get
// spec(lang).
const LangSpec* spec(Lang lang, std::string_view path);

// The grammar a language's tables parse with, without building the tables (their queries take
// longer to compile than most files take to parse); nothing for a language without a grammar.
const TSLanguage* grammar(Lang lang);
const TSLanguage* grammar(Lang lang, std::string_view path);

// Whether the path names a file of TypeScript proper: its extension is ts, mts or cts.
bool is_typescript_path(std::string_view path);

// Compiles the definitions and calls patterns for the grammar as one query. When the calls
// patterns do not compile, the query holds the definitions alone and the LangSpec has no calls;
// nothing when the definitions do not compile.
std::optional<LangSpec> build_spec(const TSLanguage* language, std::string_view defs_text,
                                   std::string_view calls_text, std::vector<std::string> fn_kinds,
                                   std::vector<std::string> container_kinds);

}  // namespace korvane::symbols
