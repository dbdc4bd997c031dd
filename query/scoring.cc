/*
 * Verifies one candidate document of a lexical search and turns it into hits: score_content
 * searches the content for every literal and pattern and rejects the document once one is absent.
 * It then sums one BM25 term per match list, applies the path and definition boosts, and hands the
 * lists to best_position and document_hits. Every hit of a document carries the same score, and
 * sort_hits orders hits from many documents. Position lists are expected ascending by line, then
 * column.
 */
#include "query/scoring.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "query/snippets.h"

namespace korvane::query {
namespace {

// The total order of 32-bit floats (negative NaN < -inf < ... < -0 < +0 < ... < +inf < NaN) as
// a signed integer key.
int32_t total_order_key(float f) {
  // For a negative float the arithmetic shift yields all ones, so the XOR flips the lower 31 bits
  // and larger magnitudes get smaller keys; non-negative floats keep their bits. Example: +0.0f
  // keys to 0 and -0.0f (bits 0x80000000) to -1.
  auto bits = std::bit_cast<int32_t>(f);
  return bits ^ int32_t(uint32_t(bits >> 31) >> 1);
}

// Tally of one line in best_position: how many distinct terms occur on it, the smallest df among
// them, and the column of the term that set it.
struct LineRating {
  uint32_t terms = 0;
  double min_df = std::numeric_limits<double>::infinity();
  uint32_t col = 0;
};

}  // namespace

double bm25_term(size_t tf, double df, double n, double dl, double avg_len) {
  if (df == 0) df = 1.0;
  // The log argument simplifies to (n + 1) / (df + 0.5), so it stays positive; with n = 10 and df
  // = 2 it is 11 / 2.5 = 4.4.
  double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
  double k = kK1 * ((1.0 - kB) + kB * dl / avg_len);
  double t = double(tf);
  // Saturates toward kK1 + 1 as tf grows: with K = 1.2, tf 3 gives 6.6 / 4.2 ≈ 1.57 and tf 256
  // about 2.19.
  return idf * t * (kK1 + 1.0) / (t + k);
}

std::optional<LineCol> best_position(std::span<const TermMatch> terms) {
  if (terms.empty()) return std::nullopt;
  if (terms.size() == 1) {
    if (terms[0].positions.empty()) return std::nullopt;
    return terms[0].positions.front();
  }
  std::unordered_map<uint32_t, LineRating> lines;
  for (const TermMatch& t : terms) {
    const LineCol* prev = nullptr;
    for (const LineCol& p : t.positions) {
      // Relies on ascending positions: repeats of a line are adjacent, so comparing with the last
      // kept position counts each term once per line.
      if (prev != nullptr && prev->line == p.line) continue;  // once per line, first position
      prev = &p;
      LineRating& r = lines[p.line];
      ++r.terms;
      if (t.df < r.min_df) {  // strict: among equal df the earliest term keeps the column
        r.min_df = t.df;
        r.col = p.col;
      }
    }
  }
  if (lines.empty()) return std::nullopt;
  const std::pair<const uint32_t, LineRating>* best = nullptr;
  for (const auto& entry : lines) {
    if (best == nullptr) {
      best = &entry;
      continue;
    }
    const LineRating& a = entry.second;
    const LineRating& b = best->second;
    bool better = a.terms != b.terms     ? a.terms > b.terms
                  : a.min_df != b.min_df ? a.min_df < b.min_df
                                         : entry.first < best->first;
    if (better) best = &entry;
  }
  return LineCol{best->first, best->second.col};
}

bool path_matches_literal(std::span<const Literal> literals, std::string_view path) {
  std::string lower;
  for (const Literal& lit : literals) {
    // An empty literal would be found in every path, so it never grants the boost.
    if (lit.text.empty()) continue;
    if (lit.ignore_case) {
      // The path is folded once, at the first case-ignoring literal, and reused for the rest.
      if (lower.empty()) lower = ascii_lower(path);
      if (lower.find(ascii_lower(lit.text)) != std::string::npos) return true;
    } else if (path.find(lit.text) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::vector<SearchHit> document_hits(std::span<const TermMatch> terms, std::optional<LineCol> best,
                                     std::string_view content, size_t cap, const SearchHit& proto) {
  std::vector<SearchHit> out;
  auto emit = [&](LineCol p) {
    SearchHit h = proto;
    h.line = p.line;
    h.col = p.col;
    h.snippet = snippet_line(content, p.line);
    out.push_back(std::move(h));
  };
  if (cap <= 1) {
    emit(best.value_or(LineCol{1, 0}));
    return out;
  }
  std::vector<LineCol> all;
  for (const TermMatch& t : terms) all.insert(all.end(), t.positions.begin(), t.positions.end());
  // Merging all terms' positions and sorting by line then column makes the first entry of each
  // line its smallest column across terms.
  std::sort(all.begin(), all.end());
  for (size_t i = 0; i < all.size() && out.size() < cap; ++i) {
    if (i > 0 && all[i].line == all[i - 1].line) continue;
    emit(all[i]);
  }
  return out;
}

bool hit_before(const SearchHit& a, const SearchHit& b) {
  int32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  if (a.repo != b.repo) return a.repo < b.repo;
  if (a.path != b.path) return a.path < b.path;
  return a.line < b.line;
}

void sort_hits(std::vector<SearchHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), hit_before);
}

}  // namespace korvane::query

namespace korvane::query {
namespace {

std::vector<LineCol> to_line_cols(const std::vector<verify::Position>& ps) {
  std::vector<LineCol> out;
  out.reserve(ps.size());
  for (const verify::Position& p : ps) out.push_back({p.line, p.col});
  return out;
}

double freq_at(const std::vector<uint64_t>& freqs, size_t i) {
  return i < freqs.size() ? double(freqs[i]) : 1.0;
}

}  // namespace

std::optional<std::vector<SearchHit>> score_content(const VerifyContext& ctx,
                                                    std::string_view content, const DocFacts& doc,
                                                    size_t cap, bool* lines_cut) {
  // A context without a query acts as one with no literals; with no patterns either, nothing is
  // searched and the score stays 0.
  static const Query kNoQuery;
  const Query& q = ctx.query != nullptr ? *ctx.query : kNoQuery;
  std::vector<TermMatch> terms;
  terms.reserve(q.literals.size() + ctx.patterns.size());
  for (size_t i = 0; i < q.literals.size(); ++i) {
    const Literal& lit = q.literals[i];
    auto ps = verify::find_literal(content, lit.text, lit.ignore_case, kMaxTermPositions);
    // The first absent term rejects the document before any later term is searched.
    if (ps.empty()) return std::nullopt;
    terms.push_back({to_line_cols(ps), freq_at(ctx.literal_freqs, i)});
  }
  for (size_t i = 0; i < ctx.patterns.size(); ++i) {
    auto ps = verify::find_regex_with(content, ctx.patterns[i], kMaxTermPositions, ctx.budget);
    if (ps.empty()) return std::nullopt;
    terms.push_back({to_line_cols(ps), freq_at(ctx.pattern_freqs, i)});
  }
  double score = 0;
  for (const TermMatch& t : terms) {
    score += bm25_term(t.positions.size(), t.df, ctx.n, double(doc.size), ctx.avg_len);
  }
  if (path_matches_literal(q.literals, doc.path)) score *= kPathBoost;
  // Boosts multiply: a document earning both gets 5 x 2.5 = 12.5 times its BM25 sum.
  if (doc.defines_literal) score *= kDefinitionBoost;
  SearchHit proto;
  proto.repo = std::string(doc.repo);
  proto.path = std::string(doc.path);
  proto.score = float(score);
  proto.lang = doc.lang;
  std::vector<SearchHit> hits = document_hits(terms, best_position(terms), content, cap, proto);
  // Only a multi-hit cap left unfilled can be short of lines; a term stopped at the limit may
  // occur on later lines never seen.
  if (lines_cut != nullptr && cap >= 2 && hits.size() < cap) {
    for (const TermMatch& t : terms) {
      if (t.positions.size() >= kMaxTermPositions) *lines_cut = true;
    }
  }
  return hits;
}

}  // namespace korvane::query
