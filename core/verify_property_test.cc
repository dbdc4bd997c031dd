// Generated patterns and texts: the compiled matcher agrees with a small backtracking matcher,
// every text that matches holds one of the pattern's required literals, and every text that
// matches satisfies the pattern's inner-literal condition.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/regex_factors.h"
#include "core/required_literals.h"
#include "core/verify.h"

namespace korvane::verify {
namespace {

// A 64-bit xorshift generator, so a given seed always yields the same sequence and each test run
// is repeatable; a seed of zero would stay zero forever.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  // Returns a value in [0, n) as the remainder of the new state; n must not be 0.
  uint32_t next(uint32_t n) {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return uint32_t(s_ % n);
  }

 private:
  uint64_t s_;
};

// The reference's own pattern tree, written out as pattern text.
struct G {
  // Each kind has one spelling in text_of, one matching rule in Ref::m and one sampling rule in
  // sample, so a new kind needs all three.
  enum Kind {
    kLit,
    kAny,
    kClassAb,
    kDigit,
    kWord,
    kCat,
    kAlt,
    kRep,
    kBol,
    kEol,
    kWordB,
    kNotWordB,
    kGroup,
    kCaseless  // (?i:kid)
  };
  Kind kind = kLit;
  std::string lit;  // kLit: one character (UTF-8)
  // Children: exactly one for kRep, kGroup and kCaseless, two to four for kCat, two or three for
  // kAlt, none for the leaves.
  std::vector<G> kids;
  int min = 0, max = -1;  // kRep; max -1 unbounded
  // Read only for kRep; false makes text_of append the lazy '?'.
  bool greedy = true;
};

// Single ASCII bytes plus one two-byte character whose lead byte 0xC3 is the only multi-byte lead
// Ref::decode handles.
const char* kChars[] = {"a", "b", "c", "\xC3\xA9", " ", "1"};

// At depth 0 or below only the leaf picks 0 to 7 are drawn, so gen(r, 3) builds trees of at most
// four levels of nodes.
G gen(Rng& r, int depth) {
  G g;
  // Picks 0 to 2 are literals: three in fourteen of the compound draws and three in eight of the
  // leaf draws.
  uint32_t pick = r.next(depth <= 0 ? 8 : 14);
  switch (pick) {
    case 0:
    case 1:
    case 2:
      g.kind = G::kLit;
      g.lit = kChars[r.next(6)];
      return g;
    case 3:
      g.kind = G::kAny;
      return g;
    case 4:
      g.kind = G::kClassAb;
      return g;
    case 5:
      g.kind = r.next(2) ? G::kDigit : G::kWord;
      return g;
    case 6:
      g.kind = r.next(2) ? G::kBol : G::kEol;
      return g;
    case 7:
      g.kind = r.next(2) ? G::kWordB : G::kNotWordB;
      return g;
    case 8:
    case 9: {
      g.kind = G::kCat;
      int n = 2 + int(r.next(3));
      for (int i = 0; i < n; ++i) g.kids.push_back(gen(r, depth - 1));
      return g;
    }
    case 10: {
      g.kind = G::kAlt;
      int n = 2 + int(r.next(2));
      for (int i = 0; i < n; ++i) g.kids.push_back(gen(r, depth - 1));
      return g;
    }
    case 11: {
      g.kind = G::kRep;
      // The pairs text_of spells as *, +, ?, {2,2}, {1,3} and {0,2}; -1 means unbounded.
      static const int kMinMax[][2] = {{0, -1}, {1, -1}, {0, 1}, {2, 2}, {1, 3}, {0, 2}};
      int k = int(r.next(6));
      g.min = kMinMax[k][0];
      g.max = kMinMax[k][1];
      // Greedy two times in three.
      g.greedy = r.next(3) != 0;
      g.kids.push_back(gen(r, depth - 1));
      return g;
    }
    case 12:
      g.kind = G::kGroup;
      g.kids.push_back(gen(r, depth - 1));
      return g;
    default:
      g.kind = G::kCaseless;
      g.kids.push_back(gen(r, depth - 1));
      return g;
  }
}

// Writes the tree as pattern text that parses back to the same structure, adding non-capturing
// groups wherever precedence would otherwise regroup it.
std::string text_of(const G& g) {
  switch (g.kind) {
    case G::kLit:
      return g.lit;
    case G::kAny:
      return ".";
    case G::kClassAb:
      return "[ab]";
    case G::kDigit:
      return "\\d";
    case G::kWord:
      return "\\w";
    case G::kBol:
      return "^";
    case G::kEol:
      return "$";
    case G::kWordB:
      return "\\b";
    case G::kNotWordB:
      return "\\B";
    case G::kGroup:
      return "(" + text_of(g.kids[0]) + ")";
    case G::kCaseless:
      return "(?i:" + text_of(g.kids[0]) + ")";
    case G::kCat: {
      std::string s;
      // An alternation inside a concatenation is wrapped so its | does not split the whole
      // concatenation; alternatives themselves need no wrapping because | binds loosest.
      for (const auto& k : g.kids) s += k.kind == G::kAlt ? "(?:" + text_of(k) + ")" : text_of(k);
      return s;
    }
    case G::kAlt: {
      std::string s;
      for (size_t i = 0; i < g.kids.size(); ++i) s += (i ? "|" : "") + text_of(g.kids[i]);
      return s;
    }
    case G::kRep: {
      // The operand is always wrapped, so the quantifier covers all of it: a kCat of a and b under
      // + becomes (?:ab)+, not ab+.
      std::string s = "(?:" + text_of(g.kids[0]) + ")";
      if (g.min == 0 && g.max == -1) {
        s += "*";
      } else if (g.min == 1 && g.max == -1) {
        s += "+";
      } else if (g.min == 0 && g.max == 1) {
        s += "?";
      } else {
        // Reached only by the bounded pairs (2,2), (1,3) and (0,2), so max is never -1 here.
        s += "{" + std::to_string(g.min) + "," + std::to_string(g.max) + "}";
      }
      return g.greedy ? s : s + "?";
    }
  }
  return "";
}

// Backtracking over bytes, alternatives and greedy choices tried in priority order, so the first
// success is the leftmost-first match.
class Ref {
 public:
  // Holds a view, so the text must outlive the Ref.
  explicit Ref(std::string_view t) : t_(t) {}

  // Code point at i (texts are valid UTF-8; a position inside a character decodes to nothing).
  bool decode(size_t i, uint32_t& cp, size_t& len) const {
    if (i >= t_.size()) return false;
    uint8_t b = uint8_t(t_[i]);
    if (b < 0x80) {
      cp = b;
      len = 1;
      return true;
    }
    // For lead 0xC3 the code point is 0xC0 ORed with the second byte's low six bits, which gives
    // values 0xC0 to 0xFF.
    if (b == 0xC3 && i + 1 < t_.size()) {
      cp = 0xC0 | (uint8_t(t_[i + 1]) & 0x3F);
      len = 2;
      return true;
    }
    // Continuation bytes, other lead bytes and a 0xC3 in the last byte decode to nothing, so every
    // consuming node fails there.
    return false;
  }
  static bool word(uint32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == 0xE9 || c == 0xC9;
  }
  // Simple case folding over the generator's alphabet (no letter of it has a third variant).
  static uint32_t fold(uint32_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
    return c == 0xC9 ? 0xE9 : c;
  }
  bool word_after(size_t i) const {
    uint32_t c;
    size_t len;
    return decode(i, c, len) && word(c);
  }
  bool word_before(size_t i) const {
    if (i == 0) return false;
    // An ASCII previous byte decides alone; otherwise the character before i is taken to be two
    // bytes starting at i - 2.
    if (uint8_t(t_[i - 1]) < 0x80) return word(uint8_t(t_[i - 1]));
    uint32_t c;
    size_t len;
    return i >= 2 && decode(i - 2, c, len) && len == 2 && word(c);
  }

  using K = std::function<bool(size_t)>;
  // Continuation-passing matcher. It matches g at i and calls k with each reachable end in
  // priority order, returning true once k accepts. ci carries an enclosing (?i:...) down to every
  // descendant.
  bool m(const G& g, size_t i, const K& k, bool ci = false) const {
    uint32_t c;
    size_t len;
    switch (g.kind) {
      case G::kLit:
        if (ci) {
          uint32_t want;
          size_t want_len;
          Ref lit(g.lit);
          // Under ci both the literal's and the text's code points go through fold, so upper-case
          // ASCII and code point 0xC9 match their folded forms; the text advances by its own
          // character's length.
          return lit.decode(0, want, want_len) && decode(i, c, len) && fold(c) == fold(want) &&
                 k(i + len);
        }
        return t_.substr(i).starts_with(g.lit) && k(i + g.lit.size());
      case G::kAny:
        // Dot takes one decodable character other than a line feed, so it fails at an undecodable
        // byte.
        return decode(i, c, len) && c != '\n' && k(i + len);
      case G::kClassAb:
        if (!decode(i, c, len)) return false;
        // Under ci the class also accepts A and B.
        if (ci) c = fold(c);
        return (c == 'a' || c == 'b') && k(i + len);
      case G::kDigit:
        return decode(i, c, len) && c >= '0' && c <= '9' && k(i + len);
      case G::kWord:
        return decode(i, c, len) && word(c) && k(i + len);
      case G::kBol:
        // Multi-line: at the text's start or right after a line feed; $ below mirrors it at the
        // text's end or before a line feed.
        return (i == 0 || t_[i - 1] == '\n') && k(i);
      case G::kEol:
        return (i == t_.size() || t_[i] == '\n') && k(i);
      case G::kWordB:
        // A boundary where the word status of the two sides differs; each text edge counts as
        // non-word.
        return word_before(i) != word_after(i) && k(i);
      case G::kNotWordB:
        // Never inside a character (texts here are valid UTF-8).
        if (i < t_.size() && (uint8_t(t_[i]) & 0xC0) == 0x80) return false;
        return word_before(i) == word_after(i) && k(i);
      case G::kGroup:
        // A capture group matches exactly as its child; no captures are recorded.
        return m(g.kids[0], i, k, ci);
      case G::kCaseless:
        return m(g.kids[0], i, k, true);
      case G::kCat:
        return cat(g, 0, i, k, ci);
      case G::kAlt:
        for (const auto& kid : g.kids) {
          // Alternatives are tried in order and the first whose continuation succeeds wins, giving
          // leftmost-first priority.
          if (m(kid, i, k, ci)) return true;
        }
        return false;
      case G::kRep:
        return rep(g, 0, i, k, ci);
    }
    return false;
  }
  bool cat(const G& g, size_t idx, size_t i, const K& k, bool ci) const {
    // Past the last child the outer continuation decides.
    if (idx == g.kids.size()) return k(i);
    return m(
        g.kids[idx], i, [&](size_t j) { return cat(g, idx + 1, j, k, ci); }, ci);
  }
  // Counted copies are independent; the unbounded loop is entered as (x+)? (x{n,} as
  // x{n-1}x+), and an iteration of the loop that consumes nothing can only leave it: the
  // automaton already visited the loop's entry at that position.
  bool rep(const G& g, int count, size_t i, const K& k, bool ci) const {
    const bool unbounded = g.max < 0;
    const bool can_more = unbounded || count < g.max;
    auto more = [&] {
      return can_more && m(
                             g.kids[0], i,
                             [&](size_t j) {
                               // The generated unbounded loops have min 0 or 1, so the count test
                               // always passes. E.g. for (?:a*)* before a b, the inner a* ends at
                               // once, j equals i, and the outer continuation runs instead of a
                               // second, endless iteration.
                               if (unbounded && j == i && count >= std::max(g.min - 1, 0))
                                 return k(i);
                               return rep(g, count + 1, j, k, ci);
                             },
                             ci);
    };
    // Below the minimum another iteration is required; after that greedy tries one more first and
    // lazy tries stopping first.
    if (count < g.min) return more();
    if (g.greedy) return more() || k(i);
    return k(i) || more();
  }

  std::optional<std::pair<size_t, size_t>> find_at(const G& g, size_t start) const {
    // Starts run up to and including the text length, so an empty match at the end is found.
    for (size_t s = start; s <= t_.size(); ++s) {
      size_t end = 0;
      // The continuation accepts the first end it is given, which under priority order is the
      // leftmost-first match's end.
      if (m(g, s, [&](size_t e) {
            end = e;
            return true;
          })) {
        return std::make_pair(s, end);
      }
    }
    return std::nullopt;
  }

  std::vector<Regex::Match> find_all(const G& g) const {
    std::vector<Regex::Match> out;
    size_t start = 0;
    std::optional<size_t> last_end;
    while (start <= t_.size()) {
      auto m = find_at(g, start);
      if (!m) break;
      // An empty match where the last one ended is dropped and the search retried one byte on;
      // start equals last_end here, so the retry cannot return it again. E.g. a* on aab gives
      // (0,2), then (2,2) is skipped for (3,3).
      if (m->first == m->second && last_end == m->second) {
        m = find_at(g, start + 1);
        if (!m) break;
      }
      out.push_back({m->first, m->second});
      // Resuming at the match end keeps matches non-overlapping.
      start = m->second;
      last_end = m->second;
    }
    return out;
  }

 private:
  std::string_view t_;
};

// Zero to nine pieces, with line feeds, upper case, underscore and a second two-byte character, so
// folding, word boundaries and anchors all get exercised.
std::string gen_text(Rng& r) {
  static const char* pieces[] = {"a",  "b",  "c", "\xC3\xA9", " ",       "1",
                                 "\n", "ab", "_", "A",        "\xC3\x89"};
  std::string t;
  int n = int(r.next(10));
  for (int i = 0; i < n; ++i) t += pieces[r.next(11)];
  return t;
}

// A text the pattern is likely to match: each node spelled by a random choice (letters under
// (?i:...) in random case; assertions as nothing, so some samples do not match).
std::string sample(Rng& r, const G& g, bool ci = false) {
  switch (g.kind) {
    case G::kLit:
      // Under ci, half the time a lower-case ASCII letter is written upper-case and the two-byte
      // literal is written in the other spelling that Ref::fold treats as equal.
      if (ci && r.next(2)) {
        if (g.lit.size() == 1 && g.lit[0] >= 'a' && g.lit[0] <= 'z')
          return std::string(1, char(g.lit[0] - 32));
        if (g.lit == "\xC3\xA9") return "\xC3\x89";
      }
      return g.lit;
    case G::kAny:
      // Dot is spelled from five characters, none a line feed, so it always matches its sample.
      return std::string(1, "ab _1"[r.next(5)]);
    case G::kClassAb:
      return std::string(1, (ci && r.next(2) ? "AB" : "ab")[r.next(2)]);
    case G::kDigit:
      return "1";
    case G::kWord:
      return r.next(2) ? "c" : "\xC3\xA9";
    case G::kBol:
    case G::kEol:
    case G::kWordB:
    case G::kNotWordB:
      // Assertions add nothing, so a sample may fail them, e.g. \b between two sampled letters.
      return "";
    case G::kGroup:
      return sample(r, g.kids[0], ci);
    case G::kCaseless:
      return sample(r, g.kids[0], true);
    case G::kCat: {
      std::string s;
      for (const auto& k : g.kids) s += sample(r, k, ci);
      return s;
    }
    case G::kAlt:
      return sample(r, g.kids[r.next(uint32_t(g.kids.size()))], ci);
    case G::kRep: {
      // Draws min to min + 2 iterations, capped at max.
      int n = g.min + int(r.next(3));
      if (g.max >= 0) n = std::min(n, g.max);
      std::string s;
      for (int i = 0; i < n; ++i) s += sample(r, g.kids[0], ci);
      return s;
    }
  }
  return "";
}

// Six random texts per pattern: the match list must equal the reference's. Whenever the reference
// finds a match, the required-literal and factor conditions must also hold on that text.
TEST(VerifyProperty, MatchesAgreeWithBacktrackingReference) {
  Rng r(0x9E3779B97F4A7C15ull);
  int compared = 0;
  for (int iter = 0; iter < 500; ++iter) {
    G g = gen(r, 3);
    std::string pattern = text_of(g);
    auto re = compile_regex(pattern);
    ASSERT_TRUE(re.ok()) << pattern << "\n" << re.error().to_string();
    auto lits = required_literals(pattern);
    for (int k = 0; k < 6; ++k) {
      std::string text = gen_text(r);
      Ref ref(text);
      auto want = ref.find_all(g);
      // A limit of 1000 exceeds the at most 19 matches a text of at most 18 bytes allows, so no
      // match is cut.
      auto got = re->find_all(text, 1000);
      ASSERT_EQ(got.size(), want.size()) << "pattern=" << pattern << " text=" << text;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].start, want[i].start) << "pattern=" << pattern << " text=" << text;
        ASSERT_EQ(got[i].end, want[i].end) << "pattern=" << pattern << " text=" << text;
      }
      ++compared;
      // An absent literal set means no literal is required, so only patterns that have one are
      // checked.
      if (!want.empty() && lits) {
        bool covered = false;
        for (const auto& l : *lits) covered = covered || text.find(l) != std::string::npos;
        ASSERT_TRUE(covered) << "pattern=" << pattern << " text=" << text;
      }
      if (!want.empty()) {
        auto factors = regex_factors(pattern);
        ASSERT_TRUE(factors.has_value());
        ASSERT_TRUE(factors_hold(*factors, text))
            << "pattern=" << pattern << " text=" << text << " factors=" << factors_text(*factors);
      }
    }
  }
  EXPECT_EQ(compared, 500 * 6);
}

// Texts built to match: a match of the pattern is planted by the reference's own generator, so
// the required-literal check sees many matching texts.
TEST(VerifyProperty, RequiredLiteralsCoverEveryMatch) {
  Rng r(42);
  int matched = 0;
  for (int iter = 0; iter < 1200; ++iter) {
    G g = gen(r, 3);
    std::string pattern = text_of(g);
    auto lits = required_literals(pattern);
    if (!lits) continue;
    auto re = compile_regex(pattern);
    ASSERT_TRUE(re.ok());
    // Each of eight texts plants one required literal, picked at random, between two random texts.
    for (int k = 0; k < 8; ++k) {
      std::string text =
          gen_text(r) + std::string(lits->at(r.next(uint32_t(lits->size())))) + gen_text(r);
      // Drop the planted literal's neighbourhood sometimes, so texts without it are tried too.
      if (r.next(3) == 0) text = gen_text(r);
      // Only texts the compiled pattern matches are checked; one match settles that, hence the
      // limit of 1.
      if (re->find_all(text, 1).empty()) continue;
      ++matched;
      bool covered = false;
      for (const auto& l : *lits) covered = covered || text.find(l) != std::string::npos;
      ASSERT_TRUE(covered) << "pattern=" << pattern << " text=" << text;
    }
  }
  // Keeps the property from passing vacuously when too few texts match.
  EXPECT_GT(matched, 100);
}

// Texts planted with a sample of the pattern: whenever the backtracking matcher finds a match,
// the inner-literal condition holds, so the candidates it selects include every matching
// document.
TEST(VerifyProperty, FactorsCoverEveryMatch) {
  Rng r(1234);
  int matched = 0, restricting = 0;
  // Depth 4 builds larger patterns than the other properties.
  for (int iter = 0; iter < 4000; ++iter) {
    G g = gen(r, 4);
    std::string pattern = text_of(g);
    auto factors = regex_factors(pattern);
    ASSERT_TRUE(factors.has_value()) << pattern;
    // A kAll result restricts nothing, so it cannot miss a match and is not counted.
    if (factors->kind == Factors::Kind::kAll) continue;
    ++restricting;
    for (int k = 0; k < 6; ++k) {
      std::string text = gen_text(r) + sample(r, g) + gen_text(r);
      Ref ref(text);
      // The reference alone decides whether the text matches.
      if (!ref.find_at(g, 0)) continue;
      ++matched;
      ASSERT_TRUE(factors_hold(*factors, text))
          << "pattern=" << pattern << " text=" << text << " factors=" << factors_text(*factors);
    }
  }
  EXPECT_GT(restricting, 120);
  EXPECT_GT(matched, 300);
}

// Random strings of pattern syntax: each either fails to parse with a parse error or compiles
// and searches; the translation into RE2 never produces a pattern RE2 rejects.
TEST(VerifyProperty, PatternSoupParsesOrFailsCleanly) {
  // Fragments aimed at parser corners: stray brackets and braces, flag groups such as (?R), (?x)
  // and (?-u:, class set operators, properties, escapes and repetition syntax.
  static const char* pieces[] = {
      "a",     "b",   "\\xC3\\xA9", "(",   ")",     "(?:", "(?i)",   "(?-u:",      "(?x)",
      "(?R)",  "(?s", "|",          "*",   "+",     "?",   "{2}",    "{1,3}",      "{0,}",
      "[",     "]",   "^",          "$",   "-",     "&&",  "--",     "~~",         "[:alpha:]",
      "\\w",   "\\W", "\\d",        "\\s", "\\b",   "\\B", "\\p{L}", "\\P{Greek}", "\\x{263A}",
      "\\xFF", ".",   "\\<",        "\\>", "(?<n>", "\\.", " ",      "#",          "\\n",
      "\\A",   "\\z", "{",          "}",   ",",     "\\",
  };
  constexpr size_t kPieces = sizeof(pieces) / sizeof(pieces[0]);
  Rng r(7);
  int compiled = 0;
  for (int iter = 0; iter < 600; ++iter) {
    std::string pattern;
    int n = 1 + int(r.next(8));
    for (int i = 0; i < n; ++i) pattern += pieces[r.next(kPieces)];
    auto re = compile_regex(pattern);
    if (!re.ok()) {
      const std::string& msg = re.error().message();
      // Only parse errors and the size-limit error are acceptable failures.
      ASSERT_TRUE(msg.starts_with("regex parse error:\n") ||
                  msg.starts_with("Compiled regex exceeds size limit"))
          << pattern << "\n"
          << msg;
      continue;
    }
    ++compiled;
    // The result is not checked, only that the search returns on a text with a carriage return, a
    // line feed, a byte that is not valid UTF-8 and mixed case. The two analyses below run for the
    // same reason.
    re->find_all("ab \xC3\xA9\r\n\xFF 12 Ab", 100);
    (void)required_literals(pattern);
    (void)regex_factors(pattern);
  }
  // At least 60 of the 600 patterns must compile, so the search step is exercised.
  EXPECT_GT(compiled, 60);
}

}  // namespace
}  // namespace korvane::verify
