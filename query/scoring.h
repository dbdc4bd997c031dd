// Per-document scoring of a lexical search: BM25 terms, the best line, the path and definition
// boosts, the hits one document gives, and the order of hit lists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/verify.h"
#include "index/shard_set.h"
#include "query/query.h"
#include "types/records.h"

namespace korvane::query {

// BM25 constants: k1 and b; 2.2 is k1 + 1.
inline constexpr double kK1 = 1.2;
inline constexpr double kB = 0.75;
// Multipliers for a literal found in the path and for a document defining a literal's name.
inline constexpr double kPathBoost = 5.0;
inline constexpr double kDefinitionBoost = 2.5;
// At most this many occurrences of one term are found (and counted as tf) per document.
inline constexpr size_t kMaxTermPositions = 256;

// A position in a text: line from 1, byte column within the line from 0.
struct LineCol {
  uint32_t line = 0;
  uint32_t col = 0;

  auto operator<=>(const LineCol&) const = default;
};

// One term's occurrences in one document (ascending) and its document frequency.
struct TermMatch {
  std::vector<LineCol> positions;
  double df = 1.0;
};

// What the verification of every candidate of one search reads.
struct VerifyContext {
  const Query* query = nullptr;
  // One document frequency per literal and per pattern, in query order; a missing entry (a
  // caller-built context) counts 1.
  std::vector<uint64_t> literal_freqs;
  std::vector<uint64_t> pattern_freqs;
  std::vector<verify::Regex> patterns;  // compiled, in pattern order
  // One set per literal: the documents defining a symbol named exactly like the literal.
  std::vector<index::DocAddrSet> definitions;
  double n = 1.0;        // visible documents, at least 1
  double avg_len = 1.0;  // mean raw size of the visible documents, at least 1
  // The request's verification budget: pattern searches stop once it is spent. None: unbounded.
  const verify::WorkBudget* budget = nullptr;
};

// The facts of one candidate document that scoring needs besides its content.
struct DocFacts {
  std::string_view repo;
  std::string_view path;
  uint32_t size = 0;  // raw size in bytes
  Lang lang = Lang::kUnknown;
  bool defines_literal = false;  // the document lies in some literal's definition set
};

// Verifies one document's content against every term of the context's query and, when all
// occur, scores it and returns between 1 and max(cap, 1) hits (none for a query without terms
// and a cap of 2 or more). Nothing when some term does not occur.
// `lines_cut`, when given, is set when the document may hold more matching lines than it gave:
// the cap allowed more hits, but some term stopped at kMaxTermPositions occurrences.
std::optional<std::vector<SearchHit>> score_content(const VerifyContext& ctx,
                                                    std::string_view content, const DocFacts& doc,
                                                    size_t cap, bool* lines_cut = nullptr);

// idf x tf x 2.2 / (tf + K) with idf = ln((n - df + 0.5) / (df + 0.5) + 1) and
// K = 1.2 x (0.25 + 0.75 x dl / avg_len); df is raised to 1 when 0.
double bm25_term(size_t tf, double df, double n, double dl, double avg_len);

// The position that best represents a document's match: with one term its first position; with
// several, the line holding the most terms, then the smallest df among them, then the lowest line,
// at the column of that smallest-df term (the earliest such term). Nothing without any position.
std::optional<LineCol> best_position(std::span<const TermMatch> terms);

// Whether some literal occurs in the path (ASCII case folded for a literal that ignores case).
bool path_matches_literal(std::span<const Literal> literals, std::string_view path);

// The hits of one verified document, given its terms (in term order), best position and content.
// cap 0 or 1: one hit at the best position (line 1, column 0 when there is none). cap 2 or more:
// the earliest min(cap, matching lines) lines, each at its first position; no hit without terms.
// Every hit is a copy of `proto` (repo, path, score, lang) with line, column and snippet set.
std::vector<SearchHit> document_hits(std::span<const TermMatch> terms, std::optional<LineCol> best,
                                     std::string_view content, size_t cap, const SearchHit& proto);

// The order of every hit list: score descending (total order of floats), then repository, path
// (bytes ascending) and line ascending. `hit_before` is the strict weak order; `sort_hits` sorts
// stably with it.
bool hit_before(const SearchHit& a, const SearchHit& b);
void sort_hits(std::vector<SearchHit>& hits);

}  // namespace korvane::query
