// The search arms: code_search (lexical, semantic and hybrid), semantic_search, code_grep and
// list_files.
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "app/hit_json.h"
#include "app/mcp/hybrid_fold.h"
#include "app/mcp/index_damage.h"
#include "app/mcp/mcp_text.h"
#include "app/mcp/search_helpers.h"
#include "app/mcp/semantic_ops.h"
#include "app/mcp/tool_args.h"
#include "app/mcp/tool_arms.h"
#include "app/mcp/unknown_repo.h"
#include "core/quoting.h"
#include "embed/vec_set.h"
#include "ingest/repo_state.h"
#include "query/outlines.h"
#include "symbols/unicode_space.h"

namespace korvane::mcp {
namespace {

// The answer of a lexical search as JSON: a file whose lines were cut at `lines` makes it
// "truncated", and "lines_cut" counts such files (only when there are any).
Json lexical_json(const LineCappedSearch& found, const char* fallback) {
  // Starts from the engine result's JSON; truncated and lines_cut are set only when a shown hit's
  // file lost lines.
  Json out = app::search_result_to_json(found.result);
  if (const uint64_t cut = found.cut_among(found.result.hits); cut > 0) {
    out["truncated"] = true;
    out["lines_cut"] = cut;
  }
  if (fallback != nullptr) out["fallback"] = fallback;
  return out;
}

// Hits the tool's own limit dropped count, in the text answers, as hits the search cut: a larger
// limit shows them.
void note_limit_cut(query::SearchResult& result, const Folded& folded) {
  // Folding alone changes no flag; only a cut to the tool's limit does.
  if (!folded.limit_cut) return;
  result.truncated = true;
  result.hits_cut = true;
}

// An optional string argument of code_grep: absent or null gives nothing; another type is refused.
ToolResult<const std::string*> opt_string(const Json& args, const char* key) {
  // The returned pointer refers into the call's argument JSON.
  const Json& v = arg(args, key);
  if (v.is_null()) return static_cast<const std::string*>(nullptr);
  if (!v.is_string()) return invalid("'" + std::string(key) + "' must be a string");
  return &v.get_ref<const std::string&>();
}

ToolResult<Json> semantic_mode(const ToolCall& call, const std::string& text, uint64_t limit) {
  const std::optional<std::string>& current = call.current_repo;
  // The pool is widened for a current repository while limit bounds what is shown; the scope comes
  // from repo_scope over the text.
  Result<std::vector<SearchHit>> r = semantic::search_semantic_first(
      call.engine, text, size_t(search_pool(limit, current.has_value())), size_t(limit),
      call.embedder, call.engine.repo_scope(text), current);
  if (!r.ok()) return internal_error("semantic search failed: " + r.error().message());
  // A damaged document or list the search met was left out of its hits: say so instead.
  if (std::optional<ToolError> damage = lookup_damage(call.engine)) return std::move(*damage);
  if (call.format == OutputFormat::kJson) return text_result(Json{{"hits", app::hits_to_json(*r)}});
  return plain_result(mcp_text::hits(*r, false, false, "hits"));
}

// The BM25 leg alone: ranked words over the embedded chunks. Sessions are left out and the
// current repository's hits come first, as in semantic mode.
ToolResult<Json> bm25_mode(const ToolCall& call, const std::string& text, uint64_t limit) {
  // Here the embedder is used only for its model id, which picks the chunks to rank; without an
  // embedder the mode fails before searching.
  if (call.embedder == nullptr) return internal_error("bm25 search failed: no embedder");
  const std::optional<std::string>& current = call.current_repo;
  Result<std::vector<SearchHit>> r =
      call.engine.search_bm25_in(text, size_t(search_pool(limit, current.has_value())),
                                 call.embedder->model_id(), call.engine.repo_scope(text));
  if (!r.ok()) return internal_error("bm25 search failed: " + r.error().message());
  if (std::optional<ToolError> damage = lookup_damage(call.engine)) return std::move(*damage);
  // Drops sessions hits, puts the current repository's hits first and cuts to limit; keep_others
  // nullopt folds nothing, so the Folded result is not used.
  fold_other_repos(*r, current, limit, std::nullopt);
  if (call.format == OutputFormat::kJson) return text_result(Json{{"hits", app::hits_to_json(*r)}});
  return plain_result(mcp_text::hits(*r, false, false, "hits"));
}

ToolResult<Json> hybrid_mode(const ToolCall& call, const std::string& text, uint64_t limit,
                             bool rerank, query::FusionAlgo fusion) {
  const std::optional<std::string>& current = call.current_repo;
  // limit 10 gives a fused pool of 30 with a current repository and 20 without.
  const uint64_t pool = saturating_mul(limit, current ? 3 : 2);
  const std::optional<std::string> scope = call.engine.repo_scope(text);
  const bool sessions = wants_sessions(text);
  std::optional<std::vector<query::HybridHit>> leg;
  std::optional<std::thread> leg_thread;
  // The extra leg searches only the current repository for limit hits, alongside the main search.
  // It runs only when there is a current repository, no repo: scope, no rerank and no sessions
  // request.
  if (current && !scope && !rerank && !sessions) {
    try {
      // The lambda captures by reference, so the join below must come before any return. leg is
      // set only on success, so a failed leg is simply absent.
      leg_thread.emplace([&] {
        Result<std::vector<query::HybridHit>> r = semantic::search_hybrid_in(
            call.engine, text, size_t(limit), call.embedder, fusion, *current);
        if (r.ok()) leg = std::move(*r);
      });
    } catch (const std::system_error&) {
      // Without a thread the current repository's own leg is left out.
    }
  }
  // Unlike the plain search, the reranked one is given no scope argument.
  Result<std::vector<query::HybridHit>> main =
      rerank ? semantic::search_hybrid_reranked(call.engine, text, size_t(pool), call.embedder,
                                                call.reranker, fusion)
             : semantic::search_hybrid_in(call.engine, text, size_t(pool), call.embedder, fusion,
                                          scope);
  // The thread is joined before leg is read and before either return below, whether or not the
  // main search failed.
  if (leg_thread) leg_thread->join();
  if (!main.ok()) {
    return internal_error(
        std::string(rerank ? "hybrid rerank failed: " : "hybrid search failed: ") +
        main.error().message());
  }
  if (std::optional<ToolError> damage = lookup_damage(call.engine)) return std::move(*damage);
  // Sessions hits stay only when a repo: word asks for them.
  if (!sessions) drop_sessions(*main);
  Folded folded;
  // fold_hybrid receives the leg and fills folded, whose note only the text answer shows.
  std::vector<query::HybridHit> list =
      fold_hybrid(std::move(*main), current, std::move(leg), limit, folded);
  if (call.format == OutputFormat::kJson)
    return text_result(Json{{"hits", app::hybrid_hits_to_json(list)}});
  return plain_result(mcp_text::hybrid_hits(hits_of(list)) + folded.note());
}

// A lexical search of several words that no line holds whole, ranked by any of them instead;
// nothing when the hybrid search fails or finds nothing outside "sessions".
std::optional<Json> hybrid_retry(const ToolCall& call, const std::string& text, uint64_t limit) {
  Result<std::vector<query::HybridHit>> r =
      semantic::search_hybrid_in(call.engine, text, size_t(saturating_mul(limit, 2)), call.embedder,
                                 query::FusionAlgo::kRrf, call.engine.repo_scope(text));
  if (!r.ok()) return std::nullopt;
  // Sessions are dropped unconditionally; code_search calls this only when they were not asked
  // for.
  drop_sessions(*r);
  Folded folded;
  std::vector<query::HybridHit> list;
  const std::optional<std::string>& current = call.current_repo;
  if (current) {
    std::vector<query::HybridHit> mine, others;
    for (auto& h : *r) (h.hit.repo == *current ? mine : others).push_back(std::move(h));
    // As in fold_other_repos, other rows fold only when the current repository has rows; the rows
    // split_other_rows leaves out are counted as folded hits and distinct repos.
    if (!mine.empty()) {
      auto [kept, rest] = split_other_rows(others);
      std::set<std::string> repos;
      for (const auto& h : rest) repos.insert(h.hit.repo);
      folded = Folded{rest.size(), repos.size()};
      list = std::move(mine);
      list.insert(list.end(), kept.begin(), kept.end());
    } else {
      list = std::move(others);
    }
  } else {
    list = std::move(*r);
  }
  // At most 10 rows whatever the limit: limit 25 shows 10, and limit 4 shows 4.
  const uint64_t cap = std::min<uint64_t>(limit, 10);
  if (list.size() > cap) list.resize(size_t(cap));
  // When there are no rows, the caller keeps its own empty answer.
  if (list.empty()) return std::nullopt;
  // This keeps the hybrid answer from carrying a grep baseline taken from the lexical search.
  call.builtin.reset();
  if (call.format == OutputFormat::kJson) {
    return text_result(Json{{"fallback", "hybrid"}, {"hits", app::hybrid_hits_to_json(list)}});
  }
  return plain_result("no line has every word; ranked by any of them (hybrid):\n" +
                      mcp_text::hybrid_hits(hits_of(list)) + folded.note());
}

// What a semantic search cannot see: the current repository when the model has no vectors of it
// (its hits all come from elsewhere), or without one, any vectors at all; and how to make them.
// Empty when nothing is missing.
std::string missing_vectors_note(const ToolCall& call, const std::vector<SearchHit>& hits) {
  if (call.embedder == nullptr) return "";
  const std::optional<std::string>& current = call.current_repo;
  const std::string model = call.embedder->model_id();
  if (current) {
    // Any hit from the current repository shows it has vectors; only otherwise is the plane asked,
    // and a failed query gives no note.
    if (std::any_of(hits.begin(), hits.end(),
                    [&](const SearchHit& h) { return h.repo == *current; })) {
      return "";
    }
    Result<bool> held = semantic::plane_holds_repo(call.engine, model, *current);
    if (!held.ok() || *held) return "";
  } else {
    // Any hit shows that vectors exist; only an empty answer leads to reading the planes.
    if (!hits.empty()) return "";
    // The planes as the search read them: a segment not published yet holds no rows.
    Result<embed::pipeline::PlaneSets> planes = call.engine.planes(model);
    if (!planes.ok() || planes->vec != nullptr) return "";
  }
  // --repo is added for a current repository and --data-dir when the engine has a root, both
  // quoted by shell_word.
  std::string how = "korvane embed";
  if (current) how += " --repo " + shell_word(*current);
  if (!call.engine.root().empty()) how += " --data-dir " + shell_word(call.engine.root());
  return "no vectors for the model " + debug_quote(model) +
         (current ? " in repo " + *current + ", so no hit is from it" : " in this index") +
         "; make them with: " + how;
}

}  // namespace

ToolResult<Json> code_search(const ToolCall& call) {
  const Json& args = call.arguments;
  const Json& qv = arg(args, "query");
  // An empty query is refused just like a missing one.
  if (!qv.is_string() || qv.get_ref<const std::string&>().empty()) {
    return invalid("missing or invalid 'query' parameter");
  }
  const std::string text = qv.get<std::string>();
  if (std::optional<ToolError> e = too_long("query", text)) return std::move(*e);
  MCP_ASSIGN_OR_RETURN(uint64_t limit, opt_limit(args));
  // A larger limit is capped silently, not refused.
  limit = std::min(limit, kMaxLimit);

  query::SearchMode mode = query::SearchMode::kLexical;
  bool bm25 = false;  // the BM25 mode; `mode` then stays lexical and is not consulted
  bool rerank = false;
  query::FusionAlgo fusion = query::FusionAlgo::kRrf;
  if (const Json& m = arg(args, "mode"); !m.is_null()) {
    if (!m.is_string()) return invalid("'mode' must be a string");
    // The BM25 name is caught before parse_search_mode sees it, and mode stays lexical.
    bm25 = m.get_ref<const std::string&>() == query::kBm25ModeName;
    Result<query::SearchMode> parsed =
        bm25 ? query::SearchMode::kLexical
             : query::parse_search_mode(m.get_ref<const std::string&>());
    if (!parsed.ok()) return invalid(parsed.error().message());
    mode = *parsed;
  }
  if (const Json& r = arg(args, "rerank"); !r.is_null()) {
    if (!r.is_boolean()) return invalid("'rerank' must be a boolean");
    // rerank=false is accepted in any mode and only true needs hybrid, so this check depends on
    // mode being parsed first.
    if (r.get<bool>() && (bm25 || mode != query::SearchMode::kHybrid)) {
      return invalid("rerank=true requires mode=hybrid");
    }
    rerank = r.get<bool>();
  }
  if (const Json& f = arg(args, "fusion"); !f.is_null()) {
    if (!f.is_string()) return invalid("'fusion' must be a string");
    Result<query::FusionAlgo> parsed = query::parse_fusion_algo(f.get_ref<const std::string&>());
    if (!parsed.ok()) return invalid(parsed.error().message());
    // Only CombMNZ is refused outside hybrid; naming RRF, the default, is accepted in any mode and
    // is used only by hybrid.
    if (*parsed == query::FusionAlgo::kCombMnz && (bm25 || mode != query::SearchMode::kHybrid)) {
      return invalid("fusion requires mode=hybrid");
    }
    fusion = *parsed;
  }
  MCP_ASSIGN_OR_RETURN(uint64_t lines, opt_usize(args, "lines", 1));
  // The default is 1; 0 becomes 1, and values above kMaxLinesPerFile become the maximum.
  lines = std::clamp<uint64_t>(lines, 1, kMaxLinesPerFile);
  // A pattern that does not compile fails every mode as it fails the lexical one.
  if (Status patterns = query::check_patterns(text); !patterns.ok()) {
    return invalid("invalid query: " + patterns.error().message());
  }

  // BM25, semantic and hybrid return here; only the lexical mode goes on to parse the text as a
  // query.
  if (bm25) return bm25_mode(call, text, limit);
  if (mode == query::SearchMode::kSemantic) return semantic_mode(call, text, limit);
  if (mode == query::SearchMode::kHybrid) {
    return hybrid_mode(call, text, limit, rerank, fusion);
  }

  const std::optional<std::string>& current = call.current_repo;
  query::ParseOutcome parsed = query::parse_detailed(text);
  if (!parsed.query) return invalid("invalid query: " + parsed.error.message());
  const query::Query& q = *parsed.query;
  const uint64_t pool = search_pool(limit, current.has_value());
  // With one line per file a file shows its best line, not its first: that is no cut. With more,
  // a file's further matching lines are noted.
  auto search = [&](const query::Query& query) {
    // With two or more lines the capping search records cut files. With one, the engine caps alone
    // and cut_files stays empty, so no line-cut note appears.
    if (lines >= 2) return search_capping_lines(call.engine, query, pool, lines);
    LineCappedSearch one;
    one.result = call.engine.search_with_cap_lines(query, size_t(pool), query::kDefaultMaxDocs, 1);
    return one;
  };
  LineCappedSearch found = search(q);
  // An unreadable part of the index ends the call with an error instead of a partial answer.
  if (found.result.unreadable) return damaged_index(call.engine, *found.result.unreadable);
  bool regex_fallback = false;
  // The text is retried as a regex only when nothing was found, the query held no regex and the
  // text looks like one, e.g. "foo|bar".
  if (found.result.hits.empty() && q.regexes.empty() && looks_like_regex(text)) {
    // Blanks at the end of a query text separate nothing: they are no part of the pattern.
    if (std::optional<query::Query> retry =
            grep_query(symbols::trim_unicode_space_end(text), nullptr)) {
      LineCappedSearch second = search(*retry);
      if (second.result.unreadable) return damaged_index(call.engine, *second.result.unreadable);
      // An empty retry leaves the first answer in place.
      if (!second.result.hits.empty()) {
        found = std::move(second);
        regex_fallback = true;
      }
    }
  }
  query::SearchResult& result = found.result;
  // Taken before folding and the limit, over at most 250 hits of the current repository, or over
  // all non-sessions hits when there is none.
  call.builtin = grep_baseline(result.hits, current);
  Folded folded;
  const bool sessions = wants_sessions(text);
  // Folding would remove the sessions hits that were asked for, so only the limit applies.
  if (sessions) {
    if (result.hits.size() > limit) {
      result.hits.resize(size_t(limit));
      folded.limit_cut = true;
    }
  } else {
    folded = fold_other_repos(result.hits, current, limit, 3);
  }
  // This covers several literal words that no line holds together: it needs at least two literals,
  // no regex, no regex fallback and no sessions request.
  if (!regex_fallback && result.hits.empty() && q.literals.size() >= 2 && q.regexes.empty() &&
      !sessions) {
    std::optional<Json> retried = hybrid_retry(call, text, limit);
    // Checked whether or not the retry produced rows.
    if (std::optional<ToolError> damage = lookup_damage(call.engine)) return std::move(*damage);
    // Without rows, the empty lexical answer below stands.
    if (retried) return std::move(*retried);
  }

  if (call.format == OutputFormat::kJson) {
    // The JSON names "regex" as the fallback when the retry's hits are shown.
    return text_result(lexical_json(found, regex_fallback ? "regex" : nullptr));
  }
  std::string out = regex_fallback ? "no literal match; treated as a regex:\n" : "";
  // Must come before lexical_hits so a limit cut shows as truncation in the text.
  note_limit_cut(result, folded);
  out += mcp_text::lexical_hits(result.hits, result, "hits");
  // Each note is empty when there is nothing to report.
  out += found.note(result.hits, lines);
  out += folded.note();
  return plain_result(std::move(out));
}

ToolResult<Json> semantic_search(const ToolCall& call) {
  const Json& qv = arg(call.arguments, "query");
  if (!qv.is_string() || qv.get_ref<const std::string&>().empty()) {
    return invalid("missing or invalid 'query' parameter");
  }
  if (std::optional<ToolError> e = too_long("query", qv.get_ref<const std::string&>())) {
    return std::move(*e);
  }
  MCP_ASSIGN_OR_RETURN(uint64_t k, opt_usize(call.arguments, "k", 10));
  // The default is 10, capped at kMaxLimit.
  k = std::min(k, kMaxLimit);
  const std::optional<std::string>& current = call.current_repo;
  // A repo: word of the query is not a scope here.
  Result<std::vector<SearchHit>> r = semantic::search_semantic_first(
      call.engine, qv.get<std::string>(), size_t(search_pool(k, current.has_value())), size_t(k),
      call.embedder, std::nullopt, current);
  if (!r.ok()) return internal_error("semantic search failed: " + r.error().message());
  if (std::optional<ToolError> damage = lookup_damage(call.engine)) return std::move(*damage);
  // Explains an answer without the current repository, or an empty one, by missing vectors for the
  // embedder's model.
  const std::string note = missing_vectors_note(call, *r);
  if (call.format == OutputFormat::kJson) {
    Json out{{"hits", app::hits_to_json(*r)}};
    if (!note.empty()) out["note"] = note;
    return text_result(out);
  }
  // A non-empty note becomes the first line.
  return plain_result((note.empty() ? "" : note + "\n") + mcp_text::hits(*r, false, false, "hits"));
}

ToolResult<Json> code_grep(const ToolCall& call) {
  const Json& args = call.arguments;
  MCP_ASSIGN_OR_RETURN(std::string pattern, req_str(args, "pattern"));
  if (std::optional<ToolError> e = too_long("pattern", pattern)) return std::move(*e);
  // The repo and path arguments become filter words kept apart from the pattern, whose own
  // trailing blanks are part of it. A value with white space in it cannot be one filter word: it
  // is refused, like a value of another type, since leaving it out would search every repository
  // or path.
  std::string filters;
  const std::string* repo = nullptr;  // the repository filter word, when there is one
  // Absent, null or empty values add nothing; any other value must be one word with no blank at
  // either end. repo "core" appends " repo:core", while "my repo" (two words) and " core" (differs
  // from its trim) are refused.
  for (const auto& [key, prefix] : {std::pair{"repo", " repo:"}, std::pair{"path", " path:"}}) {
    MCP_ASSIGN_OR_RETURN(const std::string* v, opt_string(args, key));
    if (v == nullptr || v->empty()) continue;
    if (symbols::split_unicode_space(*v).size() != 1 ||
        symbols::trim_unicode_space(*v).size() != v->size()) {
      return invalid("'" + std::string(key) + "' must be one word without blanks, got '" + *v +
                     "'");
    }
    filters += prefix;
    filters += *v;
    // Kept for the unknown-repository check after an empty search.
    if (prefix == std::string_view(" repo:")) repo = v;
  }
  MCP_ASSIGN_OR_RETURN(uint64_t limit, opt_limit(args));
  limit = std::min(limit, kMaxLimit);
  uint64_t default_lines = 20;
  if (const Json& h = arg(args, "head_limit"); !h.is_null()) {
    // Accepts an unsigned number or a non-negative signed integer; fractions and negatives are
    // refused.
    if (!h.is_number_unsigned() && !(h.is_number_integer() && h.get<int64_t>() >= 0)) {
      return invalid("'head_limit' must be a non-negative integer");
    }
    // head_limit only sets the default, so an explicit lines value wins; head_limit 0 gives 1.
    if (!has_arg(args, "lines")) default_lines = std::max<uint64_t>(1, h.get<uint64_t>());
  }
  MCP_ASSIGN_OR_RETURN(uint64_t lines, opt_usize(args, "lines", default_lines));
  lines = std::clamp<uint64_t>(lines, 1, kMaxLinesPerFile);

  std::string error;
  std::optional<query::Query> q = grep_query(pattern, &error, filters);
  const char* header = "";
  // Makes one retry with unbalanced parentheses escaped; either failure reports the first
  // attempt's error.
  if (!q) {
    std::optional<std::string> escaped = escape_unbalanced_parens(pattern);
    if (!escaped) return invalid("invalid pattern: " + error);
    q = grep_query(*escaped, nullptr, filters);
    if (!q) return invalid("invalid pattern: " + error);
    // The text answer says the pattern was altered, e.g. "foo(" was searched as "foo\(".
    header = "unbalanced parenthesis treated as literal:\n";
  }
  const std::optional<std::string>& current = call.current_repo;
  LineCappedSearch found =
      search_capping_lines(call.engine, *q, search_pool(limit, current.has_value()), lines);
  query::SearchResult& result = found.result;
  if (result.unreadable) return damaged_index(call.engine, *result.unreadable);
  // With a repo filter, an empty result may mean the name matches no repository; unknown_repo then
  // answers with an error under substring matching, and otherwise the empty result stands.
  if (result.hits.empty() && repo != nullptr) {
    if (std::optional<ToolError> e = unknown_repo(call.engine, *repo, RepoMatch::kSubstring)) {
      return std::move(*e);
    }
  }
  call.builtin = grep_baseline(result.hits, current);
  // Always drops sessions hits, even under a repo filter naming them. It keeps at most 3
  // other-repository files after the current repository's hits when it has any, then cuts to
  // limit.
  Folded folded = fold_other_repos(result.hits, current, limit, 3);
  if (call.format == OutputFormat::kJson) return text_result(lexical_json(found, nullptr));
  std::string out = header;
  note_limit_cut(result, folded);
  out += mcp_text::lexical_hits(result.hits, result, "matches");
  out += found.note(result.hits, lines);
  out += folded.note();
  return plain_result(std::move(out));
}

ToolResult<Json> list_files(const ToolCall& call) {
  const Json& args = call.arguments;
  // The default "**" lists every path.
  std::string pattern = "**";
  if (const Json& p = arg(args, "pattern"); !p.is_null()) {
    if (!p.is_string()) return invalid("'pattern' must be a string");
    pattern = p.get<std::string>();
    if (std::optional<ToolError> e = too_long("pattern", pattern)) return std::move(*e);
  }
  std::optional<std::string> repo;
  if (const Json& r = arg(args, "repo"); !r.is_null()) {
    if (!r.is_string()) return invalid("'repo' must be a string");
    repo = r.get<std::string>();
  }
  // The default is 200; a given limit must be a positive integer and is capped at kMaxListLimit.
  uint64_t limit = 200;
  if (const Json& l = arg(args, "limit"); !l.is_null()) {
    std::optional<uint64_t> n = positive_integer(l);
    if (!n) return invalid("'limit' must be a positive integer");
    limit = std::min(*n, kMaxListLimit);
  }
  const std::optional<std::string>& current = call.current_repo;
  query::PathList listing;
  // A named repo lists only that repository; with neither a name nor a current repository, all
  // repositories are listed.
  if (repo) {
    listing = query::list_paths(call.engine, pattern, std::string_view(*repo), size_t(limit));
  } else if (!current) {
    listing = query::list_paths(call.engine, pattern, std::nullopt, size_t(limit));
  } else {
    // The current repository's paths come first, then other repositories' paths from an unscoped
    // listing, skipping the current one's, until the limit is reached. With limit 200 and 150
    // current paths, 50 others fit and a 51st sets truncated.
    listing = query::list_paths(call.engine, pattern, std::string_view(*current), size_t(limit));
    query::PathList all = query::list_paths(call.engine, pattern, std::nullopt, size_t(limit));
    listing.truncated = listing.truncated || all.truncated;
    for (auto& entry : all.paths) {
      if (entry.first == *current) continue;
      if (listing.paths.size() >= limit) {
        listing.truncated = true;
        break;
      }
      listing.paths.push_back(std::move(entry));
    }
  }
  // A shard cut short while mapped reads as zeros: no path of it would match.
  if (std::optional<ToolError> damage = lookup_damage(call.engine)) return std::move(*damage);
  // An empty listing for a named repo is checked against the exact name; a known repository with
  // no matching path keeps the empty answer.
  if (repo && listing.paths.empty()) {
    if (std::optional<ToolError> e = unknown_repo(call.engine, *repo, RepoMatch::kExact)) {
      return std::move(*e);
    }
  }
  // Sessions paths are removed unless a repo was named, after the limit was applied, so fewer than
  // limit entries can remain.
  if (!repo) {
    std::erase_if(listing.paths, [](const auto& e) { return e.first == kSessionsRepo; });
  }
  uint64_t builtin = 0;
  std::map<std::string, uint64_t, std::less<>> folder_len;
  // Sums, for each path of the current repository (or every path when there is none), the length
  // of its repository folder, the path and two more bytes.
  for (const auto& [r, path] : listing.paths) {
    if (current && r != *current) continue;
    auto it = folder_len.find(r);
    // Each repository's folder length is loaded once; a failed load counts as 0.
    if (it == folder_len.end()) {
      Result<ingest::RepoState> state = ingest::load_state(call.engine.root(), r);
      it = folder_len.emplace(r, state.ok() ? state->path.size() : 0).first;
    }
    builtin += it->second + path.size() + 2;
  }
  call.builtin = builtin;
  if (call.format == OutputFormat::kJson) {
    Json files = Json::array();
    for (const auto& [r, path] : listing.paths) files.push_back(Json{{"path", path}, {"repo", r}});
    return text_result(Json{{"files", std::move(files)}, {"truncated", listing.truncated}});
  }
  return plain_result(mcp_text::files(listing.paths, listing.truncated));
}

}  // namespace korvane::mcp
