/*
 * Parses a regular-expression pattern into a Node tree and reports syntax errors as a message with
 * a caret line under the offending span. A recursive-descent Parser reads the pattern once,
 * holding the position, the active flags and capture bookkeeping. Errors are thrown as SyntaxError
 * and caught at the two public entry points, which either format the message or return the raw
 * span. Case folding, negation and class set operations are done while parsing, so the tree holds
 * only literals, classes, looks, repetitions, captures, concatenations and alternations.
 * make_concat and make_alternation simplify as they build: nested lists flatten, adjacent literals
 * merge, alternations of single characters become one class, and shared leading elements are
 * lifted out.
 */
#include "core/regex_syntax.h"

#include <algorithm>
#include <utility>

#include "core/regex_unicode.h"
#include "core/utf8.h"

namespace korvane::verify {
namespace {

namespace uc = unicode;

// The inline flags in force. A group saves them on entry and restores them at its ')'. Multi-line
// anchors and Unicode mode start on, and every other flag starts off.
struct Flags {
  bool i = false;  // case-insensitive
  bool m = true;   // multi-line anchors
  bool s = false;  // dot matches line feed
  bool U = false;  // swap greed
  bool u = true;   // Unicode mode
  bool x = false;  // ignore whitespace, # comments
  bool R = false;  // CRLF line terminators
};

// A parse failure: what, and the byte span of the pattern it concerns. Thrown inside the parser
// only; parse_regex turns it into an Error.
struct SyntaxError {
  std::string what;
  // Byte offsets into the pattern. Both consumers clamp them, so they may lie past its end or out
  // of order.
  size_t start;
  size_t end;
};

// Display width of pattern[start, end) in characters, for the caret line.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Counts only bytes that are not UTF-8 continuation bytes (10xxxxxx), so a multi-byte
    // character takes one column.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// A single-line pattern gets one indented copy with carets under the span. A pattern holding a
// newline gets a numbered listing between divider lines instead. Both end with "error: " and the
// text.
std::string format_error(std::string_view pattern, const SyntaxError& e) {
  std::string out = "regex parse error:\n";
  size_t start = std::min(e.start, pattern.size());
  // Forces start <= end <= size. For example, start 9 and end 4 in a 5-byte pattern give start 5
  // and end 5.
  size_t end = std::clamp(e.end, start, pattern.size());
  if (pattern.find('\n') == std::string_view::npos) {
    out += "    ";
    out += pattern;
    out += "\n    ";
    out.append(char_count(pattern.substr(0, start)), ' ');
    // At least one caret is drawn, so an empty span, such as the end of the pattern, still gets a
    // marker.
    out.append(std::max<size_t>(1, char_count(pattern.substr(start, end - start))), '^');
    out += "\n";
  } else {
    // Multi-line patterns: numbered lines, the offending line marked.
    std::string divider(79, '~');
    out += divider + "\n";
    size_t line_start = 0, line_no = 1;
    size_t lines = size_t(std::count(pattern.begin(), pattern.end(), '\n')) + 1;
    size_t width = std::to_string(lines).size();
    while (line_start <= pattern.size()) {
      size_t nl = pattern.find('\n', line_start);
      size_t line_end = nl == std::string_view::npos ? pattern.size() : nl;
      std::string num = std::to_string(line_no);
      out.append(width - num.size(), ' ');
      out += num + ": ";
      out += pattern.substr(line_start, line_end - line_start);
      out += "\n";
      // The caret line goes under the line holding start. A start equal to line_end, at the
      // newline itself, belongs to this line and not to the next, which begins one byte later.
      if (start >= line_start && start <= line_end) {
        out.append(width + 2, ' ');
        out.append(char_count(pattern.substr(line_start, start - line_start)), ' ');
        // A span that runs past this line's newline is cut at the line's end.
        size_t stop = std::min(end, line_end);
        out.append(std::max<size_t>(1, char_count(pattern.substr(start, stop - start))), '^');
        out += "\n";
      }
      if (nl == std::string_view::npos) break;
      line_start = nl + 1;
      ++line_no;
    }
    out += divider + "\n";
  }
  out += "error: " + e.what;
  return out;
}

Node literal_node(std::string bytes) {
  Node n;
  n.kind = Node::Kind::kLiteral;
  n.literal = std::move(bytes);
  return n;
}

Node look_node(Look look) {
  Node n;
  n.kind = Node::Kind::kLook;
  n.look = look;
  return n;
}

// A class node, or a literal when the class holds exactly one character or byte.
Node class_node(std::vector<ClassRange> ranges, bool bytes) {
  if (ranges.size() == 1 && ranges[0].lo == ranges[0].hi) {
    std::string lit;
    if (bytes) {
      lit.push_back(char(ranges[0].lo));
    } else {
      utf8::append(lit, ranges[0].lo);
    }
    // For example [a] becomes the literal "a", which make_concat can then merge with neighbouring
    // literals.
    return literal_node(std::move(lit));
  }
  Node n;
  n.kind = Node::Kind::kClass;
  n.bytes_class = bytes;
  n.ranges = std::move(ranges);
  return n;
}

Node repetition_node(Node sub, uint32_t min, std::optional<uint32_t> max, bool greedy) {
  // x{0} and x{0,0} can only match empty and become an empty node. x{1} and x{1,1} are just the
  // sub-node. An unset max never equals 0 or 1 here.
  if (min == 0 && max == 0u) return Node{};
  if (min == 1 && max == 1u) return sub;
  Node n;
  n.kind = Node::Kind::kRepetition;
  n.min = min;
  n.max = max;
  n.greedy = greedy;
  n.subs.push_back(std::move(sub));
  return n;
}

// The single scalar value a literal encodes, if it encodes exactly one.
std::optional<uint32_t> single_char(const std::string& lit) {
  // Only a literal whose first encoded sequence spans all of its bytes counts as one character.
  if (utf8::sequence_length(lit, 0) != lit.size()) return std::nullopt;
  return utf8::decode_at(lit, 0);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

uint32_t hex_value(char c) {
  if (c >= '0' && c <= '9') return uint32_t(c - '0');
  if (c >= 'a' && c <= 'f') return uint32_t(c - 'a' + 10);
  return uint32_t(c - 'A' + 10);
}

// Characters that stand for themselves after a backslash: printable ASCII other than letters,
// digits, '<' and '>', including space. Letters, digits, '<' and '>' are handled or rejected
// elsewhere in parse_escape. Non-ASCII characters are also excluded.
bool is_meta_or_escapable(uint32_t c) {
  if (c >= 0x80) return false;
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return false;
  if (c == '<' || c == '>') return false;
  return c >= 0x20 && c < 0x7F;
}

// What an escape sequence stands for.
struct Escape {
  enum Kind { kChar, kClass, kLook } kind = kChar;
  uint32_t c = 0;                  // kChar: a code point, or a byte when `byte`
  bool byte = false;               // kChar from a hex escape in bytes mode
  std::vector<ClassRange> ranges;  // kClass, already folded and negated
  bool bytes_class = false;
  Look look = Look::kStartText;
};

// Build one Parser per pattern and call run once. pos_, flags_, captures_, ci_ and names_ are
// never reset.
class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  ParsedRegex run() {
    ParsedRegex out;
    // At depth 0, parse_alternation stops only at the end, because a ')' there fails. The whole
    // pattern is therefore consumed here.
    auto [node, height] = parse_alternation(0);
    // enter() checks only the depth of groups and brackets during descent. Height also counts
    // repetitions, multi-item concatenations and alternations, so this check catches trees that
    // grew tall without deep parentheses.
    if (height > kNestLimit) {
      throw SyntaxError{"exceed the maximum number of nested parentheses/brackets (" +
                            std::to_string(kNestLimit) + ")",
                        0, p_.size()};
    }
    out.root = std::move(node);
    // Records whether (?i) was switched on anywhere, even inside a group that later restored the
    // flags.
    out.case_insensitive = ci_;
    out.captures = captures_;
    return out;
  }

 private:
  // One element of the current branch before the branch becomes a concatenation. start is where it
  // began and height feeds the nesting check.
  struct Item {
    Node node;
    uint32_t height = 0;
    bool repeatable = true;  // false for flag groups
    size_t start = 0;
  };

  bool eof() const { return pos_ >= p_.size(); }
  // Returns '\0' past the end, so lookahead tests such as peek(1) need no bounds checks.
  char peek(size_t ahead = 0) const { return pos_ + ahead < p_.size() ? p_[pos_ + ahead] : '\0'; }
  bool starts_with(std::string_view s) const { return p_.substr(pos_).starts_with(s); }

  [[noreturn]] void fail(std::string what, size_t start, size_t end) {
    throw SyntaxError{std::move(what), start, end};
  }

  // Decodes the character at pos_ and advances past it.
  uint32_t next_char() {
    // A length of 0 means the bytes at pos_ do not start a valid UTF-8 sequence.
    size_t len = utf8::sequence_length(p_, pos_);
    if (len == 0) fail("pattern is not valid UTF-8", pos_, pos_ + 1);
    std::string cur(p_.substr(pos_, len));
    pos_ += len;
    // cur holds exactly one sequence, so single_char decodes it.
    return *single_char(cur);
  }

  // Only under (?x): skips whitespace, and # comments up to the newline, which the next round then
  // skips. Without x it does nothing, so spaces stay literal.
  void skip_space() {
    if (!flags_.x) return;
    while (!eof()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '#') {
        while (!eof() && peek() != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // Fails when a group or bracket would open deeper than kNestLimit. The error points at its
  // opening character.
  void enter(uint32_t depth, size_t start) {
    if (depth > kNestLimit) {
      fail("exceed the maximum number of nested parentheses/brackets (" +
               std::to_string(kNestLimit) + ")",
           start, start + 1);
    }
  }

  // Parses alternatives up to a ')' (not consumed) or the end. Returns the node and its nesting
  // height (groups, classes, repetitions, concatenations and alternations).
  std::pair<Node, uint32_t> parse_alternation(uint32_t depth) {
    std::vector<Node> branches;
    uint32_t max_branch = 0;
    std::vector<Item> items;
    // Closes the current branch. Its height is its tallest item's, plus one when two or more items
    // form a concatenation. The items are moved into one concatenation node and cleared for the
    // next branch.
    auto finish_branch = [&] {
      uint32_t h = 0;
      for (const auto& it : items) h = std::max(h, it.height);
      if (items.size() >= 2) ++h;
      max_branch = std::max(max_branch, h);
      std::vector<Node> nodes;
      nodes.reserve(items.size());
      for (auto& it : items) nodes.push_back(std::move(it.node));
      items.clear();
      branches.push_back(make_concat(std::move(nodes)));
    };
    while (true) {
      skip_space();
      // The end also stops a branch inside a group. parse_group then finds no ')' and reports the
      // group as unclosed.
      if (eof()) break;
      char c = peek();
      size_t start = pos_;
      if (c == '|') {
        ++pos_;
        finish_branch();
        continue;
      }
      if (c == ')') {
        // A ')' inside a group is left for parse_group to consume and check.
        if (depth == 0) fail("unopened group", pos_, pos_ + 1);
        break;
      }
      // A postfix operator applies to the last item: '*' is {0,}, '+' is {1,} and '?' is {0,1}.
      if (c == '*' || c == '+' || c == '?') {
        ++pos_;
        uint32_t min = c == '+' ? 1 : 0;
        std::optional<uint32_t> max;
        if (c == '?') max = 1;
        apply_repetition(items, start, min, max);
        continue;
      }
      if (c == '{') {
        // Checked before parse_counted, so a '{' with nothing to repeat reports the missing
        // expression rather than a count error.
        if (items.empty() || !items.back().repeatable) {
          fail("repetition operator missing expression", pos_, pos_ + 1);
        }
        auto [min, max] = parse_counted();
        apply_repetition(items, start, min, max);
        continue;
      }
      Item item;
      item.start = start;
      if (c == '(') {
        // parse_group sets item.height through the reference.
        if (auto group = parse_group(depth, item.height)) {
          item.node = std::move(*group);
        } else {
          // The flag-group item still enters the branch, so a following '*' or '{n}' fails as
          // having nothing to repeat.
          item.repeatable = false;  // a flag group: (?i)
        }
      } else if (c == '[') {
        // A bracket counts one level deeper than the branch it sits in. Without u, its class is
        // over bytes 0-255.
        auto [ranges, h] = parse_bracket(depth + 1);
        item.node = class_node(std::move(ranges), !flags_.u);
        item.height = h;
      } else if (c == '.') {
        ++pos_;
        item.node = dot();
      } else if (c == '^') {
        ++pos_;
        // Without m, '^' is start of text. With m it is start of line, recognising CRLF under R.
        item.node = look_node(!flags_.m  ? Look::kStartText
                              : flags_.R ? Look::kStartLineCrlf
                                         : Look::kStartLine);
      } else if (c == '$') {
        ++pos_;
        item.node = look_node(!flags_.m  ? Look::kEndText
                              : flags_.R ? Look::kEndLineCrlf
                                         : Look::kEndLine);
      } else if (c == '\\') {
        Escape e = parse_escape(false);
        item.node = escape_node(std::move(e));
      } else {
        // Any other character stands for itself, folded under (?i).
        uint32_t ch = next_char();
        item.node = char_node(ch, start);
      }
      items.push_back(std::move(item));
    }
    finish_branch();
    // A lone branch is returned as it is. An alternation adds one level of height above its
    // tallest branch.
    if (branches.size() == 1) return {std::move(branches[0]), max_branch};
    return {make_alternation(std::move(branches)), max_branch + 1};
  }

  void apply_repetition(std::vector<Item>& items, size_t op_start, uint32_t min,
                        std::optional<uint32_t> max) {
    if (items.empty() || !items.back().repeatable) {
      fail("repetition operator missing expression", op_start, op_start + 1);
    }
    // A '?' right after the operator makes it lazy. Under (?U) the meaning swaps, so a plain
    // operator is lazy and '?' makes it greedy.
    bool lazy = false;
    if (peek() == '?') {
      lazy = true;
      ++pos_;
    }
    bool greedy = flags_.U ? lazy : !lazy;
    Item& last = items.back();
    last.node = repetition_node(std::move(last.node), min, max, greedy);
    // Repetitions stack: x** wraps x twice and gives height 2.
    last.height += 1;
  }

  uint32_t parse_decimal() {
    skip_space();
    size_t start = pos_;
    uint64_t v = 0;
    while (!eof() && peek() >= '0' && peek() <= '9') {
      // Accumulates in 64 bits and fails as soon as the value passes 0xFFFFFFFF, e.g. at the last
      // digit of {4294967296}.
      v = v * 10 + uint64_t(peek() - '0');
      if (v > 0xFFFFFFFFull) fail("decimal literal invalid", start, pos_ + 1);
      ++pos_;
    }
    // No digits at all: at the end this is an unclosed count, otherwise a non-digit stands where a
    // number belongs, as in {a}.
    if (pos_ == start) {
      if (eof()) fail("unclosed counted repetition", start, start);
      fail("repetition quantifier expects a valid decimal", start, pos_ + 1);
    }
    skip_space();
    return uint32_t(v);
  }

  std::pair<uint32_t, std::optional<uint32_t>> parse_counted() {
    size_t open = pos_;
    ++pos_;  // '{'
    if (eof()) fail("unclosed counted repetition", open, open + 1);
    uint32_t min = parse_decimal();
    // {n} means exactly n, {n,} leaves max unset (unbounded), and {n,m} requires n <= m.
    std::optional<uint32_t> max = min;
    if (peek() == ',') {
      ++pos_;
      skip_space();
      if (peek() == '}') {
        max.reset();
      } else {
        if (eof()) fail("unclosed counted repetition", open, pos_);
        max = parse_decimal();
      }
    }
    if (peek() != '}') fail("unclosed counted repetition", open, pos_);
    ++pos_;
    if (max && min > *max) {
      fail("invalid repetition count range, the start must be <= the end", open, pos_);
    }
    return {min, max};
  }

  // At '('. Returns the group's node, or nothing for a flag group such as (?i), whose flags then
  // hold for the rest of the enclosing group.
  std::optional<Node> parse_group(uint32_t depth, uint32_t& height) {
    size_t open = pos_;
    ++pos_;
    enter(depth + 1, open);
    std::optional<std::string> name;
    bool capture = true;
    // Flags are saved here and restored at this group's ')'. Flags set inside, even by a nested
    // flag group, therefore end with the group.
    Flags saved = flags_;
    if (peek() == '?') {
      ++pos_;
      // Look-around is rejected. The error span covers "(?" plus the one or two operator
      // characters.
      if (starts_with("=") || starts_with("!") || starts_with("<=") || starts_with("<!")) {
        fail("look-around, including look-ahead and look-behind, is not supported", open,
             pos_ + (peek() == '<' ? 2 : 1));
      }
      // (?P<name>...) and (?<name>...) are named captures.
      if (starts_with("P<") || starts_with("<")) {
        pos_ += peek() == 'P' ? 2 : 1;
        name = parse_group_name(open);
      } else {
        // (?flags:...) is a non-capturing group with its own flags. (?flags) returns before flags_
        // is restored, so its flags hold until the enclosing group ends.
        capture = false;
        // A flag group: its flags stay set for the rest of the enclosing group.
        if (parse_flags(open)) return std::nullopt;
      }
    }
    uint32_t index = 0;
    // Captures are numbered from 1 in order of their opening parenthesis. The number is taken
    // before the body is parsed, so outer groups get lower numbers than inner ones.
    if (capture) index = ++captures_;
    auto [inner, h] = parse_alternation(depth + 1);
    if (peek() != ')') fail("unclosed group", open, open + 1);
    ++pos_;
    flags_ = saved;
    // A group is one level taller than its body.
    height = h + 1;
    // A non-capturing group leaves no node of its own; its body takes its place.
    if (!capture) return std::move(inner);
    Node n;
    n.kind = Node::Kind::kCapture;
    n.capture_index = index;
    if (name) n.capture_name = *name;
    n.subs.push_back(std::move(inner));
    return n;
  }

  std::string parse_group_name(size_t open) {
    size_t start = pos_;
    while (!eof() && peek() != '>') {
      size_t at = pos_;
      uint32_t c = next_char();
      // A name starts with an ASCII letter, '_' or any non-ASCII character. Later characters may
      // also be digits, '.', '[' or ']'.
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
      bool ok = at == start ? letter
                            : letter || (c >= '0' && c <= '9') || c == '.' || c == '[' || c == ']';
      if (!ok) fail("invalid capture group character", at, pos_);
    }
    if (eof()) fail("unclosed capture group name", start, pos_);
    if (pos_ == start) fail("empty capture group name", pos_, pos_);
    std::string name(p_.substr(start, pos_ - start));
    ++pos_;  // '>'
    // Names must be unique across the whole pattern, since names_ keeps every one seen.
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
      fail("duplicate capture group name", start, start + name.size());
    }
    names_.push_back(name);
    (void)open;
    return name;
  }

  // After "(?". Parses flags up to ':' (returns false: a group follows, with the flags applied)
  // or ')' (returns true: a flag group; the flags now apply).
  bool parse_flags(size_t open) {
    // For example (?i-s:...) sets i and clears s. Each flag may appear once, at most one '-' is
    // allowed, and at least one flag must follow it, so (?i-) fails.
    bool negate = false;
    size_t negate_at = 0;
    bool any_after_negate = false;
    std::string seen;
    while (true) {
      if (eof()) fail("expected flag but got end of regex", pos_, pos_);
      char c = peek();
      if (c == ':' || c == ')') {
        if (negate && !any_after_negate) {
          fail("dangling flag negation operator", negate_at, negate_at + 1);
        }
        ++pos_;
        // ')' ends a flag group (true), and ':' begins a group body (false). Either way the
        // character is consumed.
        return c == ')';
      }
      if (c == '-') {
        if (negate) fail("flag negation operator repeated", pos_, pos_ + 1);
        negate = true;
        negate_at = pos_;
        ++pos_;
        continue;
      }
      bool* flag = nullptr;
      switch (c) {
        case 'i':
          flag = &flags_.i;
          break;
        case 'm':
          flag = &flags_.m;
          break;
        case 's':
          flag = &flags_.s;
          break;
        case 'U':
          flag = &flags_.U;
          break;
        case 'u':
          flag = &flags_.u;
          break;
        case 'x':
          flag = &flags_.x;
          break;
        case 'R':
          flag = &flags_.R;
          break;
        default: {
          size_t at = pos_;
          // The error span covers the whole, possibly multi-byte, character.
          size_t len = std::max<size_t>(1, utf8::sequence_length(p_, pos_));
          fail("unrecognized flag", at, at + len);
        }
      }
      if (seen.find(c) != std::string::npos) fail("duplicate flag", pos_, pos_ + 1);
      seen.push_back(c);
      *flag = !negate;
      // ci_ only ever turns on; clearing i later does not reset it.
      if (c == 'i' && !negate) ci_ = true;
      if (negate) any_after_negate = true;
      ++pos_;
    }
    (void)open;
  }

  Node dot() const {
    std::vector<ClassRange> r;
    // '.' becomes a class up to uc::kMaxScalar in Unicode mode, or 0xFF in bytes mode. Without s
    // it leaves out '\n', and under R also '\r'.
    uint32_t top = flags_.u ? uc::kMaxScalar : 0xFF;
    if (flags_.s) {
      r = {{0, top}};
    } else if (flags_.R) {
      r = {{0, '\n' - 1}, {'\n' + 1, '\r' - 1}, {'\r' + 1, top}};
    } else {
      r = {{0, '\n' - 1}, {'\n' + 1, top}};
    }
    // Surrogates are not scalar values, so the dot class never contains them.
    if (flags_.u) r = uc::subtract(r, {{0xD800, 0xDFFF}});
    return class_node(std::move(r), !flags_.u);
  }

  // A literal character of the pattern, case-folded under (?i).
  Node char_node(uint32_t c, size_t start) {
    if (!flags_.u) {
      // In bytes mode only ASCII may be written literally. Higher bytes need a \x escape, which
      // reaches byte_node directly.
      if (c > 0x7F) fail("Unicode not allowed here", start, pos_);
      return byte_node(uint8_t(c));
    }
    if (flags_.i) {
      // Under (?i), a character whose simple case orbit has more than one member becomes a class
      // of every member.
      auto orbit = uc::simple_case_orbit(c);
      if (orbit.size() > 1) {
        std::vector<ClassRange> r;
        for (uint32_t m : orbit) r.push_back({m, m});
        uc::canonicalize(r);
        return class_node(std::move(r), false);
      }
    }
    std::string lit;
    utf8::append(lit, c);
    return literal_node(std::move(lit));
  }

  Node byte_node(uint8_t b) const {
    // ASCII letters fold on the 0x20 bit. 'A' | 0x20 gives 'a', and lo - 32 gives 'A' back, so
    // either letter yields the class [Aa].
    if (flags_.i && ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'))) {
      uint32_t lo = b | 0x20;
      return class_node({{lo - 32, lo - 32}, {lo, lo}}, true);
    }
    return literal_node(std::string(1, char(b)));
  }

  Node escape_node(Escape e) {
    switch (e.kind) {
      case Escape::kLook:
        return look_node(e.look);
      case Escape::kClass:
        return class_node(std::move(e.ranges), e.bytes_class);
      case Escape::kChar:
        break;
    }
    // A hex escape in bytes mode names a raw byte. Every other kChar escape is a character, folded
    // under (?i).
    if (e.byte) return byte_node(uint8_t(e.c));
    return char_node(e.c, pos_);
  }

  uint32_t parse_hex(size_t esc_start, size_t digits) {
    // With braces, any number of hex digits may follow; without them, exactly 2, 4 or 8 digits.
    if (peek() == '{') {
      size_t open = pos_;
      ++pos_;
      size_t start = pos_;
      uint64_t v = 0;
      while (!eof() && peek() != '}') {
        if (!is_hex(peek())) fail("invalid hexadecimal digit", pos_, pos_ + 1);
        v = v * 16 + hex_value(peek());
        // Saturates at 0x110000, so a long run of digits cannot overflow and still fails the
        // scalar check below.
        if (v > 0x10FFFF) v = 0x110000;
        ++pos_;
      }
      if (eof()) fail("incomplete escape sequence, reached end of pattern prematurely", open, pos_);
      if (pos_ == start) fail("hexadecimal literal empty", esc_start, pos_ + 1);
      ++pos_;
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        fail("hexadecimal literal is not a Unicode scalar value", esc_start, pos_);
      }
      return uint32_t(v);
    }
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      if (eof()) {
        fail("incomplete escape sequence, reached end of pattern prematurely", esc_start, pos_);
      }
      if (!is_hex(peek())) fail("invalid hexadecimal digit", pos_, pos_ + 1);
      v = v * 16 + hex_value(peek());
      ++pos_;
    }
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
      fail("hexadecimal literal is not a Unicode scalar value", esc_start, pos_);
    }
    return v;
  }

  // Folding happens before negation, so under (?i) [^a] leaves out both 'a' and 'A'. The
  // negation's top is 0xFF for bytes and uc::kMaxScalar otherwise.
  std::vector<ClassRange> finish_class(std::vector<ClassRange> r, bool negated, bool bytes) {
    if (flags_.i) {
      if (bytes) {
        uc::case_fold_ascii(r);
      } else {
        uc::case_fold_simple(r);
      }
    }
    if (negated) r = uc::negate(r, bytes ? 0xFF : uc::kMaxScalar);
    return r;
  }

  // At '\\'. In a class (`in_class`), assertions are not allowed.
  Escape parse_escape(bool in_class) {
    size_t start = pos_;
    ++pos_;
    if (eof()) {
      fail("incomplete escape sequence, reached end of pattern prematurely", start, pos_);
    }
    Escape e;
    // Byte length of the character after the backslash, used for the error span at the end.
    size_t len = std::max<size_t>(1, utf8::sequence_length(p_, pos_));
    char c = peek();
    // Assertions are zero-width, so they cannot be members of a class.
    auto look = [&](Look l) {
      if (in_class) fail("invalid escape sequence found in character class", start, pos_);
      e.kind = Escape::kLook;
      e.look = l;
      return e;
    };
    switch (c) {
      case 'a':
        ++pos_;
        e.c = 7;
        return e;
      case 'f':
        ++pos_;
        e.c = '\f';
        return e;
      case 't':
        ++pos_;
        e.c = '\t';
        return e;
      case 'n':
        ++pos_;
        e.c = '\n';
        return e;
      case 'r':
        ++pos_;
        e.c = '\r';
        return e;
      case 'v':
        ++pos_;
        e.c = '\v';
        return e;
      case 'x':
      case 'u':
      case 'U': {
        ++pos_;
        e.c = parse_hex(start, c == 'x' ? 2 : c == 'u' ? 4 : 8);
        // In bytes mode a hex escape names a byte, so its value must be at most 0xFF.
        if (!flags_.u) {
          if (e.c > 0xFF) fail("Unicode not allowed here", start, pos_);
          e.byte = true;
        }
        return e;
      }
      case 'd':
      case 'D':
      case 's':
      case 'S':
      case 'w':
      case 'W': {
        ++pos_;
        // Setting the case bit maps D, S and W to d, s and w. An upper-case letter therefore means
        // the negated class.
        char lower = char(c | 0x20);
        bool negated = c != lower;
        std::vector<ClassRange> r = flags_.u ? uc::perl_class(lower) : uc::ascii_perl_class(lower);
        e.kind = Escape::kClass;
        e.bytes_class = !flags_.u;
        e.ranges = finish_class(std::move(r), negated, !flags_.u);
        return e;
      }
      case 'p':
      case 'P':
        return unicode_class_escape(start, c == 'P');
      case 'A':
        ++pos_;
        return look(Look::kStartText);
      case 'z':
        ++pos_;
        return look(Look::kEndText);
      case '<':
        ++pos_;
        return look(flags_.u ? Look::kWordStartUnicode : Look::kWordStartAscii);
      case '>':
        ++pos_;
        return look(flags_.u ? Look::kWordEndUnicode : Look::kWordEndAscii);
      case 'B':
        ++pos_;
        return look(flags_.u ? Look::kNotWordUnicode : Look::kNotWordAscii);
      case 'b': {
        ++pos_;
        if (in_class) fail("invalid escape sequence found in character class", start, pos_);
        // The special forms are \b{start}, \b{end}, \b{start-half} and \b{end-half}. The form is
        // taken only when a lower-case letter or '-' follows the brace, so \b{3} is a word
        // boundary followed by a count.
        if (peek() == '{' && ((peek(1) >= 'a' && peek(1) <= 'z') || peek(1) == '-')) {
          size_t open = pos_;
          size_t close = p_.find('}', pos_);
          if (close == std::string_view::npos) {
            fail(
                "special word boundary assertion is either unclosed or contains an invalid "
                "character",
                open, p_.size());
          }
          std::string_view name = p_.substr(pos_ + 1, close - pos_ - 1);
          pos_ = close + 1;
          bool u = flags_.u;
          if (name == "start") return look(u ? Look::kWordStartUnicode : Look::kWordStartAscii);
          if (name == "end") return look(u ? Look::kWordEndUnicode : Look::kWordEndAscii);
          if (name == "start-half") {
            return look(u ? Look::kWordStartHalfUnicode : Look::kWordStartHalfAscii);
          }
          if (name == "end-half") {
            return look(u ? Look::kWordEndHalfUnicode : Look::kWordEndHalfAscii);
          }
          fail(
              "unrecognized special word boundary assertion, valid choices are: start, end, "
              "start-half or end-half",
              open, pos_);
        }
        return look(flags_.u ? Look::kWordUnicode : Look::kWordAscii);
      }
      default:
        break;
    }
    // A digit after the backslash would be a backreference, which is rejected.
    if (c >= '0' && c <= '9') fail("backreferences are not supported", start, pos_ + 1);
    uint32_t ch = next_char();
    // Escaped punctuation such as \. or \* stands for itself.
    if (is_meta_or_escapable(ch)) {
      e.c = ch;
      return e;
    }
    fail("unrecognized escape sequence", start, start + 1 + len);
  }

  // At the letter of \p or \P.
  Escape unicode_class_escape(size_t start, bool negated) {
    // Accepted forms: \pL with a one-character name, \p{Name}, \p{name=value} or \p{name:value},
    // and \p{name!=value}. The != form flips negation, as does a leading ^ inside the braces. \P
    // starts out negated, so \P{^L} equals \p{L}.
    ++pos_;
    if (eof()) {
      fail("incomplete escape sequence, reached end of pattern prematurely", start, pos_);
    }
    std::string name;
    std::optional<std::string> value;
    if (peek() == '{') {
      size_t close = p_.find('}', pos_);
      if (close == std::string_view::npos) {
        fail("incomplete escape sequence, reached end of pattern prematurely", start, p_.size());
      }
      std::string body(p_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
      if (!body.empty() && body[0] == '^') {
        negated = !negated;
        body.erase(0, 1);
      }
      size_t op = body.find_first_of("=:");
      size_t ne = body.find("!=");
      // '!=' is chosen only when it comes before any '=' or ':'.
      if (ne != std::string::npos && (op == std::string::npos || ne < op)) {
        name = body.substr(0, ne);
        value = body.substr(ne + 2);
        negated = !negated;
      } else if (op != std::string::npos) {
        name = body.substr(0, op);
        value = body.substr(op + 1);
      } else {
        name = body;
      }
    } else {
      name.assign(p_.substr(pos_, std::max<size_t>(1, utf8::sequence_length(p_, pos_))));
      pos_ += name.size();
    }
    // Checked after the name is read, so the error span covers the whole escape.
    if (!flags_.u) fail("Unicode not allowed here", start, pos_);
    std::string error;
    auto ranges =
        uc::property(name, value ? std::optional<std::string_view>(*value) : std::nullopt, error);
    if (!ranges) fail(error, start, pos_);
    Escape e;
    e.kind = Escape::kClass;
    e.ranges = finish_class(std::move(*ranges), negated, false);
    return e;
  }

  // At '['. Returns the bracket's set (folded and negated as the flags say) and its height.
  std::pair<std::vector<ClassRange>, uint32_t> parse_bracket(uint32_t depth) {
    size_t open = pos_;
    // Fails before consuming '[' when brackets nest deeper than kNestLimit.
    enter(depth, open);
    ++pos_;
    skip_space();
    bool negated = false;
    if (peek() == '^') {
      negated = true;
      ++pos_;
    }
    // first = true lets a ']' right after '[' or '[^' be a literal member, as in []a].
    auto [set, h] = parse_class_union(open, depth, true);
    while (true) {
      skip_space();
      // Set operators apply left to right between unions: && intersects, -- subtracts and ~~ keeps
      // the symmetric difference. For example [a-z--aeiou] holds the other lower-case letters.
      int op = starts_with("&&") ? 0 : starts_with("--") ? 1 : starts_with("~~") ? 2 : -1;
      if (op < 0) break;
      pos_ += 2;
      auto [rhs, rh] = parse_class_union(open, depth, false);
      set = op == 0   ? uc::intersect(set, rhs)
            : op == 1 ? uc::subtract(set, rhs)
                      : uc::symmetric_difference(set, rhs);
      // Each operation adds one level of height above its taller side.
      h = std::max(h, rh) + 1;
    }
    if (eof() || peek() != ']') fail("unclosed character class", open, open + 1);
    ++pos_;
    // Folding and negation apply to the whole bracket's result. Nested brackets were already
    // finished on their own, and the bracket adds one more level of height.
    return {finish_class(std::move(set), negated, !flags_.u), h + 1};
  }

  // One character of a class: a literal or an escape that stands for one character.
  struct ClassAtom {
    bool is_char = true;
    uint32_t c = 0;
    std::vector<ClassRange> ranges;  // when !is_char
  };

  ClassAtom parse_class_atom() {
    ClassAtom a;
    size_t start = pos_;
    if (peek() == '\\') {
      // Inside a class an escape stands for one character or a class. Assertions fail inside
      // parse_escape.
      Escape e = parse_escape(true);
      if (e.kind == Escape::kClass) {
        a.is_char = false;
        a.ranges = std::move(e.ranges);
        return a;
      }
      a.c = e.c;
      return a;
    }
    a.c = next_char();
    // In bytes mode a literal class member must be ASCII.
    if (!flags_.u && a.c > 0x7F) fail("Unicode not allowed here", start, pos_);
    return a;
  }

  std::pair<std::vector<ClassRange>, uint32_t> parse_class_union(size_t open, uint32_t depth,
                                                                 bool first) {
    std::vector<ClassRange> set;
    uint32_t h = 0;
    size_t count = 0;
    while (true) {
      skip_space();
      if (eof()) fail("unclosed character class", open, open + 1);
      char c = peek();
      // A ']' ends the union, except as the very first member of a bracket.
      if (c == ']' && !(first && count == 0)) break;
      // && and ~~ always end a union. -- ends it only after a member, so dashes at the start are
      // read as class members.
      if (starts_with("&&") || starts_with("~~") || (starts_with("--") && count > 0)) break;
      if (c == '[') {
        // '[' begins a POSIX class such as [:alpha:] when it names a known one. Otherwise it
        // begins a nested bracket whose set is unioned in.
        if (auto posix = try_posix()) {
          set.insert(set.end(), posix->begin(), posix->end());
        } else {
          auto [inner, ih] = parse_bracket(depth + 1);
          set.insert(set.end(), inner.begin(), inner.end());
          h = std::max(h, ih);
        }
        ++count;
        continue;
      }
      size_t atom_start = pos_;
      ClassAtom lo = parse_class_atom();
      skip_space();
      // A '-' makes a range unless ']' or '-' follows it, or it is the last byte. A trailing '-'
      // is thus literal, and '--' stays the difference operator.
      if (peek() == '-' && peek(1) != ']' && peek(1) != '-' && pos_ + 1 < p_.size()) {
        size_t dash = pos_;
        ++pos_;
        skip_space();
        ClassAtom hi = parse_class_atom();
        // Range ends must be single characters, not classes such as \d.
        if (!lo.is_char || !hi.is_char) {
          fail("invalid range boundary, must be a literal", atom_start, pos_);
        }
        if (lo.c > hi.c) {
          fail("invalid character class range, the start must be <= the end", atom_start, pos_);
        }
        (void)dash;
        set.push_back({lo.c, hi.c});
      } else if (lo.is_char) {
        set.push_back({lo.c, lo.c});
      } else {
        set.insert(set.end(), lo.ranges.begin(), lo.ranges.end());
      }
      ++count;
    }
    uc::canonicalize(set);
    // Two or more members count as one more level of height.
    if (count >= 2) ++h;
    return {std::move(set), h};
  }

  // "[:name:]" or "[:^name:]" at pos_; advances past it when it is one.
  std::optional<std::vector<ClassRange>> try_posix() {
    // Returns nothing and consumes nothing when the text is not a known POSIX class, so the caller
    // parses a nested bracket instead.
    if (!starts_with("[:")) return std::nullopt;
    size_t close = p_.find(":]", pos_ + 2);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view name = p_.substr(pos_ + 2, close - pos_ - 2);
    bool negated = false;
    if (name.starts_with("^")) {
      negated = true;
      name.remove_prefix(1);
    }
    auto r = uc::posix_class(name);
    if (!r) return std::nullopt;
    pos_ = close + 2;
    // POSIX classes are ASCII; under (?i) they fold like any other class member, which the
    // enclosing bracket does.
    if (negated) return uc::negate(*r, flags_.u ? uc::kMaxScalar : 0xFF);
    return r;
  }

  std::string_view p_;
  size_t pos_ = 0;
  Flags flags_;
  // Counts the capturing groups opened so far, which is also the index of the most recent one.
  uint32_t captures_ = 0;
  bool ci_ = false;
  // Every capture name seen so far, checked for duplicates.
  std::vector<std::string> names_;
};

// For an alternation of single characters and classes: the union, as one class.
std::optional<Node> alternation_as_class(const std::vector<Node>& subs) {
  // Tries a Unicode class first, then a bytes class. Each alternative must be a class of that mode
  // or a literal of exactly one character (or byte). For example a|b|[0-9] becomes [0-9ab].
  for (bool bytes : {false, true}) {
    std::vector<ClassRange> r;
    bool ok = true;
    for (const Node& n : subs) {
      if (n.kind == Node::Kind::kClass && n.bytes_class == bytes) {
        r.insert(r.end(), n.ranges.begin(), n.ranges.end());
      } else if (n.kind == Node::Kind::kLiteral) {
        if (bytes) {
          if (n.literal.size() != 1) {
            ok = false;
            break;
          }
          r.push_back({uint8_t(n.literal[0]), uint8_t(n.literal[0])});
        } else {
          auto c = single_char(n.literal);
          if (!c) {
            ok = false;
            break;
          }
          r.push_back({*c, *c});
        }
      } else {
        ok = false;
        break;
      }
    }
    if (ok) {
      uc::canonicalize(r);
      return class_node(std::move(r), bytes);
    }
  }
  return std::nullopt;
}

// a b X | a b Y  ->  a b (?:X|Y), when every alternative is a concatenation and they share
// leading elements.
std::optional<Node> lift_common_prefix(std::vector<Node>& subs) {
  // Every alternative must be a concatenation. The shared length shrinks to the shortest common
  // run, and an alternative sharing nothing ends the attempt.
  if (subs.size() <= 1 || subs[0].kind != Node::Kind::kConcat) return std::nullopt;
  size_t len = subs[0].subs.size();
  for (size_t i = 1; i < subs.size(); ++i) {
    if (subs[i].kind != Node::Kind::kConcat) return std::nullopt;
    size_t k = 0;
    while (k < len && k < subs[i].subs.size() && subs[i].subs[k] == subs[0].subs[k]) ++k;
    len = k;
    if (len == 0) return std::nullopt;
  }
  // The prefix is moved out of the first alternative only. In the others those elements are equal
  // and are simply skipped.
  std::vector<Node> prefix(std::make_move_iterator(subs[0].subs.begin()),
                           std::make_move_iterator(subs[0].subs.begin() + ptrdiff_t(len)));
  std::vector<Node> suffixes;
  for (Node& s : subs) {
    std::vector<Node> rest(std::make_move_iterator(s.subs.begin() + ptrdiff_t(len)),
                           std::make_move_iterator(s.subs.end()));
    // For example a\db|a\dc gives a\d followed by the alternation of b and c, which
    // make_alternation turns into the class [bc].
    suffixes.push_back(make_concat(std::move(rest)));
  }
  prefix.push_back(make_alternation(std::move(suffixes)));
  return make_concat(std::move(prefix));
}

}  // namespace

// Flattens nested concatenations one level, drops empty nodes and merges runs of literals. For
// example "a", empty, "b", \d becomes "ab" followed by \d.
Node make_concat(std::vector<Node> subs) {
  std::vector<Node> out;
  std::optional<std::string> lit;
  auto flush = [&] {
    if (lit) out.push_back(literal_node(std::move(*lit)));
    lit.reset();
  };
  auto add = [&](Node&& n) {
    if (n.kind == Node::Kind::kEmpty) return;
    if (n.kind == Node::Kind::kLiteral) {
      if (lit) {
        *lit += n.literal;
      } else {
        lit = std::move(n.literal);
      }
      return;
    }
    flush();
    out.push_back(std::move(n));
  };
  for (Node& n : subs) {
    if (n.kind == Node::Kind::kConcat) {
      for (Node& m : n.subs) add(std::move(m));
    } else {
      add(std::move(n));
    }
  }
  flush();
  // No parts left gives an empty node; a single part is returned alone.
  if (out.empty()) return Node{};
  if (out.size() == 1) return std::move(out[0]);
  Node n;
  n.kind = Node::Kind::kConcat;
  n.subs = std::move(out);
  return n;
}

Node make_alternation(std::vector<Node> subs) {
  std::vector<Node> flat;
  for (Node& n : subs) {
    if (n.kind == Node::Kind::kAlternation) {
      // Nested alternations are flattened one level.
      for (Node& m : n.subs) flat.push_back(std::move(m));
    } else {
      flat.push_back(std::move(n));
    }
  }
  if (flat.empty()) return class_node({}, false);  // matches nothing
  if (flat.size() == 1) return std::move(flat[0]);
  // A single class is tried first, then lifting a shared prefix.
  if (auto cls = alternation_as_class(flat)) return std::move(*cls);
  if (auto lifted = lift_common_prefix(flat)) return std::move(*lifted);
  Node n;
  n.kind = Node::Kind::kAlternation;
  n.subs = std::move(flat);
  return n;
}

// A SyntaxError becomes an invalid-input error holding the formatted message with its caret line.
Result<ParsedRegex> parse_regex(std::string_view pattern) {
  try {
    Parser parser(pattern);
    return parser.run();
  } catch (const SyntaxError& e) {
    return Error::invalid_input(format_error(pattern, e));
  }
}

// The same check without formatting. It returns the error text with its span clamped to the
// pattern, or nothing when the pattern parses.
std::optional<RegexSyntaxError> regex_syntax_error(std::string_view pattern) {
  try {
    Parser parser(pattern);
    parser.run();
    return std::nullopt;
  } catch (const SyntaxError& e) {
    size_t start = std::min(e.start, pattern.size());
    return RegexSyntaxError{e.what, start, std::clamp(e.end, start, pattern.size())};
  }
}

}  // namespace korvane::verify
