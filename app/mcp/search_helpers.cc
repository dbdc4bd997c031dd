/*
 * Shapes search hits and grep-style patterns for the search tools. search_pool sizes the engine
 * request, fold_other_repos and search_capping_lines trim what comes back, the two note methods
 * describe what was trimmed, and grep_baseline measures the bytes a grep would print. grep_query
 * splits trailing filter words off a verbatim regular expression, and escape_unbalanced_parens
 * rewrites a pattern whose parentheses do not pair. No function keeps state between calls.
 */
#include "app/mcp/search_helpers.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "app/mcp/tool_args.h"
#include "core/regex_syntax.h"
#include "core/utf8.h"
#include "core/verify.h"
#include "symbols/unicode_space.h"

namespace korvane::mcp {
namespace {

bool is_filter_token(std::string_view t) {
  for (std::string_view p : {"repo:", "path:", "lang:", "case:"}) {
    if (t.substr(0, p.size()) == p) return true;
  }
  return false;
}

// Decimal digits of n, at least 1: 0 gives 1, 42 gives 2.
size_t digits(uint32_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

}  // namespace

uint64_t search_pool(uint64_t n, bool has_current) {
  if (!has_current) return n;
  // n=5 gives max(40, 400)=400 and n=100 gives 800; the saturating product keeps UINT64_MAX from
  // wrapping.
  return std::max<uint64_t>(saturating_mul(n, 8), 400);
}

std::string Folded::note() const {
  if (folded_hits == 0) return "";
  return "\n+" + std::to_string(folded_hits) + " more in " + std::to_string(folded_repos) +
         " other repo" + (folded_repos == 1 ? "" : "s") + " (pass repo: to search one)";
}

Folded fold_other_repos(std::vector<SearchHit>& hits, const std::optional<std::string>& current,
                        uint64_t limit, std::optional<uint64_t> keep_others) {
  // Sessions hits are removed before splitting, so they never fill the limit or the kept others.
  std::erase_if(hits, [](const SearchHit& h) { return h.repo == kSessionsRepo; });
  Folded folded;
  if (current) {
    std::vector<SearchHit> mine, others;
    for (SearchHit& h : hits) (h.repo == *current ? mine : others).push_back(std::move(h));
    // Others are folded only when the current repository has hits; otherwise every other hit is
    // kept.
    if (keep_others && !mine.empty()) {
      std::set<std::pair<std::string, std::string>> kept_files;
      std::set<std::string> folded_repos;
      uint64_t kept = 0;
      for (SearchHit& h : others) {
        // A hit is kept while fewer than keep_others were kept and its file is new; a second line
        // of a kept file is folded. With keep_others=3, the hits web/a, web/a, cli/b, docs/c,
        // docs/d keep web/a, cli/b and docs/c, and fold 2 hits from 2 repos.
        if (kept < *keep_others && !kept_files.count({h.repo, h.path})) {
          kept_files.emplace(h.repo, h.path);
          ++kept;
          mine.push_back(std::move(h));
        } else {
          ++folded.folded_hits;
          folded_repos.insert(h.repo);
        }
      }
      folded.folded_repos = folded_repos.size();
    } else {
      for (SearchHit& h : others) mine.push_back(std::move(h));
    }
    hits = std::move(mine);
  }
  // The limit applies after folding, so the current repository's hits fill it first; hits cut here
  // set limit_cut, not folded_hits.
  if (hits.size() > limit) {
    hits.resize(size_t(limit));
    folded.limit_cut = true;
  }
  return folded;
}

LineCappedSearch search_capping_lines(const query::Engine& engine, const query::Query& q,
                                      uint64_t pool, uint64_t lines) {
  LineCappedSearch out;
  // Asking for one line past the cap lets a file with more than `lines` matches reveal itself, and
  // doubling the pool leaves room for those extra lines: lines=3 with pool=400 asks for 800 hits,
  // 4 per file.
  out.result = engine.search_with_cap_lines(q, size_t(saturating_mul(pool, 2)),
                                            query::kDefaultMaxDocs, size_t(lines + 1));
  std::vector<SearchHit>& hits = out.result.hits;
  std::map<std::pair<std::string, std::string>, uint64_t> per_file;
  std::vector<SearchHit> kept;
  kept.reserve(hits.size());
  for (SearchHit& h : hits) {
    std::pair<std::string, std::string> file{h.repo, h.path};
    // Counting in ranking order, a file's hits past `lines` are dropped and mark the file as cut.
    if (++per_file[file] > lines) {
      out.cut_files.insert(std::move(file));
    } else {
      kept.push_back(std::move(h));
    }
  }
  // After this cut, cut_files may still name files whose kept hits all fell past the pool, which
  // is why cut_among checks the hits actually shown.
  if (kept.size() > pool) {
    kept.resize(size_t(pool));
    out.result.truncated = true;
    out.result.hits_cut = true;
  }
  hits = std::move(kept);
  return out;
}

uint64_t LineCappedSearch::cut_among(const std::vector<SearchHit>& hits) const {
  if (cut_files.empty()) return 0;
  std::set<std::pair<std::string, std::string>> seen;
  for (const SearchHit& h : hits) {
    std::pair<std::string, std::string> file{h.repo, h.path};
    if (cut_files.count(file)) seen.insert(std::move(file));
  }
  return seen.size();
}

std::string LineCappedSearch::note(const std::vector<SearchHit>& hits, uint64_t lines) const {
  const uint64_t n = cut_among(hits);
  if (n == 0) return "";
  std::string out = "\n+" + std::to_string(n) + " file" + (n == 1 ? "" : "s") + " cut at " +
                    std::to_string(lines) + " matching line" + (lines == 1 ? "" : "s");
  // Below the maximum a larger lines argument helps; at the maximum only a narrower search does.
  if (lines < kMaxLinesPerFile) {
    out += " (raise lines, up to " + std::to_string(kMaxLinesPerFile) + ", to see more)";
  } else {
    out += " (narrow the pattern or the path to see more)";
  }
  return out;
}

uint64_t grep_baseline(const std::vector<SearchHit>& hits,
                       const std::optional<std::string>& current) {
  uint64_t total = 0;
  size_t counted = 0;
  for (const SearchHit& h : hits) {
    if (counted >= 250) break;
    if (h.repo == kSessionsRepo) continue;
    if (current && h.repo != *current) continue;
    total += h.path.size() + h.snippet.size() + digits(h.line) + 3;
    ++counted;
  }
  return total;
}

bool wants_sessions(std::string_view query) {
  for (std::string_view tok : symbols::split_unicode_space(query)) {
    if (tok.substr(0, 5) != "repo:") continue;
    // The lower-cased value must be a substring of the sessions name, so "repo:Sess" matches, and
    // so does an empty "repo:".
    if (std::string_view(kSessionsRepo).find(query::ascii_lower(tok.substr(5))) !=
        std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool looks_like_regex(std::string_view text) {
  std::vector<std::string_view> toks = symbols::split_unicode_space(text);
  while (!toks.empty() && is_filter_token(toks.back())) toks.pop_back();
  std::string s;
  for (std::string_view t : toks) {
    if (!s.empty()) s += ' ';
    s += t;
  }
  if (!s.empty() && s[0] == '/') return false;
  for (std::string_view needle : {"|", "[", ".*", "\\", ")?", ")+", ")*"}) {
    if (s.find(needle) != std::string::npos) return true;
  }
  return !s.empty() && (s.back() == '$' || s.front() == '^');
}

std::optional<query::Query> grep_query(std::string_view text, std::string* error,
                                       std::string_view extra_filters) {
  const std::string whole = std::string(text) + std::string(extra_filters);
  if (Status s = query::check_query_length(whole, "pattern"); !s.ok()) {
    if (error) *error = s.error().message();
    return std::nullopt;
  }
  // White space is part of the pattern ("fn " is not "fn") except where it separates a filter
  // word from what comes before it: that white space and any after the filter go with it.
  std::string_view rest = text;
  std::vector<std::string_view> filters;  // last first
  while (true) {
    // Blanks are trimmed only for probing; if no filter is peeled, rest keeps them, so "fn " stays
    // "fn ".
    const std::string_view probe = symbols::trim_unicode_space_end(rest);
    // The last token and the white space before it.
    size_t end = probe.size(), start = end;
    while (start > 0 && symbols::space_before(probe, start) == 0) --start;
    if (start == 0) break;  // the first token of the text is never a filter
    std::string_view tok = probe.substr(start, end - start);
    if (!is_filter_token(tok)) break;
    filters.push_back(tok);
    // Walks back over all white space before the filter so none of it joins the pattern: "fn \t
    // repo:core" leaves "fn".
    size_t cut = start;
    while (cut > 0) {
      size_t n = symbols::space_before(probe, cut);
      if (n == 0) break;
      cut -= n;
    }
    rest = probe.substr(0, cut);
  }
  std::string pattern(rest);
  // The pattern is empty only when filters were all there was, as in " repo:x"; a blank-only "   "
  // is kept.
  if (pattern.empty()) {
    if (error) *error = query::QueryError{}.message();
    return std::nullopt;
  }
  if (Result<verify::Regex> re = verify::compile_regex(pattern); !re.ok()) {
    // The same refusal the query language gives for a /pattern/ that does not compile.
    query::QueryError e;
    e.kind = query::QueryError::Kind::kInvalidRegex;
    e.pattern = pattern;
    if (auto syntax = verify::regex_syntax_error(pattern)) {
      e.reason = std::move(syntax->reason);
      e.at = syntax->start;
    } else {
      e.reason = re.error().message();
    }
    if (error) *error = e.message();
    return std::nullopt;
  }
  // The filters, read by the query language behind a placeholder term that is then replaced.
  std::string filter_text = "x";
  // Reversing restores the filters' original order, giving e.g. "x repo:core path:src" followed by
  // extra_filters.
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
    filter_text += ' ';
    filter_text += *it;
  }
  filter_text += extra_filters;
  query::ParseOutcome parsed = query::parse_detailed(filter_text);
  if (!parsed.query) {
    if (error) *error = parsed.error.message();
    return std::nullopt;
  }
  query::Query q = std::move(*parsed.query);
  // Drops the placeholder literal; the verbatim pattern becomes the only regex.
  q.literals.clear();
  q.regexes = {std::move(pattern)};
  return q;
}

std::optional<std::string> escape_unbalanced_parens(std::string_view text) {
  // Positions are byte offsets of characters; parentheses and brackets are ASCII, so stepping
  // over a backslash and the whole character after it is enough to walk scalar values.
  std::vector<size_t> stack, unmatched;
  bool in_class = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
      // An escaped character is skipped whole, at least one byte, so the parenthesis in "\(" is
      // never counted.
      if (i < text.size()) i += std::max<size_t>(1, utf8::sequence_length(text, i));
      continue;
    }
    // Classes do not nest: the first ']' ends one, and parentheses inside it are ignored.
    if (c == '[') {
      in_class = true;
    } else if (c == ']') {
      in_class = false;
    } else if (c == '(' && !in_class) {
      stack.push_back(i);
    } else if (c == ')' && !in_class) {
      if (!stack.empty()) {
        stack.pop_back();
      } else {
        unmatched.push_back(i);
      }
    }
    ++i;
  }
  unmatched.insert(unmatched.end(), stack.begin(), stack.end());
  if (unmatched.empty()) return std::nullopt;
  // Offsets from both lists are sorted before a backslash goes in front of each: "((x)" leaves
  // offset 0 and gives "\((x)".
  std::sort(unmatched.begin(), unmatched.end());
  std::string out;
  size_t prev = 0;
  for (size_t pos : unmatched) {
    out.append(text.substr(prev, pos - prev));
    out += '\\';
    prev = pos;
  }
  out.append(text.substr(prev));
  return out;
}

}  // namespace korvane::mcp
