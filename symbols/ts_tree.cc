/*
 * Parses documents with tree-sitter, using one parser per grammar on each thread and a per-thread
 * pool of query cursors, and offers helpers over the resulting trees. parse and parse_ranges fetch
 * the thread's parser, reset it and hand it to parse_within. parse_within feeds the content
 * through read_content. Through the progress callback, it lets a ParseBudget stop the parse once
 * the thread's processor time passes the allowance. The allowance is kept in two process-wide
 * atomics and read when a budget is built. AncestorWalker reuses its previous path and falls back
 * to ancestors, which descends from the root.
 */
#include "symbols/ts_tree.h"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <limits>

#include "core/utf8.h"

namespace korvane::symbols {
namespace {

// This thread's parsers, one per grammar, made on first use.
struct ParserSlot {
  // Compared by pointer in ThreadParsers::get, so two distinct TSLanguage objects get two slots.
  const TSLanguage* language = nullptr;
  TSParser* parser = nullptr;  // null when the runtime refused the grammar
};

// Owns the parsers in its slots and deletes them when the thread's instance is destroyed.
struct ThreadParsers {
  std::vector<ParserSlot> slots;
  ~ThreadParsers() {
    for (ParserSlot& s : slots) {
      if (s.parser) ts_parser_delete(s.parser);
    }
  }
  // Searches the slots linearly. A refused grammar is stored as a null parser, so later calls
  // return null at once without asking the runtime again.
  TSParser* get(const TSLanguage* language) {
    for (ParserSlot& s : slots) {
      if (s.language == language) return s.parser;
    }
    TSParser* p = ts_parser_new();
    // The runtime decides which grammar versions it accepts.
    if (!ts_parser_set_language(p, language)) {
      ts_parser_delete(p);
      p = nullptr;
    }
    slots.push_back({language, p});
    return p;
  }
};

// Holds only the cursors not currently leased, and deletes them on destruction.
struct ThreadCursors {
  std::vector<TSQueryCursor*> free;
  ~ThreadCursors() {
    for (TSQueryCursor* c : free) ts_query_cursor_delete(c);
  }
};

// Each thread has its own instance, so parsers and cursors are never used by two threads.
thread_local ThreadParsers t_parsers;
thread_local ThreadCursors t_cursors;

// Microsecond counts, stored as plain integers so they can be atomics, and initialized from
// ParseAllowance's defaults.
std::atomic<int64_t> g_allowance_base_us{ParseAllowance{}.base.count()};
std::atomic<int64_t> g_allowance_per_mib_us{ParseAllowance{}.per_mib.count()};

// How often a parse looks at its processor time, in wall time.
constexpr std::chrono::milliseconds kLookEvery{2};

// Returns 0 when the clock cannot be read.
int64_t thread_cpu_ns() {
  timespec t{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0;
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The read callback. It returns every remaining byte from `byte` in one piece, and an empty piece
// with bytes_read 0 at or past the end, which ends the input. The TSPoint is ignored because only
// byte offsets are used.
const char* read_content(void* payload, uint32_t byte, TSPoint, uint32_t* bytes_read) {
  const std::string_view& content = *static_cast<const std::string_view*>(payload);
  if (byte >= content.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = uint32_t(content.size() - byte);
  return content.data() + byte;
}

// When this returns true, the runtime abandons the parse and yields no tree.
bool budget_spent(TSParseState* state) {
  return static_cast<ParseBudget*>(state->payload)->spent();
}

// One parse of the whole content (or of the parser's included ranges) within the budget.
TSTree* parse_within(TSParser* p, std::string_view content, ParseBudget* budget) {
  // Without a caller's budget, a local one sized for this content lasts only for this parse.
  std::optional<ParseBudget> own;
  if (budget == nullptr) budget = &own.emplace(content.size());
  // A shared budget already cut off by an earlier parse of the same document refuses every later
  // parse of it.
  if (budget->cut_off()) return nullptr;
  TSInput input{};
  input.payload = &content;
  input.read = read_content;
  input.encoding = TSInputEncodingUTF8;
  TSParseOptions options{};
  options.payload = budget;
  options.progress_callback = budget_spent;
  // start and stop bracket only the runtime call, so processor time spent outside it is not
  // charged. stop subtracts what was used from the remaining budget.
  budget->start();
  TSTree* tree = ts_parser_parse_with_options(p, nullptr, input, options);
  budget->stop();
  // A stopped parse keeps its stacks for a resumption that never comes.
  if (!tree) ts_parser_reset(p);
  return tree;
}

}  // namespace

ParseAllowance set_parse_allowance(ParseAllowance allowance) {
  ParseAllowance old = parse_allowance();
  g_allowance_base_us.store(allowance.base.count());
  g_allowance_per_mib_us.store(allowance.per_mib.count());
  return old;
}

ParseAllowance parse_allowance() {
  return ParseAllowance{std::chrono::microseconds(g_allowance_base_us.load()),
                        std::chrono::microseconds(g_allowance_per_mib_us.load())};
}

// Nanoseconds = base + per_mib × size in MiB, so the defaults with 512 KiB give 2e9 + 4e9 × 0.5 =
// 4e9. Doubles keep a large allowance from overflowing, and anything at or above 9e18 saturates to
// the int64 maximum.
ParseBudget::ParseBudget(size_t content_bytes) {
  ParseAllowance a = parse_allowance();
  double ns = double(a.base.count()) * 1e3 +
              double(a.per_mib.count()) * 1e3 * (double(content_bytes) / double(1u << 20));
  left_ns_ = ns >= 9e18 ? std::numeric_limits<int64_t>::max() : int64_t(ns);
}

// Once cut off, it stays cut off. Between looks it returns false without a system call. At a look,
// it compares processor time since start() with left_ns_, which already reflects earlier parses
// through stop().
bool ParseBudget::spent() {
  if (cut_off_) return true;
  auto now = std::chrono::steady_clock::now();
  if (now < next_look_) return false;
  next_look_ = now + kLookEvery;
  if (thread_cpu_ns() - started_ns_ < left_ns_) return false;
  cut_off_ = true;
  return true;
}

void ParseBudget::start() {
  started_ns_ = thread_cpu_ns();
  // A default time_point lies before now, so the first callback of each parse reads the clock at
  // once.
  next_look_ = {};
}

// left_ns_ can become negative if time ran out between looks; the first look of the next parse
// then cuts it off.
void ParseBudget::stop() { left_ns_ -= thread_cpu_ns() - started_ns_; }

std::optional<Tree> parse(const LangSpec& spec, std::string_view content, ParseBudget* budget) {
  return parse(spec.language, content, budget);
}

std::optional<Tree> parse(const TSLanguage* language, std::string_view content,
                          ParseBudget* budget) {
  // tree-sitter offsets are 32-bit, so larger content cannot be addressed.
  if (content.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  TSParser* p = t_parsers.get(language);
  if (!p) return std::nullopt;
  ts_parser_reset(p);
  TSTree* tree = parse_within(p, content, budget);
  if (!tree) return std::nullopt;
  return Tree(tree);
}

std::optional<Tree> parse_ranges(const LangSpec& spec, std::string_view content,
                                 const std::vector<TSRange>& ranges, ParseBudget* budget) {
  if (content.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  if (ranges.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  TSParser* p = t_parsers.get(spec.language);
  if (!p) return std::nullopt;
  ts_parser_reset(p);
  // The ranges stay set on the parser until they are cleared after the parse.
  if (!ts_parser_set_included_ranges(p, ranges.data(), uint32_t(ranges.size())))
    return std::nullopt;
  TSTree* tree = parse_within(p, content, budget);
  // The parser is this thread's for every later parse of the grammar: back to the whole content.
  ts_parser_set_included_ranges(p, nullptr, 0);
  if (!tree) return std::nullopt;
  return Tree(tree);
}

// Takes the most recently returned cursor, or creates one when the pool is empty. Popping it from
// the pool keeps nested leases distinct.
CursorLease::CursorLease() {
  if (t_cursors.free.empty()) {
    cursor_ = ts_query_cursor_new();
  } else {
    cursor_ = t_cursors.free.back();
    t_cursors.free.pop_back();
  }
}

// push_back can throw when the vector grows. The cursor is then deleted instead of leaked, and the
// destructor does not throw.
CursorLease::~CursorLease() {
  try {
    t_cursors.free.push_back(cursor_);
  } catch (...) {
    ts_query_cursor_delete(cursor_);
  }
}

// Clamps end to the content size and start to end. A node 10..20 over 15 bytes gives 10..15, and a
// node 18..20 gives an empty view at 15.
std::string_view node_bytes(TSNode node, std::string_view content) {
  size_t start = ts_node_start_byte(node);
  size_t end = ts_node_end_byte(node);
  if (end > content.size()) end = content.size();
  if (start > end) start = end;
  return content.substr(start, end - start);
}

std::string text(TSNode node, std::string_view content) {
  return utf8::lossy(node_bytes(node, content));
}

// Pushes cur, then asks for the child of cur that contains node. It stops when that child is node,
// so cur is its parent, or when it is null, keeping the path walked so far.
void ancestors(TSNode root, TSNode node, std::vector<TSNode>* out) {
  out->clear();
  if (ts_node_is_null(node) || ts_node_eq(root, node)) return;
  TSNode cur = root;
  while (true) {
    out->push_back(cur);
    TSNode next = ts_node_child_with_descendant(cur, node);
    if (ts_node_is_null(next) || ts_node_eq(next, node)) break;
    cur = next;
  }
}

// Needs a non-empty path_. It extends path_ downward until node is the next child, and returns
// false when no child contains it.
bool AncestorWalker::descend(TSNode node) {
  TSNode cur = path_.back();
  while (true) {
    TSNode next = ts_node_child_with_descendant(cur, node);
    if (ts_node_is_null(next)) return false;
    if (ts_node_eq(next, node)) return true;
    path_.push_back(next);
    cur = next;
  }
}

const std::vector<TSNode>& AncestorWalker::of(TSNode node) {
  if (ts_node_is_null(node) || ts_node_eq(root_, node)) {
    path_.clear();
    return path_;
  }
  // The node's byte range, used to test which kept ancestors still cover it.
  const uint32_t start = ts_node_start_byte(node);
  const uint32_t end = ts_node_end_byte(node);
  // Keep the ancestors of the previous node that cover this one; the node itself cannot be
  // among its own ancestors.
  while (!path_.empty()) {
    TSNode a = path_.back();
    if (!ts_node_eq(a, node) && ts_node_start_byte(a) <= start && end <= ts_node_end_byte(a)) {
      break;
    }
    path_.pop_back();
  }
  // Restarts from root_ alone when the pops emptied the path or it no longer begins at root_.
  if (path_.empty() || !ts_node_eq(path_.front(), root_)) {
    path_.clear();
    path_.push_back(root_);
  }
  if (descend(node)) return path_;
  // A covering range is not always an ancestor (empty nodes, equal ranges): start again from
  // the root, as ts_node_parent would.
  path_.clear();
  ancestors(root_, node, &path_);
  return path_;
}

// Maps each capture through spec.def_captures by its index and skips indexes beyond the table.
// When several captures are names or definitions, the last of each kind wins, and an is_name
// capture is never taken as the definition.
DefMatch read_def_match(const LangSpec& spec, const TSQueryMatch& match) {
  DefMatch out;
  for (uint16_t i = 0; i < match.capture_count; ++i) {
    const TSQueryCapture& cap = match.captures[i];
    if (cap.index >= spec.def_captures.size()) continue;
    const DefCapture& dc = spec.def_captures[cap.index];
    if (dc.is_name) {
      out.name = cap.node;
      out.has_name = true;
    } else if (dc.is_def) {
      out.def = cap.node;
      out.def_capture = &dc;
    }
  }
  return out;
}

}  // namespace korvane::symbols
