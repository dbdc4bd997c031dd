#include "index/shard_format.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef __x86_64__
#include <immintrin.h>
#endif

#include "core/cpu_features.h"
#include "core/utf8.h"
#include "index/backed_pages.h"
#include "index/tombstones.h"
#include "types/json.h"

namespace korvane::index {

namespace {

// Decoded text from this size on is backed before it is written (back_pages).
constexpr size_t kBackedDecode = size_t(64) << 10;

constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

#ifdef __x86_64__
// Bytes of `v` from `lo` to `hi`, as 0xFF; signed compares, so bytes from 0x80 up fall in no range.
__attribute__((target("avx2"))) inline __m256i in_range(__m256i v, char lo, char hi) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8(char(lo - 1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(char(hi + 1)), v));
}

// Whether the first `n` bytes at `p` (a multiple of 32) are all alphabet symbols, 32 at a time.
__attribute__((target("avx2"))) bool all_b64_symbols_avx2(const char* p, size_t n) {
  __m256i ok = _mm256_set1_epi8(char(0xFF));
  for (size_t i = 0; i < n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i sym = _mm256_or_si256(in_range(v, 'A', 'Z'), in_range(v, 'a', 'z'));
    sym = _mm256_or_si256(sym, in_range(v, '0', '9'));
    sym = _mm256_or_si256(sym, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('+')));
    sym = _mm256_or_si256(sym, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('/')));
    ok = _mm256_and_si256(ok, sym);
  }
  return _mm256_movemask_epi8(ok) == -1;
}
#endif

// Whether every byte of `text` is one of the 64 alphabet symbols (no padding). A shard's
// dictionary is some 150 KB of base64 that every open checks: 32 or sixteen bytes are classified
// at a time where the processor allows, the rest (and the tail) through a table.
bool all_b64_symbols(std::string_view text) {
  static const auto kTable = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[size_t(c)] = b64_value(uint8_t(c)) >= 0;
    return t;
  }();
  const char* p = text.data();
  size_t n = text.size(), i = 0;
#ifdef __x86_64__
  if (cpu::has_avx2()) {
    i = n / 32 * 32;
    if (!all_b64_symbols_avx2(p, i)) return false;
  }
#endif
#ifdef __SSE2__
  // Signed byte compares: bytes from 0x80 up are negative and fall in no range.
  const auto in = [](__m128i v, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(char(lo - 1))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(char(hi + 1))));
  };
  __m128i bad = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i ok = _mm_or_si128(in(v, 'A', 'Z'), in(v, 'a', 'z'));
    ok = _mm_or_si128(ok, in(v, '0', '9'));
    ok = _mm_or_si128(ok, _mm_cmpeq_epi8(v, _mm_set1_epi8('+')));
    ok = _mm_or_si128(ok, _mm_cmpeq_epi8(v, _mm_set1_epi8('/')));
    bad = _mm_or_si128(bad, _mm_andnot_si128(ok, _mm_set1_epi8(char(0xFF))));
  }
  if (_mm_movemask_epi8(bad) != 0) return false;
#endif
  uint8_t all = 1;
  for (; i < n; ++i) all &= kTable[uint8_t(p[i])];
  return all != 0;
}

uint64_t load_word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

bool is_digit(char c) { return uint8_t(c - '0') < 10; }

// A streaming reader of META's JSON text. It reads the record field by field, so that errors
// come out in text order, and words them as "<what> at line L column C".
class MetaReader {
 public:
  // `at_open`: check gram_stats without keeping it, and keep the dictionary's base64 text
  // (dict_text) instead of decoding it when the text is plain.
  explicit MetaReader(std::string_view text, bool at_open = false) : s_(text), at_open_(at_open) {}
  const std::optional<std::string_view>& dict_text() const { return dict_text_; }

  Result<ShardMeta> read() {
    skip_ws();
    if (at_end()) return err_at("EOF while parsing a value", i_);
    ShardMeta meta;
    Status st = ok_status();
    if (s_[i_] == '{') {
      ++i_;
      st = read_object(meta);
    } else if (s_[i_] == '[') {
      ++i_;
      st = read_array(meta);
    } else {
      st = invalid_type_here("struct ShardMeta");
    }
    if (!st.ok()) return std::move(st).error();
    skip_ws();
    if (!at_end()) return err_at("trailing characters", i_ + 1);
    return meta;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  void skip_ws() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  // `pos` counts the bytes read; the column is the number of them on the last line.
  Error err_at(std::string what, size_t pos) const {
    if (pos > s_.size()) pos = s_.size();
    size_t line = 1, line_start = 0;
    for (size_t k = 0; k < pos; ++k)
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    return invalid(what + " at line " + std::to_string(line) + " column " +
                   std::to_string(pos - line_start));
  }
  Error err(std::string what) const { return err_at(std::move(what), i_); }

  // "invalid type: <unexpected>, expected <what>" for the value that starts here.
  Error invalid_type_here(std::string_view expected) {
    skip_ws();
    if (at_end()) return err("EOF while parsing a value");
    char c = s_[i_];
    std::string unexpected;
    if (c == '[') {
      unexpected = "sequence";
    } else if (c == '{') {
      unexpected = "map";
    } else if (c == '"') {
      ++i_;
      auto str = read_string_body();
      if (!str.ok()) return std::move(str).error();
      unexpected = "string " + json_quote(*str);
    } else if (c == 't' || c == 'f' || c == 'n') {
      auto lit = read_literal();
      if (!lit.ok()) return std::move(lit).error();
      unexpected = *lit == "null" ? std::string("null") : "boolean `" + *lit + "`";
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      auto num = read_number_text();
      if (!num.ok()) return std::move(num).error();
      bool is_int = num->find_first_of(".eE") == std::string::npos;
      unexpected = (is_int ? "integer `" : "floating point `") + *num + "`";
    } else {
      return err_at("expected value", i_ + 1);
    }
    return err("invalid type: " + unexpected + ", expected " + std::string(expected));
  }

  Result<std::string> read_literal() {
    for (std::string_view lit : {"true", "false", "null"}) {
      if (s_.substr(i_, lit.size()) == lit) {
        i_ += lit.size();
        return std::string(lit);
      }
    }
    return err_at("expected ident", i_ + 1);
  }

  Result<std::string> read_number_text() {
    size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (at_end()) return err("EOF while parsing a value");
    if (s_[i_] == '0') {
      ++i_;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return err_at("invalid number", i_ + 1);
    }
    if (!at_end() && s_[i_] == '.') {
      ++i_;
      if (at_end() || !(s_[i_] >= '0' && s_[i_] <= '9')) return err_at("invalid number", i_ + 1);
      while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (at_end() || !(s_[i_] >= '0' && s_[i_] <= '9')) return err_at("invalid number", i_ + 1);
      while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    return std::string(s_.substr(start, i_ - start));
  }

  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }

  Result<uint32_t> read_hex4() {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return err("EOF while parsing a string");
    }
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return err("invalid escape");
      v = v * 16 + uint32_t(d);
    }
    return v;
  }

  // After the opening quote; consumes the closing one.
  Result<std::string> read_string_body() {
    std::string out;
    // Fast path: a run of plain ASCII bytes up to the closing quote.
    size_t j = i_;
    while (j < s_.size()) {
      uint8_t c = uint8_t(s_[j]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++j;
    }
    if (j < s_.size() && s_[j] == '"') {
      out.assign(s_.data() + i_, j - i_);
      i_ = j + 1;
      return out;
    }
    for (;;) {
      if (at_end()) return err("EOF while parsing a string");
      uint8_t c = uint8_t(s_[i_++]);
      if (c == '"') break;
      if (c < 0x20) return err("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out.push_back(char(c));
        continue;
      }
      if (at_end()) return err("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          KORVANE_ASSIGN_OR_RETURN(uint32_t cp, read_hex4());
          if (cp >= 0xDC00 && cp <= 0xDFFF) return err("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") return err("unexpected end of hex escape");
            i_ += 2;
            KORVANE_ASSIGN_OR_RETURN(uint32_t lo, read_hex4());
            if (lo < 0xDC00 || lo > 0xDFFF) return err("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return err("invalid escape");
      }
    }
    if (!utf8::is_valid(out)) return err("invalid unicode code point");
    return out;
  }

  Result<std::string> read_string(std::string_view expected) {
    skip_ws();
    if (at_end()) return err("EOF while parsing a value");
    if (s_[i_] != '"') return invalid_type_here(expected);
    ++i_;
    return read_string_body();
  }

  Result<uint64_t> read_u64() {
    skip_ws();
    if (at_end()) return err("EOF while parsing a value");
    char c = s_[i_];
    if (!(c >= '0' && c <= '9') && c != '-') return invalid_type_here("u64");
    // Fast path: a plain run of digits that fits.
    if (c >= '1' && c <= '9') {
      size_t j = i_;
      uint64_t v = 0;
      while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9' && j - i_ < 19)
        v = v * 10 + uint64_t(s_[j++] - '0');
      if (j == s_.size() ||
          (s_[j] != '.' && s_[j] != 'e' && s_[j] != 'E' && !(s_[j] >= '0' && s_[j] <= '9'))) {
        i_ = j;
        return v;
      }
    }
    KORVANE_ASSIGN_OR_RETURN(std::string num, read_number_text());
    bool is_int = num.find_first_of(".eE") == std::string::npos;
    if (!is_int) return err("invalid type: floating point `" + num + "`, expected u64");
    if (num[0] == '-') {
      if (num == "-0") return uint64_t(0);
      return err("invalid value: integer `" + num + "`, expected u64");
    }
    uint64_t v = 0;
    for (char d : num) {
      uint64_t digit = uint64_t(d - '0');
      if (v > (UINT64_MAX - digit) / 10) return err("invalid type: floating point, expected u64");
      v = v * 10 + digit;
    }
    return v;
  }

  // Reads a sequence: `element` is called at each element; `count` gets their number.
  template <typename F>
  Status read_seq(std::string_view expected, F&& element, size_t max_elements = SIZE_MAX) {
    skip_ws();
    if (at_end()) return err("EOF while parsing a value");
    if (s_[i_] != '[') return invalid_type_here(expected);
    ++i_;
    size_t n = 0;
    for (;;) {
      skip_ws();
      if (at_end()) return err("EOF while parsing a list");
      if (s_[i_] == ']') {
        ++i_;
        break;
      }
      if (n > 0) {
        if (s_[i_] != ',') return err_at("expected `,` or `]`", i_ + 1);
        ++i_;
        skip_ws();
        if (!at_end() && s_[i_] == ']') return err_at("trailing comma", i_ + 1);
      }
      if (n == max_elements) return err_at("trailing characters", i_ + 1);
      KORVANE_TRY_STATUS(element(n));
      ++n;
    }
    return ok_status();
  }

  Result<std::vector<std::string>> read_string_list() {
    std::vector<std::string> out;
    KORVANE_TRY_STATUS(read_seq("a sequence", [&](size_t) -> Status {
      KORVANE_ASSIGN_OR_RETURN(std::string s, read_string("a string"));
      out.push_back(std::move(s));
      return ok_status();
    }));
    return out;
  }

  Result<std::vector<std::pair<std::string, uint64_t>>> read_gram_stats() {
    std::vector<std::pair<std::string, uint64_t>> out;
    KORVANE_TRY_STATUS(read_seq("a sequence", [&](size_t) -> Status {
      std::pair<std::string, uint64_t> pair;
      size_t got = 0;
      KORVANE_TRY_STATUS(read_seq(
          "a tuple of size 2",
          [&](size_t k) -> Status {
            if (k == 0) {
              KORVANE_ASSIGN_OR_RETURN(pair.first, read_string("a string"));
            } else {
              KORVANE_ASSIGN_OR_RETURN(pair.second, read_u64());
            }
            got = k + 1;
            return ok_status();
          },
          2));
      if (got < 2)
        return err("invalid length " + std::to_string(got) + ", expected a tuple of size 2");
      out.push_back(std::move(pair));
      return ok_status();
    }));
    return out;
  }

  // Checks gram_stats as read_gram_stats does, keeping nothing. The writer's compact form (no
  // white space, no escapes, plain integers) is checked in one tight pass; anything else is
  // read again from the start by the general reader, which words the error.
  Status skim_gram_stats() {
    if (skim_compact_gram_stats()) return ok_status();
    return read_seq("a sequence", [&](size_t) -> Status {
      size_t got = 0;
      KORVANE_TRY_STATUS(read_seq(
          "a tuple of size 2",
          [&](size_t k) -> Status {
            if (k == 0) {
              KORVANE_TRY_STATUS(read_string("a string"));
            } else {
              KORVANE_TRY_STATUS(read_u64());
            }
            got = k + 1;
            return ok_status();
          },
          2));
      if (got < 2)
        return err("invalid length " + std::to_string(got) + ", expected a tuple of size 2");
      return ok_status();
    });
  }

  // One escape of a string at `p` (its backslash), when it stands for a character and not for
  // half of a surrogate pair: `p` moves to its last byte. The character it stands for is whole, so
  // the text decodes to valid UTF-8 exactly when the text as written is valid.
  static bool skip_plain_escape(const char*& p, const char* end) {
    if (end - p < 2) return false;
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p;
        return true;
      case 'u': {
        if (end - p < 6) return false;
        uint32_t cp = 0;
        for (int k = 2; k < 6; ++k) {
          char c = p[k];
          int d = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
          if (d < 0) return false;
          cp = cp * 16 + uint32_t(d);
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        p += 5;
        return true;
      }
      default:
        return false;
    }
  }

  // [["text",count],...] in compact form, each text without control characters, with escapes
  // that stand for whole characters, and valid UTF-8, each count 1 to 19 digits without leading
  // zero (or a lone 0). On success the position moves past the value; on failure it stays.
  bool skim_compact_gram_stats() {
    const char* p = s_.data() + i_;
    const char* end = s_.data() + s_.size();
    if (p == end || *p++ != '[') return false;
    if (p != end && *p == ']') {
      i_ = size_t(p + 1 - s_.data());
      return true;
    }
    // Bytes that stand for themselves inside a string: printable ASCII but the quote and the
    // backslash.
    static const auto kPlain = [] {
      std::array<uint8_t, 256> t{};
      for (int c = 0x20; c < 0x80; ++c) t[size_t(c)] = c != '"' && c != '\\';
      return t;
    }();
    for (;;) {
      // Most entries, where 32 bytes remain: a trigram of plain bytes, its four marks tested on
      // one word, and a count, without a test for the end at each byte.
      while (end - p >= 32) {
        if ((load_word(p) & 0x00FFFF000000FFFFull) != 0x002C22000000225Bull ||
            (kPlain[uint8_t(p[2])] & kPlain[uint8_t(p[3])] & kPlain[uint8_t(p[4])]) == 0)
          break;
        const char* q = p + 7;
        if (!is_digit(*q) || (*q == '0' && is_digit(q[1]))) break;
        ++q;
        while (is_digit(*q) && q < p + 26) ++q;
        if (*q != ']' || is_digit(*q)) break;
        if (q[1] == ',') {
          p = q + 2;
          continue;
        }
        if (q[1] != ']') return false;
        i_ = size_t(q + 2 - s_.data());
        return true;
      }
      if (end - p >= 7 && p[0] == '[' && p[1] == '"' &&
          (kPlain[uint8_t(p[2])] & kPlain[uint8_t(p[3])] & kPlain[uint8_t(p[4])]) != 0 &&
          p[5] == '"' && p[6] == ',') {
        // Most entries: a trigram of plain bytes.
        p += 7;
      } else {
        if (end - p < 2 || p[0] != '[' || p[1] != '"') return false;
        p += 2;
        const char* text = p;
        bool ascii = true;
        for (;; ++p) {
          if (p == end) return false;
          uint8_t c = uint8_t(*p);
          if (c == '"') break;
          if (c < 0x20) return false;
          if (c >= 0x80) ascii = false;
          if (c == '\\' && !skip_plain_escape(p, end)) return false;
        }
        if (!ascii && !utf8::is_valid(std::string_view(text, size_t(p - text)))) return false;
        ++p;  // closing quote
        if (p == end || *p++ != ',') return false;
      }
      const char* digits = p;
      while (p != end && *p >= '0' && *p <= '9') ++p;
      size_t n = size_t(p - digits);
      if (n == 0 || n > 19 || (n > 1 && *digits == '0')) return false;
      if (p == end || *p++ != ']') return false;
      if (p == end) return false;
      char c = *p++;
      if (c == ']') break;
      if (c != ',') return false;
    }
    i_ = size_t(p - s_.data());
    return true;
  }

  // The dictionary at open: null, or a base64 string that is checked here and decoded on first
  // use. A string with escapes is decoded now (read_dict).
  Result<std::optional<std::string>> read_dict_at_open() {
    skip_ws();
    if (!at_end() && s_[i_] == '"') {
      // The text up to the next quote is valid base64 (so plain: no escapes, control characters
      // or non-ASCII bytes) in a healthy shard: one search for the quote and one check.
      const char* quote =
          static_cast<const char*>(std::memchr(s_.data() + i_ + 1, '"', s_.size() - (i_ + 1)));
      if (quote != nullptr) {
        std::string_view text(s_.data() + i_ + 1, size_t(quote - (s_.data() + i_ + 1)));
        if (b64_is_valid(text)) {
          i_ = size_t(quote - s_.data()) + 1;
          dict_text_ = text;
          return std::optional<std::string>();
        }
      }
      size_t j = i_ + 1;
      while (j < s_.size()) {
        uint8_t c = uint8_t(s_[j]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++j;
      }
      if (j < s_.size() && s_[j] == '"') {
        std::string_view text = s_.substr(i_ + 1, j - i_ - 1);
        i_ = j + 1;
        if (!b64_is_valid(text)) return err(b64_decode(text).error().message());
        dict_text_ = text;
        return std::optional<std::string>();
      }
    }
    return read_dict();
  }

  // null, or a base64 string.
  Result<std::optional<std::string>> read_dict() {
    skip_ws();
    if (!at_end() && s_[i_] == 'n') {
      if (s_.substr(i_, 4) != "null") return err_at("expected ident", i_ + 1);
      i_ += 4;
      return std::optional<std::string>();
    }
    KORVANE_ASSIGN_OR_RETURN(std::string text, read_string("a string"));
    auto bytes = b64_decode(text);
    if (!bytes.ok()) return err(bytes.error().message());
    return std::optional<std::string>(std::move(*bytes));
  }

  Status skip_value() {
    skip_ws();
    if (at_end()) return err("EOF while parsing a value");
    char c = s_[i_];
    if (c == '"') {
      ++i_;
      return read_string_body().ok() ? ok_status() : Status(err("invalid string"));
    }
    if (c == '[') return read_seq("a sequence", [&](size_t) { return skip_value(); });
    if (c == '{') {
      ++i_;
      return read_map([&](const std::string&) { return skip_value(); });
    }
    if (c == 't' || c == 'f' || c == 'n') {
      auto lit = read_literal();
      return lit.ok() ? ok_status() : Status(std::move(lit).error());
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto num = read_number_text();
      return num.ok() ? ok_status() : Status(std::move(num).error());
    }
    return err_at("expected value", i_ + 1);
  }

  // After '{'; consumes '}'. `value` reads the value of each key.
  template <typename F>
  Status read_map(F&& value) {
    bool first = true;
    for (;;) {
      skip_ws();
      if (at_end()) return err("EOF while parsing an object");
      if (s_[i_] == '}') {
        ++i_;
        return ok_status();
      }
      if (!first) {
        if (s_[i_] != ',') return err_at("expected `,` or `}`", i_ + 1);
        ++i_;
        skip_ws();
        if (at_end()) return err("EOF while parsing a value");
        if (s_[i_] == '}') return err_at("trailing comma", i_ + 1);
      }
      first = false;
      if (s_[i_] != '"') return err_at("key must be a string", i_ + 1);
      ++i_;
      KORVANE_ASSIGN_OR_RETURN(std::string key, read_string_body());
      skip_ws();
      if (at_end()) return err("EOF while parsing an object");
      if (s_[i_] != ':') return err_at("expected `:`", i_ + 1);
      ++i_;
      KORVANE_TRY_STATUS(value(key));
    }
  }

  Status read_object(ShardMeta& meta) {
    bool seen[8] = {};
    static constexpr std::string_view kNames[8] = {
        "repos",     "doc_count", "total_raw_bytes", "gram_stats",
        "zstd_dict", "created",   "docs_crc32c",     "strings_crc32c"};
    KORVANE_TRY_STATUS(read_map([&](const std::string& key) -> Status {
      int f = -1;
      for (int k = 0; k < 8; ++k)
        if (key == kNames[k]) f = k;
      if (f < 0) return skip_value();
      if (seen[f]) return err("duplicate field `" + key + "`");
      seen[f] = true;
      return read_field(meta, f);
    }));
    for (int f : {0, 1, 2, 3, 5})
      if (!seen[f]) return err("missing field `" + std::string(kNames[f]) + "`");
    return ok_status();
  }

  // Field f of the record, in declaration order: repos, doc_count, total_raw_bytes, gram_stats,
  // zstd_dict, created, docs_crc32c, strings_crc32c.
  Status read_field(ShardMeta& meta, int f) {
    switch (f) {
      case 0: {
        KORVANE_ASSIGN_OR_RETURN(meta.repos, read_string_list());
        break;
      }
      case 1: {
        KORVANE_ASSIGN_OR_RETURN(meta.doc_count, read_u64());
        break;
      }
      case 2: {
        KORVANE_ASSIGN_OR_RETURN(meta.total_raw_bytes, read_u64());
        break;
      }
      case 3: {
        if (at_open_) {
          KORVANE_TRY_STATUS(skim_gram_stats());
        } else {
          KORVANE_ASSIGN_OR_RETURN(meta.gram_stats, read_gram_stats());
        }
        break;
      }
      case 4: {
        KORVANE_ASSIGN_OR_RETURN(meta.zstd_dict, at_open_ ? read_dict_at_open() : read_dict());
        break;
      }
      case 5: {
        KORVANE_ASSIGN_OR_RETURN(meta.created, read_string("a string"));
        break;
      }
      default: {
        KORVANE_ASSIGN_OR_RETURN(uint64_t crc, read_u64());
        if (crc > UINT32_MAX) return err("invalid value: " + std::to_string(crc) +
                                         ", expected a 32-bit checksum");
        (f == 6 ? meta.docs_crc32c : meta.strings_crc32c) = uint32_t(crc);
        break;
      }
    }
    return ok_status();
  }

  Status read_array(ShardMeta& meta) {
    --i_;  // read_seq wants the '['
    size_t got = 0;
    KORVANE_TRY_STATUS(read_seq(
        "struct ShardMeta",
        [&](size_t k) -> Status {
          KORVANE_TRY_STATUS(read_field(meta, int(std::min<size_t>(k, 5))));
          got = k + 1;
          return ok_status();
        },
        6));
    if (got < 6)
      return err("invalid length " + std::to_string(got) +
                 ", expected struct ShardMeta with 6 elements");
    return ok_status();
  }

  std::string_view s_;
  size_t i_ = 0;
  bool at_open_ = false;
  std::optional<std::string_view> dict_text_;
};

}  // namespace

std::string b64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                 uint8_t(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(kB64Alphabet[(v >> (6 * k)) & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out.push_back(kB64Alphabet[(v >> 18) & 63]);
    out.push_back(kB64Alphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
    out.push_back(kB64Alphabet[(v >> 18) & 63]);
    out.push_back(kB64Alphabet[(v >> 12) & 63]);
    out.push_back(kB64Alphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

bool b64_is_valid(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  // Every quartet but the last holds four alphabet symbols; the last may end in padding, which
  // b64_decode checks on those four symbols alone.
  const size_t body = text.size() - 4;
  return all_b64_symbols(text.substr(0, body)) && b64_decode(text.substr(body)).ok();
}

Result<std::string> b64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return invalid("Invalid input length.");
  // A shard's dictionary decodes to some 110 KB of fresh memory: backed in one call.
  std::string out;
  out.reserve(text.size() / 4 * 3);
  if (out.capacity() >= kBackedDecode) back_pages(out.data(), out.capacity());
  out.resize(text.size() / 4 * 3);
  KORVANE_ASSIGN_OR_RETURN(size_t n, b64_decode_into(text, out.data()));
  out.resize(n);
  return out;
}

Result<size_t> b64_decode_into(std::string_view text, char* out) {
  if (text.size() % 4 != 0) return invalid("Invalid input length.");
  char* o = out;
  // Every quartet but the last holds four alphabet symbols in valid text: decoded through a
  // table, the symbols checked all at once; the last quartet, and text that fails, take the
  // careful loop below, which names the first fault.
  static const auto kValue = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[size_t(c)] = uint8_t(b64_value(uint8_t(c)));
    return t;
  }();
  size_t start = 0;
  if (text.size() > 4) {
    const size_t body = text.size() - 4;
    uint8_t bad = 0;
    for (size_t i = 0; i < body; i += 4) {
      const uint8_t a = kValue[uint8_t(text[i])], b = kValue[uint8_t(text[i + 1])],
                    c = kValue[uint8_t(text[i + 2])], d = kValue[uint8_t(text[i + 3])];
      bad |= a | b | c | d;
      const uint32_t w = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
      o[0] = char(w >> 16);
      o[1] = char(w >> 8);
      o[2] = char(w);
      o += 3;
    }
    // b64_value gives 0..63, or 0xFF (as uint8_t) for anything else.
    if (bad & 0xC0) {
      o = out;
    } else {
      start = body;
    }
  }
  for (size_t i = start; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      uint8_t c = uint8_t(text[i + k]);
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = b64_value(c)) < 0) {
        if (c == '=') return invalid("Invalid padding");
        return invalid("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i + k) +
                       ".");
      }
    }
    uint32_t w = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    // Canonical form: the bits below the last real byte are zero.
    if ((pad == 1 && (w & 0xFF) != 0) || (pad == 2 && (w & 0xFFFF) != 0))
      return invalid("Invalid last symbol " + std::to_string(uint8_t(text[i + 3 - pad])) +
                     ", offset " + std::to_string(i + 3 - pad) + ".");
    *o++ = char(w >> 16);
    if (pad < 2) *o++ = char(w >> 8);
    if (pad < 1) *o++ = char(w);
  }
  return size_t(o - out);
}

std::string meta_to_json(const ShardMeta& meta) {
  OrderedJson j = OrderedJson::object();
  j["repos"] = meta.repos;
  j["doc_count"] = meta.doc_count;
  j["total_raw_bytes"] = meta.total_raw_bytes;
  OrderedJson stats = OrderedJson::array();
  for (const auto& [text, count] : meta.gram_stats)
    stats.push_back(OrderedJson::array({text, count}));
  j["gram_stats"] = std::move(stats);
  j["zstd_dict"] = meta.zstd_dict ? OrderedJson(b64_encode(*meta.zstd_dict)) : OrderedJson(nullptr);
  j["created"] = meta.created;
  if (meta.docs_crc32c) j["docs_crc32c"] = *meta.docs_crc32c;
  if (meta.strings_crc32c) j["strings_crc32c"] = *meta.strings_crc32c;
  return dump_json(j);
}

Result<ShardMeta> parse_meta(std::string_view text) { return MetaReader(text).read(); }

Result<OpenedMeta> parse_meta_at_open(std::string_view text) {
  MetaReader reader(text, /*at_open=*/true);
  KORVANE_ASSIGN_OR_RETURN(ShardMeta meta, reader.read());
  return OpenedMeta{std::move(meta), reader.dict_text()};
}

size_t tombstone_section_size(uint64_t doc_count) {
  size_t worst = max_serialized_size(doc_count);
  return worst > kTombstonesMinSize ? worst : kTombstonesMinSize;
}

}  // namespace korvane::index
