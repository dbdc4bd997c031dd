// Definitions of one parsed text: the definitions query's matches turned into SymbolRecs with
// the per-language rules, and the naming of function and scope nodes that the container and
// caller walks use. Shared by extraction and outlines.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "symbols/lang_spec.h"
#include "types/lang.h"
#include "types/records.h"

namespace korvane::symbols {

// A definition and the line its node ends on (1-based).
using DefRec = std::pair<SymbolRec, uint32_t>;

// The definitions of one parsed text in query-match order, not deduplicated.
std::vector<DefRec> collect_symbols(const LangSpec& spec, Lang lang, TSNode root,
                                    std::string_view content);

// collect_symbols one match at a time, for a walk of spec.query over `root` that gathers more
// than definitions: add() takes every match of the walk in order and skips those that are no
// definition. The spec, the tree and the content must outlive the collector.
class DefinitionCollector {
 public:
  DefinitionCollector(const LangSpec& spec, Lang lang, TSNode root, std::string_view content);
  ~DefinitionCollector();
  DefinitionCollector(const DefinitionCollector&) = delete;
  DefinitionCollector& operator=(const DefinitionCollector&) = delete;

  void add(const TSQueryMatch& match);
  // The definitions added, in the order of their matches.
  std::vector<DefRec> take();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Drops Type records shadowed by another kind at the same (name, line), then every repeat of
// (name, kind, line); keeps the order.
std::vector<DefRec> dedup_symbols(std::vector<DefRec> list);

// The name of a function or scope node: an impl's type, the "name" field, or for C and C++
// function definitions the innermost declarator's name.
std::optional<std::string> node_name(const LangSpec& spec, TSNode node, std::string_view content);

// The name of a type node: identifiers themselves, the base of a generic type, the last
// segment of a scoped type, the name of a referenced type; nothing for other types.
std::optional<std::string> resolve_type_name(const LangSpec& spec, TSNode node,
                                             std::string_view content);

// The text of the first "type_identifier" at or below the node, depth first.
std::optional<std::string> first_type_ident(TSNode node, std::string_view content);

// Whether a Java field declaration's first "modifiers" child has both "static" and "final".
bool is_static_final(TSNode node, std::string_view content);

}  // namespace korvane::symbols
