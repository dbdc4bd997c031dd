// The lexical query language: words, "quoted phrases", /regular expressions/ and the filters
// repo:, lang:, path: with the case: switch. `parse` is pure; the engine runs the result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/lang.h"
#include "types/records.h"
#include "types/result.h"

namespace korvane::query {

struct Literal {
  std::string text;          // never empty when made by `parse`
  bool phrase = false;       // came from a quoted phrase; matching does not look at it
  bool ignore_case = false;  // ASCII letters match in either case

  bool operator==(const Literal&) const = default;
};

struct Query {
  std::vector<Literal> literals;     // in the order of the text
  std::vector<std::string> regexes;  // in the order of the text; each compiled by `parse`
  std::optional<std::string> repo;   // case-insensitive substring of the repository name
  std::optional<std::string> path;   // '|'-separated case-insensitive substrings of the path
  std::optional<Lang> lang;          // the document's language must be equal
  // A repository scope: the repository name must equal it byte for byte. Never set by `parse`;
  // callers that search one repository set it.
  std::optional<std::string> repo_exact;

  bool operator==(const Query&) const = default;
};

// The most bytes of a pattern an error message quotes.
inline constexpr size_t kMaxQuotedPattern = 200;

// The longest query text accepted, in bytes, in every mode and by every front end (the command
// line, the MCP tools, the HTTP routes). A longer text is refused before any work: the work to
// compile, analyse and run a pattern grows with its length, and no search needs more.
inline constexpr size_t kMaxQueryBytes = 8192;

// Refuses a text longer than kMaxQueryBytes: "{what} too long: {n} bytes (at most 8192)", an
// ErrorKind::kInvalidInput error.
Status check_query_length(std::string_view text, std::string_view what = "query");

// The two ways a query text is refused. The error of `parse` carries `message()` as its text and
// ErrorKind::kInvalidInput as its kind.
struct QueryError {
  enum class Kind { kEmpty, kInvalidRegex, kTooLong };
  Kind kind = Kind::kEmpty;
  std::string pattern;       // kInvalidRegex: the pattern (after unescaping) that did not compile
  std::string reason;        // kInvalidRegex: why, e.g. "unclosed group"
  std::optional<size_t> at;  // kInvalidRegex: byte offset in `pattern` of the offending part
  size_t length = 0;         // kTooLong: the text's length

  // "empty query", the text of check_query_length for a text that is too long, or
  // "invalid regex /{pattern}/ at byte {at}: {reason}" (without " at byte"
  // when the fault has no place, e.g. a pattern too large). A pattern longer than
  // kMaxQuotedPattern bytes is quoted in part, around the offending place, with "..." where it
  // was cut, and its length follows in parentheses.
  std::string message() const;
  Error to_error() const { return Error(message(), ErrorKind::kInvalidInput); }
};

// Either a query or the reason the text was refused.
struct ParseOutcome {
  std::optional<Query> query;
  QueryError error;  // meaningful only without a query
};

// The whole query language. Never touches the index. A text longer than kMaxQueryBytes is
// refused before it is read.
ParseOutcome parse_detailed(std::string_view text);
// The same, with the refusal as an Error whose message is QueryError::message().
Result<Query> parse(std::string_view text);
// The refusal of `parse` for a /pattern/ that does not compile or a text too long; nothing for
// any other text (an empty one included). The semantic and BM25 searches read a query's words,
// not its patterns, but a broken pattern fails every mode alike rather than only the lexical one.
Status check_patterns(std::string_view text);

// A query text split for the searches that read words rather than literals (the semantic and
// BM25 legs): the filter words as `parse` reads them, and the rest of the text.
struct TextAndFilters {
  Query filters;     // only repo, lang and path are set
  std::string text;  // every other word, phrase and pattern, in order, joined by one blank
  bool has_filters() const { return filters.repo || filters.lang || filters.path; }
};
// Never fails: a pattern that does not compile stays in the text.
TextAndFilters split_filter_words(std::string_view text);

// Whether `text` contains an ASCII capital letter (the automatic case rule).
bool has_ascii_upper(std::string_view text);

// The filter test of one document, given the repository name the document's shard records for
// it (empty when out of range). A query without filters passes every document.
bool filters_pass_named(const Query& q, std::string_view repo_name, const DocMeta& doc);
bool filters_pass_named(const Query& q, std::string_view repo_name, std::string_view path,
                        Lang lang);

enum class SearchMode { kLexical = 0, kSemantic = 1, kHybrid = 2 };
enum class FusionAlgo { kRrf = 0, kCombMnz = 1 };

// The BM25 mode: the BM25 leg alone. The front ends that offer it (the search command, the
// code_search tool, GET /search) recognise it by exact comparison before parse_search_mode.
inline constexpr std::string_view kBm25ModeName = "bm25";

// "lexical", "semantic", "hybrid", compared exactly; otherwise the error
// "invalid mode '{}' (expected lexical|semantic|hybrid|bm25)", which lists every mode a front end
// offers.
Result<SearchMode> parse_search_mode(std::string_view s);
// "rrf", "combmnz", compared exactly; otherwise "invalid fusion '{}' (expected rrf|combmnz)".
Result<FusionAlgo> parse_fusion_algo(std::string_view s);
std::string_view search_mode_name(SearchMode mode);
std::string_view fusion_algo_name(FusionAlgo algo);

// ASCII-only lower-casing; other bytes unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace korvane::query
