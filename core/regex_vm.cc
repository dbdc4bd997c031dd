/*
 * Compiles a parsed pattern into a byte-level program of range, split, assertion and match
 * instructions, then runs it as a Pike VM that advances every live thread one byte at a time. The
 * Compiler builds the program backwards: each node is compiled knowing the instruction its matches
 * continue to, and returns its own entry point. Searcher::find seeds one thread per start
 * position, and add follows splits and assertions so each list holds threads in priority order.
 * The first thread to reach the match instruction cuts all lower ones, which gives leftmost-first
 * results.
 */
#include "core/regex_vm.h"

#include <algorithm>

#include "core/regex_unicode.h"
#include "core/utf8.h"

namespace korvane::verify::vm {
namespace {

// Thrown by emit once the instruction limit is reached; compile catches it and returns null, so a
// partly built program is never handed out.
struct TooLarge {};

class Compiler {
 public:
  explicit Compiler(size_t max) : max_(max) { prog_ = std::make_unique<Program>(); }

  std::unique_ptr<Program> finish(const Node& root) {
    // Instruction 0 is the match (a default Inst has op kMatch); it is emitted first so the root
    // can be compiled with a continuation that already exists.
    int32_t match = emit({});
    prog_->start = c(root, match);
    return std::move(prog_);
  }

 private:
  // Refuses to grow past max_ instructions (with max_ 3, a fourth emit throws); returns the index
  // of the new instruction.
  int32_t emit(Inst inst) {
    if (prog_->insts.size() >= max_) throw TooLarge{};
    prog_->insts.push_back(inst);
    return int32_t(prog_->insts.size() - 1);
  }

  // Edges of every ranges instruction share one pool in the program, and the instruction records
  // its slice. The search loop stops at the first edge whose lo exceeds the byte, so edges must
  // arrive ascending by lo.
  int32_t ranges(const std::vector<Edge>& edges) {
    Inst in;
    in.op = Inst::kRanges;
    in.first_edge = uint32_t(prog_->edges.size());
    in.edge_count = uint32_t(edges.size());
    prog_->edges.insert(prog_->edges.end(), edges.begin(), edges.end());
    return emit(in);
  }

  int32_t split(int32_t x, int32_t y) {
    Inst in;
    in.op = Inst::kSplit;
    in.x = x;
    in.y = y;
    return emit(in);
  }

  // Depth first: children are built before their parent, each edge continuing at its child's
  // instruction or, for a leaf edge, at next. Sorting by lo afterwards serves the search loop's
  // early exit.
  int32_t trie(const unicode::Utf8Trie& t, size_t node, int32_t next) {
    std::vector<Edge> edges;
    for (const auto& e : t.nodes[node]) {
      int32_t target = e.child < 0 ? next : trie(t, size_t(e.child), next);
      edges.push_back({e.lo, e.hi, target});
    }
    std::stable_sort(edges.begin(), edges.end(),
                     [](const Edge& a, const Edge& b) { return a.lo < b.lo; });
    return ranges(edges);
  }

  int32_t c(const Node& n, int32_t next) {
    switch (n.kind) {
      case Node::Kind::kEmpty:
        return next;
      case Node::Kind::kLiteral:
        // Emitted from the last byte backwards so each byte can point at the one after it: for
        // "ab", b's instruction goes to next, then a's goes to b's.
        for (size_t i = n.literal.size(); i-- > 0;) {
          uint8_t b = uint8_t(n.literal[i]);
          next = ranges({{b, b, next}});
        }
        return next;
      case Node::Kind::kClass: {
        // Byte classes, empty classes and classes wholly below 0x80 need one instruction of byte
        // ranges; an empty class yields zero edges, which no thread passes. Other classes are
        // expanded into UTF-8 byte sequences.
        if (n.bytes_class || n.ranges.empty() || n.ranges.back().hi < 0x80) {
          std::vector<Edge> edges;
          for (const auto& r : n.ranges) edges.push_back({uint8_t(r.lo), uint8_t(r.hi), next});
          return ranges(edges);
        }
        return trie(unicode::utf8_trie(n.ranges), 0, next);
      }
      case Node::Kind::kLook: {
        Inst in;
        in.op = Inst::kLook;
        in.look = n.look;
        in.x = next;
        return emit(in);
      }
      // No submatch positions are tracked, so a capture compiles to its sub-pattern alone.
      case Node::Kind::kCapture:
        return c(n.subs[0], next);
      case Node::Kind::kConcat:
        for (size_t i = n.subs.size(); i-- > 0;) next = c(n.subs[i], next);
        return next;
      // Each branch continues at next; the splits are then chained right to left, so a|b|c becomes
      // split(a, split(b, c)) and earlier branches are preferred.
      case Node::Kind::kAlternation: {
        std::vector<int32_t> entries;
        for (const Node& s : n.subs) entries.push_back(c(s, next));
        int32_t acc = entries.back();
        for (size_t i = entries.size() - 1; i-- > 0;) acc = split(entries[i], acc);
        return acc;
      }
      case Node::Kind::kRepetition: {
        const Node& sub = n.subs[0];
        int32_t tail = next;
        if (!n.max) {
          // x* is compiled as (x+)? and x{n,} as x{n-1}x+: with a loop of one split, a
          // sub-pattern that can match the empty string would get the wrong preference order
          // in the closure (RE2 compiles the same way).
          int32_t plus = split(-1, -1);
          // The split is emitted before the body so the body can continue into it, then patched:
          // its preferred target loops back to the body when greedy and leaves to next when lazy.
          int32_t body = c(sub, plus);
          Inst& in = prog_->insts[size_t(plus)];
          in.x = n.greedy ? body : next;
          in.y = n.greedy ? next : body;
          if (n.min == 0) return n.greedy ? split(body, next) : split(next, body);
          tail = body;
          // The loop already holds one copy, so min-1 more go in front: x{3,} becomes x x x+.
          for (uint32_t i = 1; i < n.min; ++i) tail = c(sub, tail);
          return tail;
        }
        // Optional copies are nested from the end, each a split between entering a copy and
        // leaving to next; then min required copies go in front. x{1,3} gives x followed by
        // (x(x)?)?.
        for (uint32_t i = n.min; i < *n.max; ++i) {
          int32_t body = c(sub, tail);
          tail = n.greedy ? split(body, next) : split(next, body);
        }
        for (uint32_t i = 0; i < n.min; ++i) tail = c(sub, tail);
        return tail;
      }
    }
    return next;
  }

  size_t max_;
  std::unique_ptr<Program> prog_;
};

// The scalar value of the valid UTF-8 sequence at i, or nothing.

bool word_after_unicode(std::string_view s, size_t pos) {
  if (pos >= s.size()) return false;
  auto c = utf8::decode_at(s, pos);
  return c && unicode::is_word_char(*c);
}

// Walks back over continuation bytes to the lead byte of the character before pos; that character
// counts only if its sequence ends exactly at pos. For "é" (C3 A9) at pos 2, A9 is skipped and C3
// must give a 2-byte sequence; inside a character or after invalid bytes the result is false.
bool word_before_unicode(std::string_view s, size_t pos) {
  for (size_t back = 1; back <= 4 && back <= pos; ++back) {
    uint8_t b = uint8_t(s[pos - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    if (utf8::sequence_length(s, pos - back) != back) return false;
    auto c = utf8::decode_at(s, pos - back);
    return c && unicode::is_word_char(*c);
  }
  return false;
}

// Whether a character decodes on each side of pos that has one: \B and the half boundaries
// never hold inside a character or next to invalid UTF-8.
bool decodes_around(std::string_view s, size_t pos) {
  if (pos < s.size() && utf8::sequence_length(s, pos) == 0) return false;
  if (pos == 0) return true;
  // The same backward walk as word_before_unicode: the character before pos must end exactly at
  // pos.
  for (size_t back = 1; back <= 4 && back <= pos; ++back) {
    if ((uint8_t(s[pos - back]) & 0xC0) == 0x80) continue;
    return utf8::sequence_length(s, pos - back) == back;
  }
  return false;
}

bool ascii_word(uint8_t b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_';
}

}  // namespace

std::unique_ptr<Program> compile(const Node& root, size_t max_insts) {
  try {
    return Compiler(max_insts).finish(root);
  } catch (const TooLarge&) {
    return nullptr;
  }
}

bool look_holds(Look look, std::string_view s, size_t pos) {
  const size_t n = s.size();
  auto at = [&](size_t i) { return uint8_t(s[i]); };
  auto wb_ascii = [&] { return pos > 0 && ascii_word(at(pos - 1)); };
  auto wa_ascii = [&] { return pos < n && ascii_word(at(pos)); };
  switch (look) {
    case Look::kStartText:
      return pos == 0;
    case Look::kEndText:
      return pos == n;
    case Look::kStartLine:
      return pos == 0 || at(pos - 1) == '\n';
    case Look::kEndLine:
      return pos == n || at(pos) == '\n';
    // A carriage return ends a line only when no line feed follows it, so the position between \r
    // and \n is neither a line start nor a line end and \r\n acts as one terminator.
    case Look::kStartLineCrlf:
      return pos == 0 || at(pos - 1) == '\n' ||
             (at(pos - 1) == '\r' && (pos == n || at(pos) != '\n'));
    case Look::kEndLineCrlf:
      return pos == n || at(pos) == '\r' || (at(pos) == '\n' && (pos == 0 || at(pos - 1) != '\r'));
    case Look::kWordAscii:
      return wb_ascii() != wa_ascii();
    case Look::kNotWordAscii:
      return wb_ascii() == wa_ascii();
    case Look::kWordStartAscii:
      return !wb_ascii() && wa_ascii();
    case Look::kWordEndAscii:
      return wb_ascii() && !wa_ascii();
    case Look::kWordStartHalfAscii:
      return !wb_ascii();
    case Look::kWordEndHalfAscii:
      return !wa_ascii();
    // Undecodable bytes count as non-word on either side here, so \b may hold beside them; \B and
    // the half assertions add the decoding checks.
    case Look::kWordUnicode:
      return word_before_unicode(s, pos) != word_after_unicode(s, pos);
    case Look::kNotWordUnicode:
      return decodes_around(s, pos) && word_before_unicode(s, pos) == word_after_unicode(s, pos);
    case Look::kWordStartUnicode:
      return !word_before_unicode(s, pos) && word_after_unicode(s, pos);
    case Look::kWordEndUnicode:
      return word_before_unicode(s, pos) && !word_after_unicode(s, pos);
    case Look::kWordStartHalfUnicode:
      // Cutting the text at pos leaves only the character before pos to be checked by
      // decodes_around.
      return (pos == 0 || decodes_around(s.substr(0, pos), pos)) && !word_before_unicode(s, pos);
    case Look::kWordEndHalfUnicode:
      return (pos == s.size() || utf8::sequence_length(s, pos) != 0) && !word_after_unicode(s, pos);
  }
  return false;
}

// Sparse slots are sized once per instruction and never cleared: contains trusts a slot only when
// the dense entry it points at holds the same pc.
Searcher::Searcher(const Program& prog) : prog_(prog) {
  a_.sparse.resize(prog.insts.size());
  b_.sparse.resize(prog.insts.size());
}

// Adds every instruction reached from pc, splits and assertions included, using an explicit stack.
// Pushing y before x puts x's whole closure into the list first, so list order is priority order.
// An instruction already present is skipped and keeps the start of the higher-priority thread that
// reached it first. Assertions are tested at pos, where the list's threads stand.
void Searcher::add(List& list, int32_t pc, size_t start, std::string_view text, size_t pos) {
  stack_.clear();
  stack_.push_back(pc);
  while (!stack_.empty()) {
    int32_t p = stack_.back();
    stack_.pop_back();
    if (list.contains(p)) continue;
    list.insert(p, start);
    const Inst& in = prog_.insts[size_t(p)];
    switch (in.op) {
      case Inst::kSplit:
        stack_.push_back(in.y);
        stack_.push_back(in.x);
        break;
      case Inst::kLook:
        if (look_holds(in.look, text, pos)) stack_.push_back(in.x);
        break;
      default:
        break;
    }
  }
}

// cur holds threads before the byte at pos and nxt those after it. Each new thread is seeded after
// the existing ones, so earlier starts keep priority; once a match is found, no more are seeded.
std::optional<std::pair<size_t, size_t>> Searcher::find(std::string_view text, size_t start,
                                                        const NextCandidate& next_candidate) {
  List* cur = &a_;
  List* nxt = &b_;
  cur->dense.clear();
  std::optional<std::pair<size_t, size_t>> matched;
  for (size_t pos = start;; ++pos) {
    if (!matched) {
      // With no live thread the search may jump to the next candidate start; no candidate ends the
      // search.
      if (cur->dense.empty() && next_candidate) {
        auto next = next_candidate(pos);
        if (!next) break;
        pos = *next;
      }
      add(*cur, prog_.start, pos, text, pos);
    }
    // After a match, the loop ends as soon as every thread ranked above it has died.
    if (cur->dense.empty()) break;
    nxt->dense.clear();
    const bool more = pos < text.size();
    const uint8_t byte = more ? uint8_t(text[pos]) : 0;
    for (size_t i = 0; i < cur->dense.size(); ++i) {
      const Thread t = cur->dense[i];
      const Inst& in = prog_.insts[size_t(t.pc)];
      // A later match from a thread ranked above the recorded one overwrites it, so greedy parts
      // extend the match while preferred threads live.
      if (in.op == Inst::kMatch) {
        matched = std::make_pair(t.start, pos);
        break;  // threads of lower priority are cut
      }
      if (in.op != Inst::kRanges || !more) continue;
      const Edge* e = prog_.edges.data() + in.first_edge;
      const Edge* end = e + in.edge_count;
      // Successors are closed at pos + 1, where assertions after this byte are tested.
      for (; e != end && e->lo <= byte; ++e) {
        if (byte <= e->hi) add(*nxt, e->next, t.start, text, pos + 1);
      }
    }
    // At the end of the text only the match check runs, as no byte remains to consume.
    if (!more) break;
    std::swap(cur, nxt);
  }
  return matched;
}

}  // namespace korvane::verify::vm
