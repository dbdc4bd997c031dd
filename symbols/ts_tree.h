// Parsing and tree access shared by symbol extraction, outlines and chunking. Parsers and query
// cursors are kept per thread and reused: building them per file would cost more than small
// files take to parse.
#pragma once

#include <tree_sitter/api.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "symbols/lang_spec.h"

namespace korvane::symbols {

// Owns one parsed tree.
class Tree {
 public:
  explicit Tree(TSTree* tree) : tree_(tree) {}
  Tree(Tree&& o) noexcept : tree_(std::exchange(o.tree_, nullptr)) {}
  Tree& operator=(Tree&& o) noexcept {
    std::swap(tree_, o.tree_);
    return *this;
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree() {
    if (tree_) ts_tree_delete(tree_);
  }
  TSNode root() const { return ts_tree_root_node(tree_); }
  // A tree of its own over the same nodes (cheap), for use on another thread: one tree must not
  // be used by two threads at once.
  Tree copy() const { return Tree(ts_tree_copy(tree_)); }

 private:
  TSTree* tree_;
};

// How much processor time the parsing of one document may take: `base`, and `per_mib` more for
// each MiB of its content. A text that a grammar cannot parse can cost time growing with the
// square of its size (error recovery rebuilds one ever larger error node per token): megabytes of
// data saved as C would take hours. Grammars parse real code at some MiB a second, so the default
// stops only such texts; it counts the parsing thread's own processor time, which other work on
// the machine does not inflate.
struct ParseAllowance {
  std::chrono::microseconds base{std::chrono::seconds(2)};
  std::chrono::microseconds per_mib{std::chrono::seconds(4)};
};
// The allowance every parse gets from now on, process-wide; returns the previous one. For tests,
// which make it small.
ParseAllowance set_parse_allowance(ParseAllowance allowance);
ParseAllowance parse_allowance();

// The parse time left to one document, shared by every parse of it (its own, and the parse of
// its C++ macro bodies). Used by one parse at a time, on any thread.
class ParseBudget {
 public:
  explicit ParseBudget(size_t content_bytes);
  // A parse ran out of time and was stopped: its document has no tree.
  bool cut_off() const { return cut_off_; }

  // For the parser's progress callback: true when the parse must stop. Reads the thread's
  // processor time at most every few milliseconds of wall time (reading it costs a system call).
  bool spent();
  // Brackets one parse: the processor time used between them counts against the budget.
  void start();
  void stop();

 private:
  int64_t left_ns_;
  int64_t started_ns_ = 0;
  std::chrono::steady_clock::time_point next_look_{};
  bool cut_off_ = false;
};

// Parses the whole content with this thread's parser for the language's grammar. Nothing when the
// runtime refuses the grammar, the content does not fit tree-sitter's 32-bit offsets, the parse
// yields no tree, or it runs out of `budget` (a budget of its own, by the content's size, when
// none is given). A tree with error nodes is returned as it is.
std::optional<Tree> parse(const LangSpec& spec, std::string_view content,
                          ParseBudget* budget = nullptr);
// The same with the grammar alone.
std::optional<Tree> parse(const TSLanguage* language, std::string_view content,
                          ParseBudget* budget = nullptr);
// The same over `ranges` of the content only (in order, not overlapping, not empty): the lexer
// goes from the end of one straight to the start of the next, and the bytes left out count
// towards positions, lines and sizes as whitespace would. Parsing a content whose left-out
// bytes are all blanks and line ends gives the tree the whole content would, without lexing the
// blanks, as long as every range but the last ends with a line end (no token but whitespace
// spans one). Nothing as above, or when the runtime refuses the ranges.
std::optional<Tree> parse_ranges(const LangSpec& spec, std::string_view content,
                                 const std::vector<TSRange>& ranges, ParseBudget* budget = nullptr);

// A query cursor taken from this thread's pool and given back on destruction. Nested leases
// get distinct cursors.
class CursorLease {
 public:
  CursorLease();
  ~CursorLease();
  CursorLease(const CursorLease&) = delete;
  CursorLease& operator=(const CursorLease&) = delete;
  TSQueryCursor* get() const { return cursor_; }

 private:
  TSQueryCursor* cursor_;
};

// The node's bytes, with its range clamped to the content.
std::string_view node_bytes(TSNode node, std::string_view content);
// The node's bytes as owned text, invalid UTF-8 replaced by U+FFFD.
std::string text(TSNode node, std::string_view content);

// The ancestors of `node` below `root`, root first and the node's parent last; empty when the
// node is the root. One descent from the root: ts_node_parent alone would cost a descent per
// step, quadratic in the depth of the walk.
void ancestors(TSNode root, TSNode node, std::vector<TSNode>* out);

// Ancestor paths of a sequence of nodes of one tree. Query matches arrive in document order,
// so the next node usually lies below the previous one's ancestors: the walker keeps the last
// path and descends only from the deepest ancestor whose range still covers the next node,
// falling back to a descent from the root. The cost per node is then about the depth change
// instead of the depth, which keeps deeply nested input linear.
class AncestorWalker {
 public:
  explicit AncestorWalker(TSNode root) : root_(root) {}
  // Root first, the node's parent last; valid until the next call.
  const std::vector<TSNode>& of(TSNode node);

 private:
  bool descend(TSNode node);

  TSNode root_;
  std::vector<TSNode> path_;
};

inline bool has_kind(const std::vector<uint8_t>& table, TSNode node) {
  TSSymbol s = ts_node_symbol(node);
  return s < table.size() && table[s];
}

inline bool is_kind(TSNode node, std::string_view kind) {
  const char* t = ts_node_type(node);
  return t && kind == t;
}

inline TSNode child_by_field(TSNode node, uint16_t field) {
  if (field == 0) return TSNode{};
  return ts_node_child_by_field_id(node, field);
}

// The name and definition nodes of one match of a definitions query.
struct DefMatch {
  TSNode name{};
  TSNode def{};
  const DefCapture* def_capture = nullptr;  // null when the match captured no definition
  bool has_name = false;
  // Both a name and a definition were captured.
  bool complete() const { return has_name && def_capture != nullptr; }
};
DefMatch read_def_match(const LangSpec& spec, const TSQueryMatch& match);

}  // namespace korvane::symbols
