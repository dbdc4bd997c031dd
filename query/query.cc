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

std::string QueryError::message() const {
  if (kind == Kind::kEmpty) return "empty query";
  return "invalid regex /" + pattern + "/";
}

ParseOutcome parse_detailed(std::string_view text) {
  ParseOutcome out;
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
        if (!verify::compile_regex(t.text).ok()) {
          out.error = {QueryError::Kind::kInvalidRegex, std::move(t.text)};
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
  if (q.literals.empty() && q.regexes.empty()) {
    out.error = {QueryError::Kind::kEmpty, {}};
    return out;
  }
  out.query = std::move(q);
  return out;
}

Result<Query> parse(std::string_view text) {
  ParseOutcome o = parse_detailed(text);
  if (!o.query) return o.error.to_error();
  return std::move(*o.query);
}

bool filters_pass_named(const Query& q, std::string_view repo_name, const DocMeta& doc) {
  if (q.repo && !contains_ci(ascii_lower(repo_name), *q.repo)) return false;
  if (q.lang && doc.lang != *q.lang) return false;
  if (q.path) {
    std::string path = ascii_lower(doc.path);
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
                              "' (expected lexical|semantic|hybrid)");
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

std::string_view fusion_algo_name(FusionAlgo algo) {
  return algo == FusionAlgo::kCombMnz ? "combmnz" : "rrf";
}

}  // namespace korvane::query
