/*
 * Turns a parsed regex tree into RE2 pattern text. translate_to_re2 first rejects trees whose
 * estimated compiled size is too large, then picks RE2's UTF-8 or Latin-1 mode with fits_utf8 and
 * runs a Translator over the tree. The Translator appends to one string, throws TooLarge once that
 * string outgrows its limit, and records in its Re2Translation which assertions it could only
 * approximate. When any such flag is set, a second Translator in relaxed mode writes the same tree
 * with those assertions dropped.
 */
#include "core/regex_translate.h"

#include <algorithm>

#include "core/regex_unicode.h"
#include "core/utf8.h"

namespace korvane::verify {
namespace {

// RE2 rejects counted repetitions above 1000, also as the product of nested counts; such
// repetitions are written out in full instead.
constexpr uint64_t kRe2MaxRepeat = 1000;

// Thrown from deep inside the recursive emission to abandon it at once; translate_to_re2 catches
// it and reports the size error.
struct TooLarge {};

class Translator {
 public:
  Translator(size_t max_bytes, bool utf8, bool relaxed)
      : max_(max_bytes), utf8_(utf8), relaxed_(relaxed) {}

  // The size check runs once per node before anything is appended, so out_ can pass max_ by what
  // is written between two checks before the next call throws. repeat_product is the product of
  // the counts of the enclosing repetitions and is used only by repetition().
  void emit(const Node& n, uint64_t repeat_product) {
    check();
    switch (n.kind) {
      case Node::Kind::kEmpty:
        out_ += "(?:)";
        return;
      case Node::Kind::kLiteral:
        if (utf8_) {
          // In UTF-8 mode the literal is decoded and written by code point. In Latin-1 mode each
          // byte is written on its own, so a multi-byte character becomes a run of \x escapes.
          for (uint32_t c : decode_all(n.literal)) code_point(c);
        } else {
          for (char c : n.literal) byte(uint8_t(c));
        }
        return;
      case Node::Kind::kClass:
        cls(n);
        return;
      case Node::Kind::kLook:
        look(n.look);
        return;
      case Node::Kind::kCapture:
        // Captures become non-capturing groups, so the RE2 pattern never has capture groups. The
        // group is kept so a quantifier after it still covers the whole subtree.
        out_ += "(?:";
        emit(n.subs[0], repeat_product);
        out_ += ")";
        return;
      case Node::Kind::kConcat:
        for (const Node& s : n.subs) {
          if (s.kind == Node::Kind::kAlternation) {
            out_ += "(?:";
            emit(s, repeat_product);
            out_ += ")";
          } else {
            emit(s, repeat_product);
          }
        }
        return;
      case Node::Kind::kAlternation:
        // Alternations are always parenthesised because | binds more loosely than concatenation
        // and quantifiers in RE2.
        out_ += "(?:";
        for (size_t i = 0; i < n.subs.size(); ++i) {
          if (i) out_ += "|";
          emit(n.subs[i], repeat_product);
        }
        out_ += ")";
        return;
      case Node::Kind::kRepetition:
        repetition(n, repeat_product);
        return;
    }
  }

  // Moves the buffer out, so call it once, after emit.
  std::string take() { return std::move(out_); }
  Re2Translation& info() { return info_; }

 private:
  void check() {
    if (out_.size() > max_) throw TooLarge{};
  }

  void byte(uint8_t b) {
    // Only ASCII letters and digits are written bare; every other byte is escaped, so no RE2
    // metacharacter can appear unescaped. For example, '.' becomes \x2e.
    if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
      out_.push_back(char(b));
    } else {
      hex(b);
    }
  }

  void hex(uint8_t b) {
    static const char* digits = "0123456789abcdef";
    out_ += "\\x";
    out_.push_back(digits[b >> 4]);
    out_.push_back(digits[b & 15]);
  }

  // Code points from 0x80 up are written as \x{...} in lowercase hex without leading zeros, e.g.
  // 0x100 as \x{100}. The loop always runs because c is nonzero here.
  void code_point(uint32_t c) {
    if (c < 0x80) {
      byte(uint8_t(c));
      return;
    }
    static const char* digits = "0123456789abcdef";
    std::string h;
    for (; c; c >>= 4) h.insert(h.begin(), digits[c & 15]);
    out_ += "\\x{" + h + "}";
  }

  void byte_range(uint8_t lo, uint8_t hi) {
    if (lo == hi) {
      hex(lo);
      return;
    }
    out_ += "[";
    hex(lo);
    out_ += "-";
    hex(hi);
    out_ += "]";
  }

  void cls(const Node& n) {
    // An empty range list matches nothing; RE2 gets that as the complement of every value of the
    // current mode.
    if (n.ranges.empty()) {
      out_ += utf8_ ? "[^\\x00-\\x{10ffff}]" : "[^\\x00-\\xff]";
      return;
    }
    if (utf8_) {
      // RE2 compiles code-point ranges into UTF-8 automata itself (byte classes here are ASCII).
      out_ += "[";
      for (const auto& r : n.ranges) {
        code_point(r.lo);
        if (r.hi != r.lo) {
          out_ += "-";
          code_point(r.hi);
        }
      }
      out_ += "]";
      return;
    }
    // Whether a class is ASCII is read from the last range only, which relies on the ranges being
    // sorted. Byte classes and ASCII classes are written as bracketed \x escapes.
    if (n.bytes_class || n.ranges.back().hi < 0x80) {
      out_ += "[";
      for (const auto& r : n.ranges) {
        hex(uint8_t(r.lo));
        if (r.hi != r.lo) {
          out_ += "-";
          hex(uint8_t(r.hi));
        }
      }
      out_ += "]";
      return;
    }
    // A Unicode class in Latin-1 mode must match UTF-8 byte sequences, so it is turned into a trie
    // of byte ranges and written as nested alternations.
    unicode::Utf8Trie t = unicode::utf8_trie(n.ranges);
    trie_node(t, 0);
  }

  // Example: take a node with a leaf edge 0x41-0x5a and an inner edge 0xc3 whose child has the
  // single leaf 0x80-0xbf. It is written as (?:[\x41-\x5a]|\xc3[\x80-\xbf]); the child has one
  // alternative, so it gets no group.
  void trie_node(const unicode::Utf8Trie& t, size_t node) {
    check();
    const auto& edges = t.nodes[node];
    // Edges that end the sequence form one bracket; the others each continue into a sub-trie.
    std::vector<const unicode::Utf8Trie::Edge*> leaves, inner;
    for (const auto& e : edges) (e.child < 0 ? leaves : inner).push_back(&e);
    size_t alts = (leaves.empty() ? 0 : 1) + inner.size();
    if (alts > 1) out_ += "(?:";
    bool first = true;
    if (!leaves.empty()) {
      out_ += "[";
      for (const auto* e : leaves) {
        hex(e->lo);
        if (e->hi != e->lo) {
          out_ += "-";
          hex(e->hi);
        }
      }
      out_ += "]";
      first = false;
    }
    for (const auto* e : inner) {
      if (!first) out_ += "|";
      first = false;
      byte_range(e->lo, e->hi);
      trie_node(t, size_t(e->child));
    }
    if (alts > 1) out_ += ")";
  }

  // In relaxed mode every assertion except the six that RE2 expresses exactly becomes an empty
  // group, so the relaxed pattern matches wherever the full one does.
  void look(Look l) {
    if (relaxed_ && l != Look::kStartText && l != Look::kEndText && l != Look::kStartLine &&
        l != Look::kEndLine && l != Look::kWordAscii && l != Look::kNotWordAscii) {
      out_ += "(?:)";
      return;
    }
    switch (l) {
      case Look::kStartText:
        out_ += "\\A";
        return;
      case Look::kEndText:
        out_ += "\\z";
        return;
      case Look::kStartLine:
        // Multi-line is switched on just for the anchor, so its meaning does not depend on flags
        // set elsewhere in the RE2 pattern.
        out_ += "(?m:^)";
        return;
      case Look::kEndLine:
        out_ += "(?m:$)";
        return;
      // RE2 line anchors only know line feeds, so the CRLF anchor is approximated and flagged.
      case Look::kStartLineCrlf:
        info_.crlf = true;
        out_ += "(?m:^)";
        return;
      case Look::kEndLineCrlf:
        info_.crlf = true;
        out_ += "(?m:$)";
        return;
      case Look::kWordAscii:
        out_ += "\\b";
        return;
      case Look::kNotWordAscii:
        out_ += "\\B";
        return;
      case Look::kWordUnicode:
        info_.unicode_word = true;
        out_ += "\\b";
        return;
      case Look::kNotWordUnicode:
        info_.unicode_word = true;
        out_ += "\\B";
        return;
      case Look::kWordStartAscii:
      case Look::kWordEndAscii:
      case Look::kWordStartUnicode:
      case Look::kWordEndUnicode:
        // The nearest RE2 assertion: every start or end of a word is a word boundary.
        info_.half_word = true;
        out_ += "\\b";
        return;
      case Look::kWordStartHalfAscii:
      case Look::kWordEndHalfAscii:
      case Look::kWordStartHalfUnicode:
      case Look::kWordEndHalfUnicode:
        // Half boundaries have no RE2 counterpart; they are dropped here and the flag is set.
        info_.half_word = true;
        out_ += "(?:)";
        return;
    }
  }

  void group(const Node& sub, uint64_t product) {
    out_ += "(?:";
    emit(sub, product);
    out_ += ")";
  }

  // Uses the maximum as the count, or the minimum when unbounded. When the count is at most 1, or
  // its product with the enclosing counts stays within 1000, a native quantifier is written and a
  // larger product is passed down. Example: in (?:(?:x){30}){40} the inner repetition is reached
  // with product 40. Since 40*30 = 1200, the inner one is written out, each copy emitted under
  // product 40.
  void repetition(const Node& n, uint64_t product) {
    const Node& sub = n.subs[0];
    const char* lazy = n.greedy ? "" : "?";
    uint64_t count = n.max ? *n.max : n.min;
    if (count <= 1 || product * count <= kRe2MaxRepeat) {
      // The count is lifted to 1 so that x* or x{0} does not reset the product to zero for the
      // repetitions inside.
      uint64_t inner = product * std::max<uint64_t>(count, 1);
      group(sub, inner);
      if (n.min == 0 && !n.max) {
        out_ += "*";
      } else if (n.min == 1 && !n.max) {
        out_ += "+";
      } else if (n.min == 0 && n.max == 1u) {
        out_ += "?";
      } else {
        // Produces {n} when min equals max, {n,} when unbounded and {n,m} otherwise.
        out_ += "{" + std::to_string(n.min);
        if (!n.max) {
          out_ += ",";
        } else if (*n.max != n.min) {
          out_ += "," + std::to_string(*n.max);
        }
        out_ += "}";
      }
      out_ += lazy;
      return;
    }
    // Written out: min copies, then the optional ones nested, or a star.
    out_ += "(?:";
    // Reached only with a count above 1, so min is at least 2 here and at least one copy precedes
    // the +.
    if (!n.max) {
      // x{n,} as n-1 copies and x+, the form RE2 itself expands it to.
      for (uint32_t i = 1; i < n.min; ++i) group(sub, product);
      group(sub, product);
      out_ += "+";
      out_ += lazy;
    } else {
      // Example at product 600, x{1,3}, where 3*600 > 1000: one mandatory copy is written, then
      // two optional copies, each nested in the previous one. This gives
      // (?:(?:x)(?:(?:x)(?:(?:x))?)?), so a later copy is only tried after the earlier one
      // matched. The laziness marker follows each ?.
      for (uint32_t i = 0; i < n.min; ++i) group(sub, product);
      uint32_t optional = *n.max - n.min;
      for (uint32_t i = 0; i < optional; ++i) {
        out_ += "(?:";
        group(sub, product);
      }
      for (uint32_t i = 0; i < optional; ++i) {
        out_ += ")?";
        out_ += lazy;
      }
    }
    out_ += ")";
  }

  // Takes the sequence length from the lead byte alone and checks no continuation bytes. emit uses
  // it only in UTF-8 mode, which fits_utf8 grants only when every literal is valid UTF-8.
  static std::vector<uint32_t> decode_all(const std::string& s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
      uint8_t b = uint8_t(s[i]);
      size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      uint32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
      for (size_t k = 1; k < len; ++k) c = c << 6 | (uint8_t(s[i + k]) & 0x3F);
      out.push_back(c);
      i += len;
    }
    return out;
  }

  size_t max_;
  bool utf8_;
  bool relaxed_;
  std::string out_;
  Re2Translation info_;
};

// An estimate of the instructions RE2 compiles for a node (it writes counted repetitions out),
// saturating at `cap`.
uint64_t estimate(const Node& n, uint64_t cap) {
  auto sat = [cap](uint64_t v) { return std::min(v, cap); };
  switch (n.kind) {
    case Node::Kind::kEmpty:
      return 1;
    case Node::Kind::kLiteral:
      return n.literal.size();
    case Node::Kind::kLook:
      return 1;
    case Node::Kind::kClass: {
      // Byte and ASCII classes count as one instruction; a Unicode class counts its trie edges
      // plus one per trie node.
      if (n.bytes_class || n.ranges.empty() || n.ranges.back().hi < 0x80) return 1;
      uint64_t edges = 0;
      for (const auto& node : unicode::utf8_trie(n.ranges).nodes) edges += node.size() + 1;
      return edges;
    }
    case Node::Kind::kCapture:
      // Two are added for the capture itself.
      return sat(estimate(n.subs[0], cap) + 2);
    case Node::Kind::kConcat:
    case Node::Kind::kAlternation: {
      // Starts from one per subtree, then adds each subtree's estimate, saturating at every step
      // so the sum cannot overflow.
      uint64_t sum = n.subs.size();
      for (const Node& s : n.subs) sum = sat(sum + estimate(s, cap));
      return sum;
    }
    case Node::Kind::kRepetition: {
      // Bounded repetitions count max copies (at least one); unbounded ones count min plus one.
      uint64_t copies = n.max ? std::max<uint64_t>(*n.max, 1) : uint64_t(n.min) + 1;
      uint64_t sub = estimate(n.subs[0], cap);
      // Compares against cap / sub instead of multiplying, so a huge count returns cap without
      // overflowing uint64. For example, sub 10, cap 1000 and copies 200 give 200 > 100, which
      // returns 1000.
      if (sub != 0 && copies > cap / sub) return cap;
      return sat(sub * copies + copies);
    }
  }
  return cap;
}

// Whether every literal is valid UTF-8 and every byte class ASCII, so that the pattern can be
// compiled in RE2's UTF-8 mode.
bool fits_utf8(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kLiteral:
      return utf8::is_valid(n.literal);
    case Node::Kind::kClass:
      return !n.bytes_class || n.ranges.empty() || n.ranges.back().hi < 0x80;
    default:
      // Nodes without subtrees, such as empty or look nodes, have an empty list, for which all_of
      // is true.
      return std::all_of(n.subs.begin(), n.subs.end(), fits_utf8);
  }
}

}  // namespace

Result<Re2Translation> translate_to_re2(const Node& root, size_t max_bytes) {
  const uint64_t instructions = estimate(root, max_bytes);
  // Example: max_bytes 16000 rejects trees estimated at 1000 instructions or more. Because
  // estimate saturates at max_bytes, the comparison stays meaningful for huge trees.
  if (instructions >= max_bytes / 16) {
    return Error::invalid_input("translated pattern exceeds the size limit");
  }
  const bool utf8 = fits_utf8(root);
  // The text limit is four times the byte budget; false selects the exact, not the relaxed,
  // assertions.
  Translator t(4 * max_bytes, utf8, false);
  try {
    t.emit(root, 1);
  } catch (const TooLarge&) {
    return Error::invalid_input("translated pattern exceeds the size limit");
  }
  // The flags are copied before take() moves the text out.
  Re2Translation out = t.info();
  out.pattern = t.take();
  out.utf8 = utf8;
  out.estimated_instructions = instructions;
  // The relaxed pattern is built only when some assertion was approximated; otherwise
  // relaxed_pattern stays empty.
  if (out.unicode_word || out.crlf || out.half_word) {
    Translator r(4 * max_bytes, utf8, true);
    try {
      r.emit(root, 1);
    } catch (const TooLarge&) {
      return Error::invalid_input("translated pattern exceeds the size limit");
    }
    out.relaxed_pattern = r.take();
  }
  return out;
}

}  // namespace korvane::verify
