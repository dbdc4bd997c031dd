/*
 * Provides the set algebra behind character classes: lists of inclusive code-point ranges.
 * canonicalize keeps them sorted and non-overlapping, with adjacent ranges merged, which negate
 * and intersect expect of their inputs. Named sets come from fixed ASCII tables or from ICU, with
 * surrogates removed, and case folding uses a fold table built on first use. For classes matched
 * as bytes, utf8_sequences splits ranges into per-byte ranges of equal-length UTF-8 encodings, and
 * utf8_trie shares their common leading byte ranges.
 */
#include "core/regex_unicode.h"

#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <unordered_map>

#include "core/utf8.h"

namespace korvane::verify::unicode {
namespace {

constexpr uint32_t kSurrogateLo = 0xD800;
constexpr uint32_t kSurrogateHi = 0xDFFF;

// Surrogate code points are not Unicode scalar values and cannot appear in valid UTF-8. Every set
// built from ICU, or negated over the Unicode range, has them cut out.
void remove_surrogates(std::vector<ClassRange>& r) {
  r = subtract(r, {{kSurrogateLo, kSurrogateHi}});
}

// ICU hands out its ranges in ascending order, so the list is already canonical before the
// surrogates are taken out.
std::vector<ClassRange> from_icu(const icu::UnicodeSet& set) {
  std::vector<ClassRange> out;
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    out.push_back({uint32_t(set.getRangeStart(i)), uint32_t(set.getRangeEnd(i))});
  }
  remove_surrogates(out);
  return out;
}

std::vector<ClassRange> icu_pattern_set(const char* pattern) {
  UErrorCode ec = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString::fromUTF8(pattern), ec);
  // A pattern ICU rejects yields an empty set, a class that matches nothing.
  if (U_FAILURE(ec)) return {};
  return from_icu(set);
}

// Loose name form: lower case, without spaces, '_' and '-'.
std::string loose(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Tabs and line feeds are dropped as well, so "General_Category" and "general category" both
    // become "generalcategory".
    if (c == ' ' || c == '_' || c == '-' || c == '\t' || c == '\n') continue;
    out.push_back(char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return out;
}

// ICU resolves the alias itself. A failed lookup, whether of the name or the value, gives nullopt,
// and property() tells the two apart.
std::optional<std::vector<ClassRange>> icu_property(std::string_view name, std::string_view value) {
  UErrorCode ec = U_ZERO_ERROR;
  icu::UnicodeSet set;
  set.applyPropertyAlias(
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), int32_t(name.size()))),
      icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), int32_t(value.size()))), ec);
  if (U_FAILURE(ec)) return std::nullopt;
  return from_icu(set);
}

// Simple case folding equivalence classes, built once.
struct FoldTable {
  std::vector<uint32_t> cased;                      // every member of a non-trivial class, sorted
  std::unordered_map<uint32_t, uint32_t> group_of;  // member -> index into groups
  std::vector<std::vector<uint32_t>> groups;        // each sorted
};

// The table is a function-local static, built on the first call and shared afterwards. Each code
// point whose fold differs from itself is filed under its fold target, and the target then joins
// its own group. 'A' and 'a' form one group; K, k and U+212A form another. Only code points up to
// 0x1FFFF are scanned.
const FoldTable& fold_table() {
  static const FoldTable table = [] {
    FoldTable t;
    std::unordered_map<uint32_t, std::vector<uint32_t>> by_fold;
    for (uint32_t c = 0; c <= 0x1FFFF; ++c) {
      uint32_t f = uint32_t(u_foldCase(UChar32(c), U_FOLD_CASE_DEFAULT));
      if (f != c) by_fold[f].push_back(c);
    }
    for (auto& [f, members] : by_fold) {
      members.push_back(f);
      std::sort(members.begin(), members.end());
      members.erase(std::unique(members.begin(), members.end()), members.end());
      // Every member of a group maps to the same index. The sorted cased list lets
      // case_fold_simple find members in a range by binary search.
      uint32_t id = uint32_t(t.groups.size());
      for (uint32_t m : members) {
        t.group_of[m] = id;
        t.cased.push_back(m);
      }
      t.groups.push_back(std::move(members));
    }
    std::sort(t.cased.begin(), t.cased.end());
    return t;
  }();
  return table;
}

}  // namespace

// Sorts by lower bound and merges each range into the last kept one when it overlaps or touches
// it. The sum is done in 64 bits so a hi of 0xFFFFFFFF cannot wrap. Example: {5,9},{1,3},{4,4}
// sorts to {1,3},{4,4},{5,9} and merges to {1,9}.
void canonicalize(std::vector<ClassRange>& r) {
  if (r.empty()) return;
  std::sort(r.begin(), r.end(),
            [](const ClassRange& a, const ClassRange& b) { return a.lo < b.lo; });
  size_t w = 0;
  for (size_t i = 1; i < r.size(); ++i) {
    if (uint64_t(r[i].lo) <= uint64_t(r[w].hi) + 1) {
      r[w].hi = std::max(r[w].hi, r[i].hi);
    } else {
      r[++w] = r[i];
    }
  }
  r.resize(w + 1);
}

// Complements a canonical list within 0..max_value by emitting the gaps between ranges. next is
// 64-bit, so a range ending at 0xFFFFFFFF leaves no gap after it. Example: {'a','z'} with max 0x7F
// gives {0,0x60} and {0x7B,0x7F}.
std::vector<ClassRange> negate(const std::vector<ClassRange>& a, uint32_t max_value) {
  std::vector<ClassRange> out;
  uint64_t next = 0;
  for (const auto& x : a) {
    if (x.lo > next) out.push_back({uint32_t(next), x.lo - 1});
    next = uint64_t(x.hi) + 1;
  }
  if (next <= max_value) out.push_back({uint32_t(next), max_value});
  if (max_value == kMaxScalar) remove_surrogates(out);
  return out;
}

std::vector<ClassRange> intersect(const std::vector<ClassRange>& a,
                                  const std::vector<ClassRange>& b) {
  std::vector<ClassRange> out;
  size_t i = 0, j = 0;
  // Two-pointer walk over two canonical lists: the overlap of the current pair is kept, and the
  // range that ends first is advanced, since it cannot meet anything further in the other list.
  while (i < a.size() && j < b.size()) {
    uint32_t lo = std::max(a[i].lo, b[j].lo), hi = std::min(a[i].hi, b[j].hi);
    if (lo <= hi) out.push_back({lo, hi});
    if (a[i].hi < b[j].hi) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

std::vector<ClassRange> subtract(const std::vector<ClassRange>& a,
                                 const std::vector<ClassRange>& b) {
  // b is negated over the whole 32-bit range, so subtraction removes from a only what b covers.
  return intersect(a, negate(b, 0xFFFFFFFFu));
}

std::vector<ClassRange> unite(const std::vector<ClassRange>& a, const std::vector<ClassRange>& b) {
  std::vector<ClassRange> out = a;
  out.insert(out.end(), b.begin(), b.end());
  canonicalize(out);
  return out;
}

std::vector<ClassRange> symmetric_difference(const std::vector<ClassRange>& a,
                                             const std::vector<ClassRange>& b) {
  // Keeps the elements in exactly one of the two lists: the union minus the intersection.
  return subtract(unite(a, b), intersect(a, b));
}

// Unicode \d, \s and \w, each built once from ICU; any letter other than 'd' and 's' selects the
// word class.
const std::vector<ClassRange>& perl_class(char c) {
  static const std::vector<ClassRange> d = icu_pattern_set("[\\p{Nd}]");
  static const std::vector<ClassRange> s = icu_pattern_set("[\\p{White_Space}]");
  static const std::vector<ClassRange> w =
      icu_pattern_set("[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]");
  return c == 'd' ? d : c == 's' ? s : w;
}

std::vector<ClassRange> ascii_perl_class(char c) {
  switch (c) {
    case 'd':
      return {{'0', '9'}};
    case 's':
      // ASCII whitespace is tab through carriage return, plus space.
      return {{'\t', '\r'}, {' ', ' '}};
    default:
      return {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
  }
}

// ASCII-only POSIX classes; an unknown name yields nullopt so the caller can report it.
std::optional<std::vector<ClassRange>> posix_class(std::string_view name) {
  using V = std::vector<ClassRange>;
  if (name == "alnum") return V{{'0', '9'}, {'A', 'Z'}, {'a', 'z'}};
  if (name == "alpha") return V{{'A', 'Z'}, {'a', 'z'}};
  if (name == "ascii") return V{{0, 0x7F}};
  if (name == "blank") return V{{'\t', '\t'}, {' ', ' '}};
  if (name == "cntrl") return V{{0, 0x1F}, {0x7F, 0x7F}};
  if (name == "digit") return V{{'0', '9'}};
  if (name == "graph") return V{{'!', '~'}};
  if (name == "lower") return V{{'a', 'z'}};
  if (name == "print") return V{{' ', '~'}};
  if (name == "punct") return V{{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}};
  if (name == "space") return V{{'\t', '\r'}, {' ', ' '}};
  if (name == "upper") return V{{'A', 'Z'}};
  if (name == "word") return V{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
  if (name == "xdigit") return V{{'0', '9'}, {'A', 'F'}, {'a', 'f'}};
  return std::nullopt;
}

std::optional<std::vector<ClassRange>> property(std::string_view name,
                                                std::optional<std::string_view> value,
                                                std::string& error) {
  // Without a value, the names any, ascii and assigned are answered here, assigned as everything
  // outside general category Cn. Otherwise ICU is asked with the name as written, then with the
  // loose form stripped of a leading "is", so "IsGreek" is retried as "greek".
  std::string n = loose(name);
  if (!value) {
    if (n == "any") return std::vector<ClassRange>{{0, 0xD7FF}, {0xE000, kMaxScalar}};
    if (n == "ascii") return std::vector<ClassRange>{{0, 0x7F}};
    if (n == "assigned") return negate(*icu_property("gc", "Cn"), kMaxScalar);
    if (auto r = icu_property(name, "")) return r;
    if (n.size() > 2 && n.compare(0, 2, "is") == 0) {
      if (auto r = icu_property(n.substr(2), "")) return r;
    }
    error = "Unicode property not found";
    return std::nullopt;
  }
  std::string v(*value);
  // For the general-category key, the values any, assigned and ascii are redirected to the same
  // special sets as the bare names.
  if (n == "gc" || n == "generalcategory") {
    std::string lv = loose(v);
    if (lv == "any") return property("any", std::nullopt, error);
    if (lv == "assigned") return property("assigned", std::nullopt, error);
    if (lv == "ascii") return property("ascii", std::nullopt, error);
  }
  if (auto r = icu_property(name, v)) return r;
  // When the lookup fails, the error says whether ICU knows the property name at all, which
  // separates an unknown property from an unknown value.
  UProperty p = u_getPropertyEnum(std::string(name).c_str());
  error =
      p == UCHAR_INVALID_CODE ? "Unicode property not found" : "Unicode property value not found";
  return std::nullopt;
}

// Returns the whole sorted fold group containing c, or just c when it has no case partners.
std::vector<uint32_t> simple_case_orbit(uint32_t c) {
  const FoldTable& t = fold_table();
  auto it = t.group_of.find(c);
  if (it == t.group_of.end()) return {c};
  return t.groups[it->second];
}

// For each range, a binary search finds the first cased code point at or after lo, and every cased
// point up to hi adds its full group as single-point ranges. canonicalize then merges them into
// the list. The work grows with the number of cased points in the ranges, not with their width.
void case_fold_simple(std::vector<ClassRange>& ranges) {
  const FoldTable& t = fold_table();
  std::vector<ClassRange> add;
  for (const auto& r : ranges) {
    auto it = std::lower_bound(t.cased.begin(), t.cased.end(), r.lo);
    for (; it != t.cased.end() && *it <= r.hi; ++it) {
      for (uint32_t m : t.groups[t.group_of.at(*it)]) add.push_back({m, m});
    }
  }
  // When nothing is cased, the list is left exactly as given.
  if (add.empty()) return;
  ranges.insert(ranges.end(), add.begin(), add.end());
  canonicalize(ranges);
}

// The overlap of each range with A-Z is added shifted up by 32, and its overlap with a-z shifted
// down. Example: [X-c] adds x-z and A-C, which canonicalize merges into {A-C},{X-c},{x-z}.
void case_fold_ascii(std::vector<ClassRange>& ranges) {
  std::vector<ClassRange> add;
  for (const auto& r : ranges) {
    uint32_t lo = std::max<uint32_t>(r.lo, 'A'), hi = std::min<uint32_t>(r.hi, 'Z');
    if (lo <= hi) add.push_back({lo + 32, hi + 32});
    lo = std::max<uint32_t>(r.lo, 'a');
    hi = std::min<uint32_t>(r.hi, 'z');
    if (lo <= hi) add.push_back({lo - 32, hi - 32});
  }
  ranges.insert(ranges.end(), add.begin(), add.end());
  canonicalize(ranges);
}

std::vector<Utf8Sequence> utf8_sequences(const std::vector<ClassRange>& ranges) {
  std::vector<Utf8Sequence> out;
  std::vector<ClassRange> stack;
  // Ranges are pushed in reverse so the stack pops them in ascending order, and the output
  // sequences come out ascending too.
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    for (const auto& r : subtract({*it}, {{kSurrogateLo, kSurrogateHi}})) stack.push_back(r);
  }
  // Ranges are split until both ends encode to the same length and differ only in the trailing
  // bytes that span their full 0x80..0xBF range; then each position is one byte range.
  while (!stack.empty()) {
    ClassRange r = stack.back();
    stack.pop_back();
    if (r.hi > kMaxScalar) r.hi = kMaxScalar;
    if (r.lo > r.hi) continue;
    bool split = false;
    // First splits at the last code point of each encoding length, so both ends of a range encode
    // to the same number of bytes.
    for (uint32_t max : {0x7Fu, 0x7FFu, 0xFFFFu}) {
      if (r.lo <= max && max < r.hi) {
        stack.push_back({max + 1, r.hi});
        stack.push_back({r.lo, max});
        split = true;
        break;
      }
    }
    if (split) continue;
    if (r.hi <= 0x7F) {
      Utf8Sequence s;
      s.len = 1;
      s.lo[0] = uint8_t(r.lo);
      s.hi[0] = uint8_t(r.hi);
      out.push_back(s);
      continue;
    }
    // For each continuation level, m covers the low 6*i bits. If the ends differ above m, lo must
    // have those bits clear and hi must have them all set; otherwise the misaligned head or tail
    // is split off. Example: 0x81..0x7FF splits into 0x81..0xBF and 0xC0..0x7FF, while 0x80..0x7FF
    // passes unchanged.
    for (uint32_t i = 1; i < 4; ++i) {
      uint32_t m = (1u << (6 * i)) - 1;
      if ((r.lo & ~m) != (r.hi & ~m)) {
        if ((r.lo & m) != 0) {
          stack.push_back({(r.lo | m) + 1, r.hi});
          stack.push_back({r.lo, r.lo | m});
          split = true;
          break;
        }
        if ((r.hi & m) != m) {
          stack.push_back({r.hi & ~m, r.hi});
          stack.push_back({r.lo, (r.hi & ~m) - 1});
          split = true;
          break;
        }
      }
    }
    if (split) continue;
    // After the splits, encoding both ends gives equal lengths, and each byte position of lo and
    // hi bounds one byte range. For example, 0x80..0x7FF gives [C2-DF][80-BF].
    std::string a, b;
    utf8::append(a, r.lo);
    utf8::append(b, r.hi);
    Utf8Sequence s;
    s.len = uint8_t(a.size());
    for (size_t k = 0; k < a.size(); ++k) {
      s.lo[k] = uint8_t(a[k]);
      s.hi[k] = uint8_t(b[k]);
    }
    out.push_back(s);
  }
  return out;
}

// ASCII is answered directly. Otherwise upper_bound finds the first word range starting above c,
// and c is a word character when the range before it reaches c.
bool is_word_char(uint32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  }
  const auto& w = perl_class('w');
  auto it = std::upper_bound(w.begin(), w.end(), c,
                             [](uint32_t v, const ClassRange& r) { return v < r.lo; });
  return it != w.begin() && std::prev(it)->hi >= c;
}

}  // namespace korvane::verify::unicode

namespace korvane::verify::unicode {

// Node 0 is the root, and each node is a list of edges. Child -1 marks an edge that ends a
// sequence, and -2 means no reusable edge was found. A non-final byte range matching an existing
// interior edge of the node is followed instead of duplicated, so sequences with the same leading
// byte ranges share a path; final edges are always appended.
Utf8Trie utf8_trie(const std::vector<ClassRange>& ranges) {
  Utf8Trie t;
  t.nodes.emplace_back();
  for (const Utf8Sequence& s : utf8_sequences(ranges)) {
    int32_t node = 0;
    for (uint8_t k = 0; k < s.len; ++k) {
      bool last = k + 1 == s.len;
      auto& edges = t.nodes[size_t(node)];
      int32_t next = -2;
      if (!last) {
        for (const auto& e : edges) {
          if (e.lo == s.lo[k] && e.hi == s.hi[k] && e.child >= 0) {
            next = e.child;
            break;
          }
        }
      }
      if (next == -2) {
        // A new interior edge points to the node about to be added, whose index is the current
        // size of the list.
        next = last ? -1 : int32_t(t.nodes.size());
        t.nodes[size_t(node)].push_back({s.lo[k], s.hi[k], next});
        if (!last) t.nodes.emplace_back();
      }
      node = next;
    }
  }
  return t;
}

}  // namespace korvane::verify::unicode
