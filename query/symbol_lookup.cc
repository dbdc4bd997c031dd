#include "query/symbol_lookup.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/parallel.h"
#include "core/utf8.h"
#include "core/verify.h"
#include "index/page_buffer.h"
#include "ingest/unicode_text.h"
#include "query/line_index.h"
#include "query/scoring.h"
#include "query/snippets.h"

namespace korvane::query {
namespace {

// Below this many work items the parallel phases run on the calling thread.
constexpr size_t kParallelMin = 8;
// The fallback's lexical search: hits, candidate documents and hits per file.
constexpr size_t kFallbackLimit = 2000;
constexpr size_t kFallbackMaxDocs = 2000;
constexpr size_t kFallbackOccurrences = 256;

// Runs body(i) for i in [0, n), on the data-parallel pool when n is large enough.
template <typename F>
void for_each_index(size_t n, F&& body) {
  if (n < kParallelMin) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  parallel::for_each(0, n, body);
}

// site_plausible on the content line: raw bytes are only copied when they need repair.
bool line_plausible(std::string_view s, std::string_view name, const RootShape& shape) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  if (utf8::is_valid(s)) return site_plausible(s, name, shape);
  return site_plausible(utf8::lossy(s), name, shape);
}

SearchHit make_hit(const Engine& engine, size_t shard, const DocMeta& meta, uint32_t line,
                   std::string snippet, float score) {
  SearchHit hit;
  hit.repo = std::string(engine.repo_name(shard, meta.repo_id));
  hit.path = meta.path;
  hit.line = line;
  hit.col = 0;
  hit.snippet = std::move(snippet);
  hit.score = score;
  hit.lang = meta.lang;
  return hit;
}

// The row indices of each document, documents in order of their first row.
template <typename Row>
std::vector<std::vector<size_t>> rows_by_document(const std::vector<Row>& rows) {
  std::unordered_map<index::DocAddr, size_t, index::DocAddrHash> group_of;
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto [it, fresh] =
        group_of.try_emplace(index::DocAddr{rows[i].shard, rows[i].docid}, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  return groups;
}

// One document's metadata, content and line index, read once for all its rows.
struct DocLines {
  std::optional<DocMeta> meta;
  ContentBuffer content;
  std::optional<LineIndex> lines;

  DocLines(const Engine& engine, size_t shard, uint32_t docid) {
    if (shard >= engine.shards().size()) return;
    meta = engine.shards().shard(shard).doc(docid);
    if (!meta) return;
    content = engine.cached_content(shard, docid);
    if (!content) return;
    lines.emplace(*content);
  }
  bool ok() const { return lines.has_value(); }
};

// The distinct words of a line (runs of Unicode letters, digits and '_') that contain `name`, in
// order of first appearance.
std::vector<std::string> words_containing(std::string_view line, std::string_view name) {
  auto word_char = [](char32_t c) { return c == U'_' || ingest::unicode::is_alphanumeric(c); };
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    size_t start = i;
    if (!word_char(ingest::unicode::next_code_point(line, i))) continue;
    size_t end = i;
    while (end < line.size()) {
      size_t next = end;
      if (!word_char(ingest::unicode::next_code_point(line, next))) break;
      end = next;
    }
    std::string_view word = line.substr(start, end - start);
    if (word.find(name) != std::string_view::npos &&
        std::find(words.begin(), words.end(), word) == words.end()) {
      words.emplace_back(word);
    }
    i = end;
  }
  return words;
}

struct Triple {
  size_t shard;
  uint32_t docid;
  uint32_t line;
  bool operator==(const Triple&) const = default;
};
struct TripleHash {
  size_t operator()(const Triple& t) const {
    return std::hash<uint64_t>()((uint64_t(t.shard) << 32) ^ t.docid) ^
           (std::hash<uint32_t>()(t.line) * 0x9e3779b97f4a7c15ull);
  }
};

// The distinct words holding `name` on the lines of `content` where it occurs (its first
// kFallbackOccurrences occurrences), line by line; nothing when it does not occur.
std::vector<std::string> fallback_words(std::string_view content, std::string_view name) {
  std::vector<std::string> words;
  std::vector<verify::Position> at =
      verify::find_literal(content, name, false, kFallbackOccurrences);
  if (at.empty()) return words;
  // The lines are found walking forward from the last one (the positions ascend) rather than
  // through a LineIndex of the whole document, whose table of line starts is a fresh heap block
  // per document.
  size_t line_at = 0;  // where line `line_no` starts
  uint32_t line_no = 1;
  uint32_t done_line = 0;  // a line's words, and so its rows, are the same every time
  for (const verify::Position& p : at) {
    if (p.line == done_line) continue;
    done_line = p.line;
    while (line_no < p.line && line_at < content.size()) {
      const size_t lf = content.find('\n', line_at);
      line_at = lf == std::string_view::npos ? content.size() : lf + 1;
      ++line_no;
    }
    for (std::string& word : words_containing(content_line(content.substr(line_at), 1), name)) {
      words.push_back(std::move(word));
    }
  }
  return words;
}

// The definitions of `words` (the words of the documents that hold the name, document after
// document), each once.
std::vector<SearchHit> fallback_rows(const Engine& engine,
                                     const std::vector<std::vector<std::string>>& words) {
  const index::VisibleIds& visible = engine.shards().cache().ids;
  // The rows of a word do not change during one lookup; words recur across files.
  std::unordered_map<std::string, std::vector<index::VisibleSymbol>> rows_of;
  std::unordered_set<Triple, TripleHash> seen;
  std::vector<SearchHit> hits;
  for (const std::vector<std::string>& document : words) {
    for (const std::string& word : document) {
      auto it = rows_of.find(word);
      if (it == rows_of.end()) {
        it = rows_of.emplace(word, engine.shards().symbol_postings_visible(word, visible)).first;
      }
      for (const index::VisibleSymbol& row : it->second) {
        if (!seen.insert(Triple{row.shard, row.docid, row.line}).second) continue;
        if (std::optional<SearchHit> h =
                posting_hit(engine, row.shard, row.docid, row.line, kFallbackDefinitionScore)) {
          hits.push_back(std::move(*h));
        }
      }
    }
  }
  return hits;
}

// The search's hit limit is as large as its candidate bound, so it never cuts a document that a
// candidate gives.
static_assert(kFallbackLimit >= kFallbackMaxDocs);

// The words of the documents the lexical search for `name` finds, each document decoded once:
// the trigram candidates that hold the name. With at most kFallbackMaxDocs candidates the search
// verifies every one and keeps each that holds the name, so the documents are the same; like the
// search, many candidates are read on the data-parallel pool, a few on the calling thread in
// order. They come in candidate order rather than the search's score order, which changes no
// answer: every fallback hit has the same score and a distinct (repository, path, line). Nothing
// when the name has no trigram or too many candidates: the search itself then decides.
std::optional<std::vector<std::vector<std::string>>> candidate_words(const Engine& engine,
                                                                     std::string_view name) {
  std::optional<std::vector<DocAddr>> cands = engine.gram_candidates(name, false);
  if (!cands || cands->size() > kFallbackMaxDocs) return std::nullopt;
  std::vector<std::vector<std::string>> per_doc(cands->size());
  auto read = [&](size_t lo, size_t hi) {
    // The documents of a range are decoded into the thread's page buffer, whose pages the
    // thread's searches and shard opens have backed already, rather than a fresh string's.
    index::PageBuffer& scratch = index::thread_page_buffer();
    struct Trim {
      index::PageBuffer& scratch;
      ~Trim() { scratch.trim(); }
    } trim{scratch};
    for (size_t i = lo; i < hi; ++i) {
      const DocAddr& a = (*cands)[i];
      if (a.shard >= engine.shards().size()) continue;
      Result<std::string_view> content =
          engine.shards().shard(a.shard).content_view(a.docid, scratch);
      if (content.ok()) per_doc[i] = fallback_words(*content, name);
    }
  };
  if (cands->size() >= kParallelVerifyMin) {
    parallel::for_ranges(0, cands->size(), 1, read);
  } else {
    read(0, cands->size());
  }
  std::vector<std::vector<std::string>> words;
  for (std::vector<std::string>& found : per_doc) {
    if (!found.empty()) words.push_back(std::move(found));
  }
  return words;
}

// The definitions of the identifiers that contain `name` on the lines where the lexical search
// finds it. The rows are looked up on the calling thread, after every document is read.
std::vector<SearchHit> fallback_hits(const Engine& engine, std::string_view name) {
  if (std::optional<std::vector<std::vector<std::string>>> words = candidate_words(engine, name)) {
    return fallback_rows(engine, *words);
  }
  Query q;
  q.literals.push_back(Literal{std::string(name), false, false});
  SearchResult found = engine.search_with_cap_lines(q, kFallbackLimit, kFallbackMaxDocs, 1);
  std::vector<std::vector<std::string>> words;
  for (const SearchHit& file : found.hits) {
    if (std::optional<std::string> content = engine.file_content(file.repo, file.path)) {
      words.push_back(fallback_words(*content, name));
    }
  }
  return fallback_rows(engine, words);
}

void sort_and_cut(std::vector<SearchHit>& hits, size_t limit) {
  sort_hits(hits);
  if (hits.size() > limit) hits.resize(limit);
}

}  // namespace

std::optional<SearchHit> posting_hit(const Engine& engine, size_t shard, uint32_t docid,
                                     uint32_t line, float score) {
  if (shard >= engine.shards().size()) return std::nullopt;
  std::optional<DocMeta> meta = engine.shards().shard(shard).doc(docid);
  if (!meta) return std::nullopt;
  ContentBuffer content = engine.cached_content(shard, docid);
  if (!content) return std::nullopt;
  return make_hit(engine, shard, *meta, line, snippet_line(*content, line), score);
}

std::vector<SearchHit> posting_hits(const Engine& engine,
                                    const std::vector<index::VisibleSymbol>& rows, float score) {
  std::vector<std::vector<size_t>> groups = rows_by_document(rows);
  std::vector<std::optional<SearchHit>> slots(rows.size());
  for_each_index(groups.size(), [&](size_t g) {
    const index::VisibleSymbol& first = rows[groups[g].front()];
    DocLines doc(engine, first.shard, first.docid);
    if (!doc.ok()) return;
    for (size_t i : groups[g]) {
      slots[i] = make_hit(engine, rows[i].shard, *doc.meta, rows[i].line,
                          doc.lines->snippet(rows[i].line), score);
    }
  });
  std::vector<SearchHit> hits;
  hits.reserve(rows.size());
  for (std::optional<SearchHit>& h : slots) {
    if (h) hits.push_back(std::move(*h));
  }
  return hits;
}

std::vector<SearchHit> find_symbol(const Engine& engine, std::string_view name, size_t limit) {
  // No posting is stored under the empty name, and the empty literal occurs nowhere.
  if (name.empty()) return {};
  const index::VisibleIds& visible = engine.shards().cache().ids;
  std::vector<index::VisibleSymbol> rows = engine.shards().symbol_postings_visible(name, visible);
  std::vector<SearchHit> hits = posting_hits(engine, rows, kExactDefinitionScore);
  if (hits.empty()) hits = fallback_hits(engine, name);
  sort_and_cut(hits, limit);
  return hits;
}

RootShape root_shape(const Engine& engine, std::string_view name) {
  RootShape shape;
  shape.open = true;
  const index::VisibleIds& visible = engine.shards().cache().ids;
  std::vector<index::VisibleSymbol> rows = engine.shards().symbol_postings_visible(name, visible);
  for (const std::vector<size_t>& group : rows_by_document(rows)) {
    DocLines doc(engine, rows[group.front()].shard, rows[group.front()].docid);
    if (!doc.ok()) continue;
    for (size_t i : group) {
      shape.add_definition(name, doc.meta->path, doc.meta->lang, rows[i].container,
                           definition_head(doc.lines->from(rows[i].line), name), *doc.content,
                           SymbolKind(rows[i].kind));
    }
    shape.open = false;
  }
  return shape;
}

std::vector<SearchHit> who_calls(const Engine& engine, std::string_view name, size_t limit) {
  const index::VisibleIds& visible = engine.shards().cache().ids;
  std::vector<index::VisibleCall> calls = engine.shards().call_postings_visible(name, visible);
  if (calls.empty() || limit == 0) return {};
  const RootShape shape = root_shape(engine, name);

  // Rows of one document are adjacent (a shard's call list is in docid order); each run of them
  // is one work item, so the document's content is fetched once and its lines walked once.
  struct Run {
    size_t begin = 0, end = 0;  // into calls
    std::optional<DocMeta> meta;
    std::vector<uint32_t> lines;  // the plausible call lines, in row order
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < calls.size();) {
    size_t j = i + 1;
    while (j < calls.size() && calls[j].shard == calls[i].shard &&
           calls[j].docid == calls[i].docid) {
      ++j;
    }
    runs.push_back(Run{i, j, std::nullopt, {}});
    i = j;
  }
  for_each_index(runs.size(), [&](size_t r) {
    Run& run = runs[r];
    const index::VisibleCall& first = calls[run.begin];
    if (first.shard >= engine.shards().size()) return;
    std::optional<DocMeta> meta = engine.shards().shard(first.shard).doc(first.docid);
    if (!meta || !lang_plausible(meta->lang, shape)) return;
    ContentBuffer content = engine.cached_content(first.shard, first.docid);
    if (!content) return;
    LineIndex lines(*content);
    for (size_t i = run.begin; i < run.end; ++i) {
      if (line_plausible(lines.raw(calls[i].line), name, shape)) {
        run.lines.push_back(calls[i].line);
      }
    }
    run.meta = std::move(meta);
  });

  // Every site scores the same, so the order of sort_hits is repository, path, line, then row
  // order. Only the sites that survive the cut become hits with snippets; a common name has tens
  // of thousands of sites.
  struct Site {
    std::string_view repo;
    const Run* run;
    uint32_t line;
  };
  std::vector<Site> sites;
  for (const Run& run : runs) {
    if (!run.meta) continue;
    std::string_view repo = engine.repo_name(calls[run.begin].shard, run.meta->repo_id);
    for (uint32_t line : run.lines) sites.push_back(Site{repo, &run, line});
  }
  std::stable_sort(sites.begin(), sites.end(), [](const Site& a, const Site& b) {
    if (a.repo != b.repo) return a.repo < b.repo;
    if (a.run->meta->path != b.run->meta->path) return a.run->meta->path < b.run->meta->path;
    return a.line < b.line;
  });
  std::vector<SearchHit> hits;
  // Sites of one document are adjacent after the sort: its lines are indexed once.
  const Run* indexed_run = nullptr;
  ContentBuffer content;
  std::optional<LineIndex> lines;
  for (const Site& site : sites) {
    if (hits.size() == limit) break;
    const index::VisibleCall& row = calls[site.run->begin];
    if (site.run != indexed_run) {
      indexed_run = site.run;
      lines.reset();
      content = engine.cached_content(row.shard, row.docid);
      if (content) lines.emplace(*content);
    }
    if (!lines) continue;  // read a moment ago; only a failing disk gets here
    hits.push_back(make_hit(engine, row.shard, *site.run->meta, site.line,
                            lines->snippet(site.line), kCallSiteScore));
  }
  return hits;
}

}  // namespace korvane::query
