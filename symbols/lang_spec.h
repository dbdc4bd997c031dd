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

struct LangSpec {
  const TSLanguage* language = nullptr;
  // Owned by this LangSpec; queries are immutable once compiled, so any number of cursors on any
  // number of threads may run them at once.
  const TSQuery* defs = nullptr;
  const TSQuery* calls = nullptr;
  std::vector<std::string> fn_kinds;
  std::vector<std::string> container_kinds;

  // Derived at build time so that the per-node work is table look-ups.
  // Indexed by the grammar's symbol id (ts_node_symbol): kinds named in fn_kinds/container_kinds.
  std::vector<uint8_t> is_fn_kind;
  std::vector<uint8_t> is_container_kind;
  // Indexed by capture id of `defs`.
  std::vector<DefCapture> def_captures;
  bool has_name_capture = false;
  // Capture ids of "call" and "callee" in `calls` (the first of each name); -1 when missing.
  int64_t call_capture = -1;
  int64_t callee_capture = -1;

  // Field ids of the grammar (0 when the grammar has no such field).
  struct Fields {
    uint16_t name = 0, type = 0, declarator = 0, receiver = 0, kind = 0, value = 0;
    // Callee descent order.
    uint16_t descent[7] = {};
  } fields;

  LangSpec() = default;
  LangSpec(LangSpec&&) noexcept;
  LangSpec& operator=(LangSpec&&) noexcept;
  LangSpec(const LangSpec&) = delete;
  LangSpec& operator=(const LangSpec&) = delete;
  ~LangSpec();
};

// The process-wide spec of a language, built on first use (concurrent first users wait for one
// build). Nothing for Unknown, Text, any code without a grammar, or a language whose queries did
// not compile.
const LangSpec* spec(Lang lang);

// Compiles both queries for the grammar; nothing when either does not compile.
std::optional<LangSpec> build_spec(const TSLanguage* language, std::string_view defs_text,
                                   std::string_view calls_text, std::vector<std::string> fn_kinds,
                                   std::vector<std::string> container_kinds);

}  // namespace korvane::symbols
