#include "core/verify.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/cpu_features.h"
#include "core/regex_syntax.h"
#include "core/regex_translate.h"
#include "core/regex_vm.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace korvane::verify {
namespace {

// How common a byte is in source text (higher is more common); the literal search looks for the
// needle's least common byte first.
const uint8_t* byte_rank() {
  static const auto table = [] {
    static uint8_t t[256];
    for (int b = 0; b < 256; ++b) {
      uint8_t r = 20;
      if (b >= 0x80) r = 10;
      if (b >= 'A' && b <= 'Z') r = 80;
      if (b >= '0' && b <= '9') r = 90;
      if (b >= 'a' && b <= 'z') r = 120;
      t[b] = r;
    }
    const char* common = " etaoinsrlcdu\n\t()_;.,=*/\"{}-";
    for (size_t i = 0; common[i]; ++i) t[uint8_t(common[i])] = uint8_t(250 - i * 3);
    const char* rare = "jqxzJQXZ$@#%^`~|\\?!";
    for (size_t i = 0; rare[i]; ++i) t[uint8_t(rare[i])] = uint8_t(15 + i);
    return t;
  }();
  return table;
}

inline uint8_t fold(uint8_t b) { return (b >= 'A' && b <= 'Z') ? uint8_t(b + 32) : b; }

// First position in [p, end) holding a or b.
const uint8_t* memchr2(const uint8_t* p, const uint8_t* end, uint8_t a, uint8_t b) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(char(a)), vb = _mm_set1_epi8(char(b));
  for (; end - p >= 16; p += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)));
    if (m) return p + __builtin_ctz(unsigned(m));
  }
#endif
  for (; p < end; ++p) {
    if (*p == a || *p == b) return p;
  }
  return nullptr;
}

// Compares n bytes of text with a needle already folded to lower case, folding the text.
bool equal_folded(const uint8_t* text, const uint8_t* folded, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i shift = _mm_set1_epi8(char(128 - 'A'));
    const __m128i limit = _mm_set1_epi8(char(-128 + 26));
    const __m128i bit = _mm_set1_epi8(0x20);
    auto block = [&](size_t at) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
      __m128i upper = _mm_cmplt_epi8(_mm_add_epi8(x, shift), limit);
      __m128i lx = _mm_or_si128(x, _mm_and_si128(upper, bit));
      __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(folded + at));
      return _mm_movemask_epi8(_mm_cmpeq_epi8(lx, y)) == 0xFFFF;
    };
    size_t at = 0;
    for (; at + 16 <= n; at += 16) {
      if (!block(at)) return false;
    }
    // The tail as one more block, overlapping the previous one.
    return at == n || block(n - 16);
  }
#endif
  for (size_t i = 0; i < n; ++i) {
    if (fold(text[i]) != folded[i]) return false;
  }
  return true;
}

// Index of the needle byte to search for first.
size_t rare_index(std::string_view needle, bool folded) {
  const uint8_t* rank = byte_rank();
  size_t best = 0;
  for (size_t i = 1; i < needle.size(); ++i) {
    uint8_t b = uint8_t(needle[i]), c = uint8_t(needle[best]);
    if (folded) {
      b = fold(b);
      c = fold(c);
    }
    if (rank[b] < rank[c]) best = i;
  }
  return best;
}

#if defined(__SSE2__)
// Two needle bytes tested at once for a block of starts: the rarest one and the next rarest at
// another offset. For a case-insensitive search a letter matches either case: OR-ing 0x20 folds
// exactly its upper-case form onto its lower-case one; any other byte must match as it is.
struct Probe {
  size_t k1 = 0, k2 = 0;
  uint8_t case1 = 0, want1 = 0, case2 = 0, want2 = 0;
};

Probe make_probe(const uint8_t* needle, size_t n, size_t k, bool folded) {
  Probe p;
  p.k1 = k;
  p.k2 = k == 0 ? 1 : 0;
  const uint8_t* rank = byte_rank();
  for (size_t i = 0; i < n; ++i)
    if (i != k && rank[needle[i]] < rank[needle[p.k2]]) p.k2 = i;
  auto fold_bit = [&](uint8_t b) { return uint8_t(folded && b >= 'a' && b <= 'z' ? 0x20 : 0); };
  p.case1 = fold_bit(needle[p.k1]);
  p.want1 = needle[p.k1];
  p.case2 = fold_bit(needle[p.k2]);
  p.want2 = needle[p.k2];
  return p;
}

// Scans starts [s, starts) in blocks of 32 while a whole block fits, calling `confirm(at)` for
// each start whose two probe bytes match; returns the first start not scanned, or SIZE_MAX once
// `confirm` asked to stop. Every start s .. s + 31 of a block reads bytes below
// s + 31 + (n - 1) < text size.
template <class Confirm>
__attribute__((target("avx2"))) size_t scan_avx2(const uint8_t* base, size_t starts, size_t s,
                                                 const Probe& p, Confirm& confirm) {
  const __m256i case1 = _mm256_set1_epi8(char(p.case1)), want1 = _mm256_set1_epi8(char(p.want1));
  const __m256i case2 = _mm256_set1_epi8(char(p.case2)), want2 = _mm256_set1_epi8(char(p.want2));
  for (; s + 32 <= starts; s += 32) {
    __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + s + p.k1));
    __m256i x2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + s + p.k2));
    unsigned m = unsigned(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(x1, case1), want1),
                         _mm256_cmpeq_epi8(_mm256_or_si256(x2, case2), want2))));
    while (m != 0) {
      const size_t at = s + size_t(__builtin_ctz(m));
      m &= m - 1;
      if (!confirm(at)) return SIZE_MAX;
    }
  }
  return s;
}

// The same in blocks of 64.
template <class Confirm>
__attribute__((target("avx512f,avx512bw"))) size_t scan_avx512(const uint8_t* base, size_t starts,
                                                               size_t s, const Probe& p,
                                                               Confirm& confirm) {
  const __m512i case1 = _mm512_set1_epi8(char(p.case1)), want1 = _mm512_set1_epi8(char(p.want1));
  const __m512i case2 = _mm512_set1_epi8(char(p.case2)), want2 = _mm512_set1_epi8(char(p.want2));
  for (; s + 64 <= starts; s += 64) {
    const __m512i x1 = _mm512_loadu_si512(base + s + p.k1);
    const __m512i x2 = _mm512_loadu_si512(base + s + p.k2);
    uint64_t m = _mm512_cmpeq_epi8_mask(_mm512_or_si512(x1, case1), want1) &
                 _mm512_cmpeq_epi8_mask(_mm512_or_si512(x2, case2), want2);
    while (m != 0) {
      const size_t at = s + size_t(__builtin_ctzll(m));
      m &= m - 1;
      if (!confirm(at)) return SIZE_MAX;
    }
  }
  return s;
}

// The same in blocks of 16.
template <class Confirm>
size_t scan_sse2(const uint8_t* base, size_t starts, size_t s, const Probe& p, Confirm& confirm) {
  const __m128i case1 = _mm_set1_epi8(char(p.case1)), want1 = _mm_set1_epi8(char(p.want1));
  const __m128i case2 = _mm_set1_epi8(char(p.case2)), want2 = _mm_set1_epi8(char(p.want2));
  for (; s + 16 <= starts; s += 16) {
    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + s + p.k1));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + s + p.k2));
    unsigned m =
        unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(x1, case1), want1),
                                                 _mm_cmpeq_epi8(_mm_or_si128(x2, case2), want2))));
    while (m != 0) {
      const size_t at = s + size_t(__builtin_ctz(m));
      m &= m - 1;
      if (!confirm(at)) return SIZE_MAX;
    }
  }
  return s;
}

bool has_avx2() {
  static const bool yes = cpu::has_avx2();
  return yes;
}

bool has_avx512bw() {
  static const bool yes = cpu::has_avx512f() && cpu::has_avx512bw();
  return yes;
}

// Scans what whole blocks cover of starts [0, starts) for a needle of at least two bytes; returns
// the first start left for the byte-at-a-time loop, or SIZE_MAX once `confirm` asked to stop.
template <class Confirm>
size_t scan_blocks(const uint8_t* base, size_t starts, const Probe& p, Confirm& confirm) {
  size_t s = 0;
  if (has_avx512bw()) {
    s = scan_avx512(base, starts, s, p, confirm);
    if (s == SIZE_MAX) return s;
  }
  if (has_avx2()) {
    s = scan_avx2(base, starts, s, p, confirm);
    if (s == SIZE_MAX) return s;
  }
  return scan_sse2(base, starts, s, p, confirm);
}

#endif  // __SSE2__

}  // namespace

void find_offsets_ci(std::string_view text, std::string_view needle, size_t limit,
                     std::vector<size_t>& offsets) {
  const size_t n = needle.size();
  if (n == 0 || n > text.size() || offsets.size() >= limit) return;
  std::string folded(needle);
  for (char& c : folded) c = char(fold(uint8_t(c)));
  const size_t k = rare_index(needle, true);
  const auto* base = reinterpret_cast<const uint8_t*>(text.data());
  const auto* fn = reinterpret_cast<const uint8_t*>(folded.data());
  const size_t starts = text.size() - n + 1;  // candidate starts are 0 .. starts - 1
  size_t s = 0;
#if defined(__SSE2__)
  if (n >= 2) {
    auto confirm = [&](size_t at) {
      if (equal_folded(base + at, fn, n)) {
        offsets.push_back(at);
        if (offsets.size() >= limit) return false;
      }
      return true;
    };
    s = scan_blocks(base, starts, make_probe(fn, n, k, true), confirm);
    if (s == SIZE_MAX) return;
  }
#endif
  // The remaining starts (all of them without SSE2 or for a one-byte needle): find the rarest
  // byte in either case, then compare the whole needle.
  const uint8_t lo = fn[k];
  const uint8_t hi = (lo >= 'a' && lo <= 'z') ? uint8_t(lo - 32) : lo;
  const uint8_t* p = base + s + k;
  const uint8_t* end = base + (starts - 1) + k + 1;
  while (p < end) {
    p = lo == hi ? static_cast<const uint8_t*>(std::memchr(p, lo, size_t(end - p)))
                 : memchr2(p, end, lo, hi);
    if (!p) break;
    const uint8_t* st = p - k;
    if (equal_folded(st, fn, n)) {
      offsets.push_back(size_t(st - base));
      if (offsets.size() >= limit) break;
    }
    ++p;
  }
}

namespace {

// Appends the starts of the exact occurrences of a non-empty needle no longer than the text.
void find_offsets_exact(std::string_view text, std::string_view needle, size_t limit,
                        std::vector<size_t>& offsets) {
  const size_t n = needle.size();
  const size_t k = rare_index(needle, false);
  const auto* base = reinterpret_cast<const uint8_t*>(text.data());
  const auto* nb = reinterpret_cast<const uint8_t*>(needle.data());
  const size_t starts = text.size() - n + 1;
  size_t s = 0;
#if defined(__SSE2__)
  if (n >= 2) {
    auto confirm = [&](size_t at) {
      if (std::memcmp(base + at, nb, n) == 0) {
        offsets.push_back(at);
        if (offsets.size() >= limit) return false;
      }
      return true;
    };
    s = scan_blocks(base, starts, make_probe(nb, n, k, false), confirm);
    if (s == SIZE_MAX) return;
  }
#endif
  const uint8_t b = nb[k];
  const uint8_t* p = base + s + k;
  const uint8_t* end = base + (starts - 1) + k + 1;
  while (p < end) {
    p = static_cast<const uint8_t*>(std::memchr(p, b, size_t(end - p)));
    if (!p) break;
    const uint8_t* st = p - k;
    if (std::memcmp(st, nb, n) == 0) {
      offsets.push_back(size_t(st - base));
      if (offsets.size() >= limit) break;
    }
    ++p;
  }
}

}  // namespace

std::vector<Position> find_literal(std::string_view text, std::string_view needle, bool ignore_case,
                                   size_t limit) {
  const size_t n = needle.size();
  if (n == 0 || n > text.size() || limit == 0) return {};
  std::vector<size_t> offsets;
  if (ignore_case) {
    find_offsets_ci(text, needle, limit, offsets);
  } else {
    find_offsets_exact(text, needle, limit, offsets);
  }
  return offsets_to_line_cols(text, std::move(offsets));
}

std::vector<Position> offsets_to_line_cols(std::string_view text, std::vector<size_t> offsets) {
  std::sort(offsets.begin(), offsets.end());
  std::vector<Position> out;
  out.reserve(offsets.size());
  uint64_t line = 1;
  size_t line_start = 0, prev = 0;
  for (size_t o : offsets) {
    o = std::min(o, text.size());
    const char* p = text.data() + prev;
    const char* end = text.data() + o;
    while (p < end) {
      const void* nl = std::memchr(p, '\n', size_t(end - p));
      if (!nl) break;
      ++line;
      p = static_cast<const char*>(nl) + 1;
      line_start = size_t(p - text.data());
    }
    out.push_back({uint32_t(line), uint32_t(o - line_start)});
    prev = o;
  }
  return out;
}

struct Regex::Impl {
  std::string pattern;
  bool case_insensitive = false;
  Re2Translation translation;
  std::unique_ptr<re2::RE2> re2;
  // The exact matcher for assertions RE2 lacks; absent when the translation is exact. `relaxed`
  // (the pattern without those assertions) finds where its search can start.
  std::unique_ptr<vm::Program> vm;
  std::unique_ptr<re2::RE2> relaxed;
  // A literal every match starts with (after zero-width assertions), and the longest match when
  // that is bounded: RE2 does not skip ahead to a literal behind an assertion such as \b, so the
  // search finds the literal itself and lets RE2 confirm there.
  std::string leading;
  std::optional<size_t> max_len;
};

const std::string& Regex::pattern() const { return impl_->pattern; }
bool Regex::case_insensitive() const { return impl_->case_insensitive; }

namespace {

// The lazy DFAs' memory beyond the program: bounds memory while searching; never rejects.
constexpr uint64_t kDfaCache = 2 * 1024 * 1024;
// Bytes an instruction of a compiled program counts for against kRegexSizeLimit.
constexpr uint64_t kBytesPerInstruction = 16;
constexpr uint64_t kMaxInstructions = kRegexSizeLimit / kBytesPerInstruction;

// The memory each lazy DFA of a program of about `instructions` instructions may fill. A DFA
// state holds up to one entry per instruction, and a DFA refuses to start without room for 20
// of its largest states; short of room a DFA starts over again and again or gives up, and the
// search falls to RE2's NFA, whose work at every byte grows with the program (`(.*){1000}` over
// a few MB of code then takes minutes). So the room grows with the program, up to the largest
// one admitted: 256 bytes an instruction beyond kDfaCache.
uint64_t dfa_room(uint64_t instructions) {
  return kDfaCache + 256 * std::min(instructions, kMaxInstructions);
}

std::string size_limit_message() {
  return "Compiled regex exceeds size limit of " + std::to_string(kRegexSizeLimit) + " bytes.";
}

// The literal every match of `n` starts with, or "" when there is none.
std::string leading_literal(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kLiteral:
      return n.literal;
    case Node::Kind::kCapture:
      return leading_literal(n.subs[0]);
    case Node::Kind::kRepetition:
      return n.min >= 1 ? leading_literal(n.subs[0]) : std::string();
    case Node::Kind::kConcat:
      for (const Node& c : n.subs) {
        if (c.kind != Node::Kind::kLook) return leading_literal(c);
      }
      return std::string();
    default:
      return std::string();
  }
}

// The longest match of `n` in bytes, when it is at most `cap`.
std::optional<size_t> max_match_len(const Node& n, size_t cap) {
  std::optional<size_t> total = 0;
  switch (n.kind) {
    case Node::Kind::kEmpty:
    case Node::Kind::kLook:
      return 0;
    case Node::Kind::kLiteral:
      total = n.literal.size();
      break;
    case Node::Kind::kClass:
      total = n.bytes_class || n.ranges.empty() || n.ranges.back().hi < 0x80 ? 1
              : n.ranges.back().hi < 0x800                                   ? 2
              : n.ranges.back().hi < 0x10000                                 ? 3
                                                                             : 4;
      break;
    case Node::Kind::kCapture:
      return max_match_len(n.subs[0], cap);
    case Node::Kind::kConcat:
      for (const Node& c : n.subs) {
        auto l = max_match_len(c, cap);
        if (!l) return std::nullopt;
        *total += *l;
        if (*total > cap) return std::nullopt;
      }
      break;
    case Node::Kind::kAlternation:
      for (const Node& c : n.subs) {
        auto l = max_match_len(c, cap);
        if (!l) return std::nullopt;
        total = std::max(*total, *l);
      }
      break;
    case Node::Kind::kRepetition: {
      if (!n.max) return std::nullopt;
      auto l = max_match_len(n.subs[0], cap);
      if (!l) return std::nullopt;
      if (*l != 0 && *n.max > cap / *l) return std::nullopt;
      total = *l * *n.max;
      break;
    }
  }
  if (*total > cap) return std::nullopt;
  return total;
}

bool has_high_byte(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t i = 0, n = text.size();
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(x)) return true;
  }
#endif
  for (; i < n; ++i) {
    if (p[i] >= 0x80) return true;
  }
  return false;
}

}  // namespace

Result<Regex> compile_regex(std::string_view pattern) {
  KORVANE_ASSIGN_OR_RETURN(ParsedRegex parsed, parse_regex(pattern));
  auto impl = std::make_shared<Regex::Impl>();
  impl->pattern = std::string(pattern);
  impl->case_insensitive = parsed.case_insensitive;
  auto translation = translate_to_re2(parsed.root, kRegexEstimateLimit);
  if (!translation.ok()) return Error::invalid_input(size_limit_message());
  impl->translation = std::move(*translation);
  re2::RE2::Options opts;
  opts.set_encoding(impl->translation.utf8 ? re2::RE2::Options::EncodingUTF8
                                           : re2::RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  opts.set_case_sensitive(true);
  // RE2 gives two thirds of max_mem to the program and what the program leaves of that to the
  // lazy DFAs (the reverse program, which finds match starts, gets the last third). The program
  // is bounded by the translation; the budget leaves it four times its estimate and each DFA
  // the room dfa_room gives beyond that.
  const uint64_t estimate = impl->translation.estimated_instructions;
  opts.set_max_mem(int64_t(3 * (64 * estimate + 2 * dfa_room(estimate)) / 2));
  impl->re2 = std::make_unique<re2::RE2>(impl->translation.pattern, opts);
  if (!impl->re2->ok()) {
    auto code = impl->re2->error_code();
    if (code == re2::RE2::ErrorPatternTooLarge || code == re2::RE2::ErrorRepeatSize) {
      return Error::invalid_input(size_limit_message());
    }
    return Error::invalid_input("regex translation failed: " + impl->re2->error());
  }
  // The estimate is rough: the program as built is held to the limit as well.
  if (uint64_t(std::max(impl->re2->ProgramSize(), impl->re2->ReverseProgramSize())) >=
      kMaxInstructions) {
    return Error::invalid_input(size_limit_message());
  }
  impl->leading = leading_literal(parsed.root);
  impl->max_len = max_match_len(parsed.root, 4096);
  const Re2Translation& t = impl->translation;
  if (t.unicode_word || t.crlf || t.half_word) {
    impl->vm = vm::compile(parsed.root, vm::kMaxInstructions);
    if (impl->vm) {
      impl->relaxed = std::make_unique<re2::RE2>(t.relaxed_pattern, opts);
      if (!impl->relaxed->ok()) impl->relaxed.reset();
    }
  }
  return Regex(std::move(impl));
}

std::vector<Regex::Match> Regex::find_all(std::string_view text, size_t limit,
                                          const WorkBudget* budget) const {
  std::vector<Match> out;
  if (limit == 0) return out;
  const Impl& im = *impl_;
  const Re2Translation& t = im.translation;
  std::unique_ptr<vm::Searcher> searcher;
  if (im.vm && (t.half_word || (t.unicode_word && has_high_byte(text)) ||
                (t.crlf && std::memchr(text.data(), '\r', text.size())))) {
    searcher = std::make_unique<vm::Searcher>(*im.vm);
  }
  const re2::StringPiece whole(text.data(), text.size());
  vm::Searcher::NextCandidate next_candidate;
  // Each relaxed search reads at least to the end of its match; when long relaxed matches would
  // make those reads add up to more than a few passes over the text, the VM goes on alone.
  size_t relaxed_budget = 8 * text.size() + 4096;
  if (searcher && !im.leading.empty()) {
    next_candidate = [&](size_t from) -> std::optional<size_t> {
      if (from > text.size()) return std::nullopt;
      const void* hit =
          memmem(text.data() + from, text.size() - from, im.leading.data(), im.leading.size());
      if (!hit) return std::nullopt;
      return size_t(static_cast<const char*>(hit) - text.data());
    };
  } else if (searcher && im.relaxed) {
    next_candidate = [&](size_t from) -> std::optional<size_t> {
      if (relaxed_budget == 0) return from;
      re2::StringPiece m;
      if (from > text.size() ||
          !im.relaxed->Match(whole, from, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
        return std::nullopt;
      }
      size_t s = size_t(m.data() - text.data());
      size_t read = s + m.size() - from;
      relaxed_budget = read >= relaxed_budget ? 0 : relaxed_budget - read;
      return s;
    };
  }
  size_t failed_tries = 0;
  auto find_at = [&](size_t start) -> std::optional<Match> {
    if (start > text.size()) return std::nullopt;
    if (searcher) {
      auto m = searcher->find(text, start, next_candidate);
      if (!m) return std::nullopt;
      return Match{m->first, m->second};
    }
    re2::StringPiece m;
    if (!im.leading.empty()) {
      // No match starts before the literal's next occurrence. With a bounded match length,
      // each occurrence is tried anchored over at most that many bytes; otherwise one unanchored
      // search runs from the first occurrence.
      const std::string& lit = im.leading;
      bool search_from_here = false;
      for (size_t from = start; from + lit.size() <= text.size();) {
        const void* hit = memmem(text.data() + from, text.size() - from, lit.data(), lit.size());
        if (!hit) return std::nullopt;
        size_t q = size_t(static_cast<const char*>(hit) - text.data());
        // Frequent literals make many short tries; past about one failed try per 64 bytes a
        // single unanchored search from here is cheaper.
        if (!im.max_len || failed_tries * 64 > q + 1024) {
          start = q;
          search_from_here = true;
          break;
        }
        size_t end = std::min(text.size(), q + *im.max_len);
        if (im.re2->Match(whole, q, end, re2::RE2::ANCHOR_START, &m, 1)) {
          return Match{q, q + m.size()};
        }
        ++failed_tries;
        from = q + 1;
      }
      if (!search_from_here) return std::nullopt;
    }
    if (!im.re2->Match(whole, start, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
      return std::nullopt;
    }
    size_t s = size_t(m.data() - text.data());
    return Match{s, s + m.size()};
  };
  size_t start = 0;
  std::optional<size_t> last_end;
  while (out.size() < limit) {
    if (budget != nullptr && budget->spent()) break;
    auto m = find_at(start);
    if (!m) break;
    if (m->start == m->end && last_end == m->end) {
      // An empty match where the previous match ended: look one byte further.
      m = find_at(start + 1);
      if (!m) break;
    }
    out.push_back(*m);
    start = m->end;
    last_end = m->end;
  }
  return out;
}

size_t reported_offset(std::string_view text, size_t start, size_t end) {
  for (size_t p = start; p < end;) {
    if (text[p] == '\n') {
      ++p;
    } else if (text[p] == '\r' && p + 1 < text.size() && text[p + 1] == '\n') {
      p += 2;
    } else {
      return p;
    }
  }
  return start;
}

std::vector<Position> find_regex_with(std::string_view text, const Regex& re, size_t limit,
                                      const WorkBudget* budget) {
  std::vector<size_t> offsets;
  const bool ends_in_lf = !text.empty() && text.back() == '\n';
  for (const auto& m : re.find_all(text, limit, budget)) {
    // The empty line "after" a final line feed is no line of the text.
    if (ends_in_lf && m.start == text.size()) continue;
    offsets.push_back(reported_offset(text, m.start, m.end));
  }
  return offsets_to_line_cols(text, std::move(offsets));
}

std::optional<std::vector<Position>> find_regex(std::string_view text, std::string_view pattern,
                                                size_t limit) {
  auto re = compile_regex(pattern);
  if (!re.ok()) return std::nullopt;
  return find_regex_with(text, *re, limit);
}

bool pattern_is_case_insensitive(std::string_view pattern) {
  auto parsed = parse_regex(pattern);
  return parsed.ok() && parsed->case_insensitive;
}

}  // namespace korvane::verify
