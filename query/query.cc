/*
 * Turns a search query's text into a Query. tokenize splits the text into bare words, quoted
 * phrases and /regexes/. parse_detailed sorts the words into repo:, lang:, path: and case: filters
 * or literals, compiles each regex and settles the literals' case once all tokens are read. parse
 * and check_patterns wrap parse_detailed, split_filter_words strips the same filters from free
 * text, and filters_pass_named tests a document's repo name, path and language against a parsed
 * query. On failure, a QueryError's message quotes a long pattern as a bounded, printable window.
 */
#include "query/query.h"

#include "core/verify.h"
#include "symbols/unicode_space.h"

namespace korvane::query {
namespace {

enum class TokenKind { kWord, kPhrase, kRegex };

struct Token {
  TokenKind kind;
  std::string text;
};

// Whitespace is found with symbols::space_at, which returns the byte length of a space, so
// multi-byte spaces are skipped whole. A token opening with '"' runs to the next quote, and one
// opening with '/' runs to the next unescaped slash; an unclosed one takes the rest of the input.
// Any other token runs to the next space, so quotes or slashes inside a word stay in it. For
// example, foo "a b" /x\/y/ gives the word foo, the phrase a b and the regex x/y.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    if (size_t n = symbols::space_at(s, i)) {
      i += n;
      continue;
    }
    if (s[i] == '"') {
      size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) {
        out.push_back({TokenKind::kPhrase, std::string(s.substr(i + 1))});
        i = s.size();
      } else {
        out.push_back({TokenKind::kPhrase, std::string(s.substr(i + 1, end - i - 1))});
        i = end + 1;
      }
      continue;
    }
    if (s[i] == '/') {
      // "\/" stands for a slash; any other backslash stays, and the character after it is read
      // on its own (so "\\/" gives a backslash and a slash and does not close the pattern).
      std::string pattern;
      size_t k = i + 1;
      bool closed = false;
      while (k < s.size()) {
        if (s[k] == '\\' && k + 1 < s.size() && s[k + 1] == '/') {
          pattern.push_back('/');
          k += 2;
        } else if (s[k] == '/') {
          closed = true;
          break;
        } else {
          pattern.push_back(s[k]);
          ++k;
        }
      }
      out.push_back({TokenKind::kRegex, std::move(pattern)});
      // Moves past the closing slash, or to the end if the pattern was never closed, so an
      // unclosed "/abc" still yields the regex abc.
      i = closed ? k + 1 : s.size();
      continue;
    }
    size_t k = i;
    while (k < s.size() && symbols::space_at(s, k) == 0) ++k;
    out.push_back({TokenKind::kWord, std::string(s.substr(i, k - i))});
    i = k;
  }
  return out;
}

enum class CaseMode { kAuto, kInsensitive, kSensitive };

// Control characters of a quoted pattern written as escapes, so that a message stays on one line.
void append_printable(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

// At most kMaxQuotedPattern bytes of the pattern: all of a short one; of a long one the start,
// or a window around `at` when the offending place lies beyond the start. Cuts fall on UTF-8
// character boundaries.
std::string quote_pattern(std::string_view p, std::optional<size_t> at) {
  std::string out;
  if (p.size() <= kMaxQuotedPattern) {
    append_printable(out, p);
    return out;
  }
  auto is_continuation = [&](size_t i) {
    return i < p.size() && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80;
  };
  size_t from = 0;
  // The window moves only when the offending byte is at or past three quarters of the limit. It
  // then starts half the limit before that byte, but no later than where a full-length window
  // still ends at the pattern's end. Because at is at least three quarters of the limit here, the
  // subtraction cannot wrap. The loops then nudge from forward and to back past continuation
  // bytes.
  if (at && *at >= kMaxQuotedPattern * 3 / 4) {
    from = std::min(*at - kMaxQuotedPattern / 2, p.size() - kMaxQuotedPattern);
  }
  while (from > 0 && is_continuation(from)) ++from;
  size_t to = std::min(p.size(), from + kMaxQuotedPattern);
  while (to > from && to < p.size() && is_continuation(to)) --to;
  if (from > 0) out += "...";
  append_printable(out, p.substr(from, to - from));
  if (to < p.size()) out += "...";
  return out;
}

// The caller must pass haystack_lower already lowercased; only the needle is lowered here, and
// only its ASCII letters. So "Src" is found in "lib/src", but non-ASCII letters must match
// exactly. An empty needle is found in any haystack.
bool contains_ci(std::string_view haystack_lower, std::string_view needle) {
  return haystack_lower.find(ascii_lower(needle)) != std::string_view::npos;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool has_ascii_upper(std::string_view text) {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

namespace {

std::string too_long_message(std::string_view what, size_t length) {
  return std::string(what) + " too long: " + std::to_string(length) + " bytes (at most " +
         std::to_string(kMaxQueryBytes) + ")";
}

}  // namespace

Status check_query_length(std::string_view text, std::string_view what) {
  if (text.size() <= kMaxQueryBytes) return ok_status();
  return Error(too_long_message(what, text.size()), ErrorKind::kInvalidInput);
}

// kEmpty and kTooLong have fixed texts. Every other kind reads as an invalid regex and gives the
// quoted pattern, its full size when only a window was quoted, the byte offset when known, and the
// reason.
std::string QueryError::message() const {
  if (kind == Kind::kEmpty) return "empty query";
  if (kind == Kind::kTooLong) return too_long_message("query", length);
  std::string out = "invalid regex /" + quote_pattern(pattern, at) + "/";
  if (pattern.size() > kMaxQuotedPattern) out += " (" + std::to_string(pattern.size()) + " bytes)";
  if (at) out += " at byte " + std::to_string(*at);
  if (!reason.empty()) out += ": " + reason;
  return out;
}

// The length bound is checked before tokenizing. Filter words need at least five bytes, so a bare
// "repo:" sets an empty value. A later filter of the same kind replaces an earlier one. The first
// regex that fails to compile ends parsing with no query. Case mode is applied only after all
// tokens are read, so a case:yes at the end still governs every literal.
ParseOutcome parse_detailed(std::string_view text) {
  ParseOutcome out;
  if (text.size() > kMaxQueryBytes) {
    out.error.kind = QueryError::Kind::kTooLong;
    out.error.length = text.size();
    return out;
  }
  Query q;
  CaseMode mode = CaseMode::kAuto;
  for (Token& t : tokenize(text)) {
    switch (t.kind) {
      case TokenKind::kWord: {
        std::string_view w = t.text;
        if (w.size() >= 5) {
          std::string_view prefix = w.substr(0, 5), value = w.substr(5);
          if (prefix == "repo:") {
            q.repo = std::string(value);
            continue;
          }
          if (prefix == "lang:") {
            q.lang = lang_from_name(value);
            continue;
          }
          if (prefix == "path:") {
            q.path = std::string(value);
            continue;
          }
          // Values other than no and yes are ignored, but the word is still consumed rather than
          // kept as a literal.
          if (prefix == "case:") {
            if (value == "no") mode = CaseMode::kInsensitive;
            if (value == "yes") mode = CaseMode::kSensitive;
            continue;
          }
        }
        q.literals.push_back({std::move(t.text), false, false});
        break;
      }
      case TokenKind::kPhrase:
        if (!t.text.empty()) q.literals.push_back({std::move(t.text), true, false});
        break;
      case TokenKind::kRegex:
        // On failure regex_syntax_error is asked for a reason and start offset. Without one, the
        // compile error's own message is used and at stays empty.
        if (Result<verify::Regex> re = verify::compile_regex(t.text); !re.ok()) {
          QueryError e{QueryError::Kind::kInvalidRegex, std::move(t.text), {}, std::nullopt, 0};
          if (auto syntax = verify::regex_syntax_error(e.pattern)) {
            e.reason = std::move(syntax->reason);
            e.at = syntax->start;
          } else {
            e.reason = re.error().message();
          }
          out.error = std::move(e);
          return out;
        }
        q.regexes.push_back(std::move(t.text));
        break;
    }
  }
  for (Literal& lit : q.literals) {
    switch (mode) {
      case CaseMode::kAuto:
        lit.ignore_case = !has_ascii_upper(lit.text);
        break;
      case CaseMode::kInsensitive:
        lit.ignore_case = true;
        break;
      case CaseMode::kSensitive:
        lit.ignore_case = false;
        break;
    }
  }
  // A query of filters alone, such as "lang:go", has nothing to search for and fails with the
  // default error.
  if (q.literals.empty() && q.regexes.empty()) {
    out.error = QueryError{};
    return out;
  }
  out.query = std::move(q);
  return out;
}

// Nothing is compiled here. Phrases and regexes lose their quotes and slashes and join the bare
// words with single spaces, case: words are dropped, and empty phrases are skipped. For example,
// lang:go "a b" /x/ gives the text "a b x" and a lang filter.
TextAndFilters split_filter_words(std::string_view text) {
  TextAndFilters out;
  for (Token& t : tokenize(text)) {
    if (t.kind == TokenKind::kWord && t.text.size() >= 5) {
      std::string_view prefix = std::string_view(t.text).substr(0, 5);
      std::string_view value = std::string_view(t.text).substr(5);
      if (prefix == "repo:") {
        out.filters.repo = std::string(value);
        continue;
      }
      if (prefix == "lang:") {
        out.filters.lang = lang_from_name(value);
        continue;
      }
      if (prefix == "path:") {
        out.filters.path = std::string(value);
        continue;
      }
      if (prefix == "case:") continue;
    }
    if (t.text.empty()) continue;
    if (!out.text.empty()) out.text.push_back(' ');
    out.text += t.text;
  }
  return out;
}

Result<Query> parse(std::string_view text) {
  ParseOutcome o = parse_detailed(text);
  if (!o.query) return o.error.to_error();
  return std::move(*o.query);
}

// Checks only the length and the regexes; a query with nothing to search for is accepted here.
Status check_patterns(std::string_view text) {
  ParseOutcome o = parse_detailed(text);
  if (o.query || o.error.kind == QueryError::Kind::kEmpty) return ok_status();
  return o.error.to_error();
}

bool filters_pass_named(const Query& q, std::string_view repo_name, const DocMeta& doc) {
  return filters_pass_named(q, repo_name, doc.path, doc.lang);
}

bool filters_pass_named(const Query& q, std::string_view repo_name, std::string_view doc_path,
                        Lang lang) {
  if (q.repo_exact && repo_name != *q.repo_exact) return false;
  if (q.repo && !contains_ci(ascii_lower(repo_name), *q.repo)) return false;
  if (q.lang && lang != *q.lang) return false;
  if (q.path) {
    std::string path = ascii_lower(doc_path);
    // path holds alternatives split at '|', and any one found in the lowered path passes. Empty
    // alternatives are skipped, so "src||test" acts like "src|test", while an empty or all-bar
    // value rejects every document.
    std::string_view alts = *q.path;
    bool any = false;
    while (true) {
      size_t bar = alts.find('|');
      std::string_view alt = alts.substr(0, bar);
      if (!alt.empty() && contains_ci(path, alt)) {
        any = true;
        break;
      }
      if (bar == std::string_view::npos) break;
      alts.remove_prefix(bar + 1);
    }
    if (!any) return false;
  }
  return true;
}

Result<SearchMode> parse_search_mode(std::string_view s) {
  if (s == "lexical") return SearchMode::kLexical;
  if (s == "semantic") return SearchMode::kSemantic;
  if (s == "hybrid") return SearchMode::kHybrid;
  return Error::invalid_input("invalid mode '" + std::string(s) +
                              "' (expected lexical|semantic|hybrid|bm25)");
}

Result<FusionAlgo> parse_fusion_algo(std::string_view s) {
  if (s == "rrf") return FusionAlgo::kRrf;
  if (s == "combmnz") return FusionAlgo::kCombMnz;
  return Error::invalid_input("invalid fusion '" + std::string(s) + "' (expected rrf|combmnz)");
}

std::string_view search_mode_name(SearchMode mode) {
  switch (mode) {
    case SearchMode::kLexical:
      return "lexical";
    case SearchMode::kSemantic:
      return "semantic";
    case SearchMode::kHybrid:
      return "hybrid";
  }
  return "lexical";
}

// Any value other than kCombMnz is named rrf.
std::string_view fusion_algo_name(FusionAlgo algo) {
  return algo == FusionAlgo::kCombMnz ? "combmnz" : "rrf";
}

}  // namespace korvane::query
