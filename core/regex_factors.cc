#include "core/regex_factors.h"

#include <algorithm>

#include "core/regex_unicode.h"
#include "core/utf8.h"

namespace korvane::verify {
namespace {

// One member of a prefix or suffix set. Every match of a node begins (prefix set) or ends
// (suffix set) with the member's bytes; a `whole` member is the entire match, so that what
// stands before it (suffix set) or after it (prefix set) in a concatenation can be joined to it.
struct Affix {
  std::string s;
  bool whole = false;
};
using Affixes = std::vector<Affix>;

// What the analysis knows of a node. Every match of the node begins with a member of `prefix`,
// ends with a member of `suffix`, and its bytes satisfy `factors`. An empty set stands for a node
// that matches nothing; the set {("", partial)} says nothing.
struct Info {
  bool emptyable = false;
  Affixes prefix;
  Affixes suffix;
  Factors factors;
};

Factors all() { return Factors{}; }

Factors literal(std::string s) {
  if (s.size() < kMinFactorLength) return all();
  Factors f;
  f.kind = Factors::Kind::kLiteral;
  f.literal = std::move(s);
  return f;
}

size_t literal_count(const Factors& f) {
  switch (f.kind) {
    case Factors::Kind::kAll:
      return 0;
    case Factors::Kind::kLiteral:
      return 1;
    default: {
      size_t n = 0;
      for (const Factors& s : f.subs) n += literal_count(s);
      return n;
    }
  }
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

Factors prune(Factors f, size_t budget);

// Order of preference among the parts of a conjunction: fewest literals first, and among single
// literals the longest (usually the rarest) first.
bool cheaper(const Factors& a, const Factors& b) {
  size_t ca = literal_count(a), cb = literal_count(b);
  if (ca != cb) return ca < cb;
  return a.literal.size() > b.literal.size();
}

Factors finish(Factors::Kind kind, std::vector<Factors> subs) {
  if (subs.empty()) return all();
  if (subs.size() == 1) return std::move(subs[0]);
  Factors f;
  f.kind = kind;
  f.subs = std::move(subs);
  return f;
}

// A conjunction: kAll parts drop out, nested conjunctions are flattened, repeated parts and
// literals contained in another literal of the conjunction (implied by it) go.
Factors make_and(std::vector<Factors> parts) {
  std::vector<Factors> flat;
  for (Factors& p : parts) {
    if (p.kind == Factors::Kind::kAll) continue;
    if (p.kind == Factors::Kind::kAnd) {
      for (Factors& s : p.subs) flat.push_back(std::move(s));
    } else {
      flat.push_back(std::move(p));
    }
  }
  // Leaving parts out of a conjunction only weakens it; the cheapest are kept.
  if (flat.size() > 4 * kMaxFactorLiterals) {
    std::stable_sort(flat.begin(), flat.end(), cheaper);
    flat.resize(4 * kMaxFactorLiterals);
  }
  std::vector<Factors> out;
  std::vector<char> keep(flat.size(), 0);
  for (size_t i = 0; i < flat.size(); ++i) {
    const Factors& f = flat[i];
    bool redundant = false;
    for (size_t j = 0; j < flat.size() && !redundant; ++j) {
      if (j == i) continue;
      const Factors& g = flat[j];
      if (f == g) {
        redundant = j < i;
      } else if (f.kind == Factors::Kind::kLiteral && g.kind == Factors::Kind::kLiteral) {
        redundant = contains(g.literal, f.literal);
      } else if (f.kind == Factors::Kind::kOr && g.kind == Factors::Kind::kLiteral) {
        // A literal of the conjunction that contains one of the alternatives implies them.
        redundant = std::any_of(f.subs.begin(), f.subs.end(), [&](const Factors& m) {
          return m.kind == Factors::Kind::kLiteral && contains(g.literal, m.literal);
        });
      }
    }
    keep[i] = !redundant;
  }
  // A literal contained in every alternative of a disjunction that stays is implied by it.
  for (size_t i = 0; i < flat.size(); ++i) {
    if (!keep[i] || flat[i].kind != Factors::Kind::kLiteral) continue;
    for (size_t j = 0; j < flat.size() && keep[i]; ++j) {
      const Factors& g = flat[j];
      if (!keep[j] || g.kind != Factors::Kind::kOr) continue;
      keep[i] = !std::all_of(g.subs.begin(), g.subs.end(), [&](const Factors& m) {
        return m.kind == Factors::Kind::kLiteral && contains(m.literal, flat[i].literal);
      });
    }
  }
  for (size_t i = 0; i < flat.size(); ++i) {
    if (keep[i]) out.push_back(std::move(flat[i]));
  }
  Factors f = finish(Factors::Kind::kAnd, std::move(out));
  if (literal_count(f) > 2 * kMaxFactorLiterals) return prune(std::move(f), kMaxFactorLiterals);
  return f;
}

// A disjunction: any kAll part makes it kAll, nested disjunctions are flattened, repeated parts
// and literals that contain another literal of the disjunction (which is then enough) go. No
// part at all (a node that cannot match) also gives kAll, which is sound.
Factors make_or(std::vector<Factors> parts) {
  std::vector<Factors> flat;
  for (Factors& p : parts) {
    if (p.kind == Factors::Kind::kAll) return all();
    if (p.kind == Factors::Kind::kOr) {
      for (Factors& s : p.subs) flat.push_back(std::move(s));
    } else {
      flat.push_back(std::move(p));
    }
  }
  // A disjunction of more parts than the literal budget could never be kept whole.
  if (flat.size() > kMaxFactorLiterals) return all();
  std::vector<Factors> out;
  std::vector<char> keep(flat.size(), 0);
  for (size_t i = 0; i < flat.size(); ++i) {
    const Factors& f = flat[i];
    bool redundant = false;
    for (size_t j = 0; j < flat.size() && !redundant; ++j) {
      if (j == i) continue;
      const Factors& g = flat[j];
      if (f == g) {
        redundant = j < i;
      } else if (f.kind == Factors::Kind::kLiteral && g.kind == Factors::Kind::kLiteral) {
        redundant = contains(f.literal, g.literal);
      }
    }
    keep[i] = !redundant;
  }
  for (size_t i = 0; i < flat.size(); ++i) {
    if (keep[i]) out.push_back(std::move(flat[i]));
  }
  if (out.empty()) return all();
  // Literals first, in byte order, so that equal disjunctions compare equal.
  std::stable_sort(out.begin(), out.end(), [](const Factors& a, const Factors& b) {
    bool la = a.kind == Factors::Kind::kLiteral, lb = b.kind == Factors::Kind::kLiteral;
    if (la != lb) return la;
    return la && a.literal < b.literal;
  });
  return finish(Factors::Kind::kOr, std::move(out));
}

Factors make_and(Factors a, Factors b) {
  std::vector<Factors> parts;
  parts.push_back(std::move(a));
  parts.push_back(std::move(b));
  return make_and(std::move(parts));
}

// One of the members' bytes occurs in every match.
Factors any_member(const Affixes& set) {
  std::vector<Factors> parts;
  parts.reserve(set.size());
  for (const Affix& a : set) {
    if (a.s.size() < kMinFactorLength) return all();
    parts.push_back(literal(a.s));
  }
  return make_or(std::move(parts));
}

// Sorts, merges equal members (whole only when every copy is whole), and lets a member that says
// nothing absorb the set.
void normalize(Affixes& set) {
  for (const Affix& a : set) {
    if (a.s.empty() && !a.whole) {
      set = Affixes{{"", false}};
      return;
    }
  }
  std::sort(set.begin(), set.end(), [](const Affix& a, const Affix& b) { return a.s < b.s; });
  Affixes out;
  for (Affix& a : set) {
    if (!out.empty() && out.back().s == a.s) {
      out.back().whole = out.back().whole && a.whole;
    } else {
      out.push_back(std::move(a));
    }
  }
  set = std::move(out);
}

// Keeps a set within kMaxAffixes. Before members are shortened, what they say goes into
// `factors` (one of them occurs in every match); then they are cut to their first (prefix) or
// last (suffix) 2, 1 or 0 bytes, which still lets a neighbour's literal form trigrams with them.
void bound(Affixes& set, bool is_prefix, Factors& factors) {
  normalize(set);
  if (set.size() <= kMaxAffixes) return;
  factors = make_and(std::move(factors), any_member(set));
  for (size_t keep : {size_t(2), size_t(1), size_t(0)}) {
    Affixes cut;
    cut.reserve(set.size());
    for (const Affix& a : set) {
      if (a.s.size() <= keep) {
        cut.push_back(a);
      } else {
        cut.push_back({is_prefix ? a.s.substr(0, keep) : a.s.substr(a.s.size() - keep), false});
      }
    }
    normalize(cut);
    if (cut.size() <= kMaxAffixes) {
      set = std::move(cut);
      return;
    }
  }
  set = Affixes{{"", false}};
}

Info unknown() {
  Info i;
  i.prefix = {{"", false}};
  i.suffix = {{"", false}};
  return i;
}

Info exact(std::string s) {
  Info i;
  i.emptyable = s.empty();
  i.prefix = {{s, true}};
  i.suffix = {{std::move(s), true}};
  return i;
}

// The strings x + y for every x of the left node's suffixes and y of the right node's prefixes:
// one of them occurs where the two nodes meet.
Factors junction(const Affixes& left, const Affixes& right) {
  if (left.empty() || right.empty()) return all();
  size_t shortest_left = SIZE_MAX, shortest_right = SIZE_MAX;
  for (const Affix& a : left) shortest_left = std::min(shortest_left, a.s.size());
  for (const Affix& a : right) shortest_right = std::min(shortest_right, a.s.size());
  if (shortest_left + shortest_right < kMinFactorLength) return all();
  if (left.size() * right.size() > kMaxFactorLiterals) return all();
  std::vector<Factors> parts;
  for (const Affix& l : left) {
    for (const Affix& r : right) parts.push_back(literal(l.s + r.s));
  }
  return make_or(std::move(parts));
}

Info concat(const Info& x, const Info& y) {
  Info r;
  r.emptyable = x.emptyable && y.emptyable;
  for (const Affix& p : x.prefix) {
    if (!p.whole) {
      r.prefix.push_back(p);
      continue;
    }
    for (const Affix& q : y.prefix) r.prefix.push_back({p.s + q.s, q.whole});
  }
  for (const Affix& s : y.suffix) {
    if (!s.whole) {
      r.suffix.push_back(s);
      continue;
    }
    for (const Affix& t : x.suffix) r.suffix.push_back({t.s + s.s, t.whole});
  }
  std::vector<Factors> parts;
  parts.push_back(x.factors);
  parts.push_back(y.factors);
  parts.push_back(junction(x.suffix, y.prefix));
  r.factors = make_and(std::move(parts));
  bound(r.prefix, true, r.factors);
  bound(r.suffix, false, r.factors);
  return r;
}

// Zero or more copies of a node (at most one when `at_most_one`): the empty match, or a match
// that begins with one of the node's prefixes and ends with one of its suffixes.
Info optional_copies(const Info& b, bool at_most_one) {
  Info r;
  r.emptyable = true;
  r.prefix = {{"", true}};
  r.suffix = {{"", true}};
  for (const Affix& a : b.prefix) r.prefix.push_back({a.s, a.whole && at_most_one});
  for (const Affix& a : b.suffix) r.suffix.push_back({a.s, a.whole && at_most_one});
  normalize(r.prefix);
  normalize(r.suffix);
  return r;
}

// The characters of a small class, each as a whole match.
Info class_info(const Node& n) {
  size_t count = 0;
  for (const ClassRange& r : n.ranges) {
    count += size_t(r.hi - r.lo) + 1;
    if (count > kMaxClassChars) return unknown();
  }
  Info i;
  for (const ClassRange& r : n.ranges) {
    for (uint32_t c = r.lo; c <= r.hi; ++c) {
      std::string s;
      if (n.bytes_class) {
        s.push_back(char(c));
      } else {
        utf8::append(s, c);
      }
      i.prefix.push_back({s, true});
      i.suffix.push_back({std::move(s), true});
    }
  }
  normalize(i.prefix);
  normalize(i.suffix);
  return i;
}

Info analyze(const Node& n);

Info alternation_info(const Node& n) {
  Info r;
  std::vector<Factors> branches;
  for (const Node& child : n.subs) {
    Info c = analyze(child);
    r.emptyable = r.emptyable || c.emptyable;
    std::vector<Factors> parts;
    parts.push_back(std::move(c.factors));
    parts.push_back(any_member(c.prefix));
    parts.push_back(any_member(c.suffix));
    branches.push_back(make_and(std::move(parts)));
    for (Affix& a : c.prefix) r.prefix.push_back(std::move(a));
    for (Affix& a : c.suffix) r.suffix.push_back(std::move(a));
  }
  r.factors = make_or(std::move(branches));
  bound(r.prefix, true, r.factors);
  bound(r.suffix, false, r.factors);
  return r;
}

// A repetition with minimum m >= 1 is m copies followed (or, for its suffixes, preceded) by the
// optional rest; at most three copies are spelled out, and beyond them the copies' sets are no
// longer whole matches.
Info repetition_info(const Node& n) {
  constexpr uint32_t kSpelledCopies = 3;
  Info b = analyze(n.subs[0]);
  const bool bounded_rest = n.max.has_value();
  const uint32_t rest = bounded_rest ? *n.max - std::min(*n.max, n.min) : 0;
  if (n.min == 0) return optional_copies(b, bounded_rest && rest <= 1);
  Info fixed = b;
  for (uint32_t i = 1; i < std::min(n.min, kSpelledCopies); ++i) fixed = concat(fixed, b);
  if (n.min > kSpelledCopies) {
    for (Affix& a : fixed.prefix) a.whole = false;
    for (Affix& a : fixed.suffix) a.whole = false;
    normalize(fixed.prefix);
    normalize(fixed.suffix);
  }
  if (bounded_rest && rest == 0) return fixed;
  Info more = optional_copies(b, bounded_rest && rest == 1);
  Info head = concat(fixed, more);
  Info tail = concat(more, fixed);
  head.suffix = std::move(tail.suffix);
  head.factors = make_and(std::move(head.factors), std::move(tail.factors));
  return head;
}

Info analyze(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kEmpty:
    case Node::Kind::kLook:
      return exact("");
    case Node::Kind::kLiteral:
      return exact(n.literal);
    case Node::Kind::kClass:
      return class_info(n);
    case Node::Kind::kCapture:
      return analyze(n.subs[0]);
    case Node::Kind::kRepetition:
      return repetition_info(n);
    case Node::Kind::kConcat: {
      Info acc = exact("");
      for (const Node& child : n.subs) acc = concat(acc, analyze(child));
      return acc;
    }
    case Node::Kind::kAlternation:
      return alternation_info(n);
  }
  return unknown();
}

// Keeps at most `budget` literals: a conjunction keeps its cheapest parts first (fewest
// literals, longest literal first among single literals); a disjunction that does not fit spends
// the budget evenly on its parts, and requires nothing when that is not possible.
Factors prune(Factors f, size_t budget) {
  switch (f.kind) {
    case Factors::Kind::kAll:
      return f;
    case Factors::Kind::kLiteral:
      return budget >= 1 ? f : all();
    case Factors::Kind::kOr: {
      if (literal_count(f) <= budget) return f;
      size_t each = budget / f.subs.size();
      if (each == 0) return all();
      std::vector<Factors> parts;
      for (Factors& s : f.subs) {
        Factors p = prune(std::move(s), each);
        if (p.kind == Factors::Kind::kAll) return all();
        parts.push_back(std::move(p));
      }
      return make_or(std::move(parts));
    }
    case Factors::Kind::kAnd: {
      if (literal_count(f) <= budget) return f;
      std::stable_sort(f.subs.begin(), f.subs.end(), cheaper);
      std::vector<Factors> kept;
      size_t left = budget;
      for (Factors& s : f.subs) {
        size_t c = literal_count(s);
        if (c <= left) {
          left -= c;
          kept.push_back(std::move(s));
        }
      }
      return make_and(std::move(kept));
    }
  }
  return all();
}

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

void append_text(std::string& out, const Factors& f, bool nested) {
  switch (f.kind) {
    case Factors::Kind::kAll:
      out += "*";
      return;
    case Factors::Kind::kLiteral:
      append_quoted(out, f.literal);
      return;
    case Factors::Kind::kAnd:
    case Factors::Kind::kOr: {
      const char* sep = f.kind == Factors::Kind::kAnd ? " & " : " | ";
      if (nested) out += "(";
      for (size_t i = 0; i < f.subs.size(); ++i) {
        if (i) out += sep;
        append_text(out, f.subs[i], true);
      }
      if (nested) out += ")";
      return;
    }
  }
}

}  // namespace

Factors regex_factors(const Node& root) {
  Info i = analyze(root);
  std::vector<Factors> parts;
  parts.push_back(std::move(i.factors));
  parts.push_back(any_member(i.prefix));
  parts.push_back(any_member(i.suffix));
  return prune(make_and(std::move(parts)), kMaxFactorLiterals);
}

std::optional<Factors> regex_factors(std::string_view pattern) {
  auto parsed = parse_regex(pattern);
  if (!parsed.ok()) return std::nullopt;
  return regex_factors(parsed->root);
}

bool factors_hold(const Factors& f, std::string_view text) {
  switch (f.kind) {
    case Factors::Kind::kAll:
      return true;
    case Factors::Kind::kLiteral:
      return contains(text, f.literal);
    case Factors::Kind::kAnd:
      return std::all_of(f.subs.begin(), f.subs.end(),
                         [&](const Factors& s) { return factors_hold(s, text); });
    case Factors::Kind::kOr:
      return std::any_of(f.subs.begin(), f.subs.end(),
                         [&](const Factors& s) { return factors_hold(s, text); });
  }
  return true;
}

std::string factors_text(const Factors& f) {
  std::string out;
  append_text(out, f, false);
  return out;
}

}  // namespace korvane::verify
