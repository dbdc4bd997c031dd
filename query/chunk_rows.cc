#include "query/chunk_rows.h"

#include "core/parallel.h"
#include "query/engine.h"

namespace korvane::query {
namespace {

// Rows first_row_hits shows in one run on the calling thread, at most.
constexpr size_t kRowsShownHere = 16;

}  // namespace

RowFilter::RowFilter(const Engine& engine, Query filters, std::optional<std::string> scope)
    : engine_(engine), filters_(std::move(filters)), scope_(std::move(scope)) {
  filtered_ = filters_.repo || filters_.lang || filters_.path;
  const index::Visibility& v = engine.shards().visibility();
  if (v.filter || !v.hidden.empty()) {
    visibility_ = &v;
    restricted_ = true;
  }
}

bool RowFilter::accepts(const embed::VecRowMeta& meta) const {
  if (scope_ && meta.repo != *scope_) return false;
  if (restricted_) {
    if (visibility_->filter && !visibility_->filter(meta.repo)) return false;
    if (!visibility_->hidden.empty() && visibility_->hidden.count({meta.repo, meta.path}) != 0) {
      return false;
    }
  }
  if (!filtered_) return true;
  DocMeta doc;
  doc.path = meta.path;
  if (filters_.lang) {
    std::optional<DocAddr> at = engine_.locate_doc(meta.repo, meta.path);
    if (!at || at->shard >= engine_.shards().size()) return false;
    std::optional<DocMeta> indexed = engine_.shards().shard(at->shard).doc(at->docid);
    if (!indexed) return false;
    doc.lang = indexed->lang;
  }
  return filters_pass_named(filters_, meta.repo, doc);
}

std::vector<SearchHit> rows_to_hits(const Engine& engine, const embed::VecSet& vectors,
                                    const std::vector<embed::ScoredRow>& rows) {
  std::vector<std::optional<SearchHit>> slots(rows.size());
  // Contiguous runs: each slot is written by one task, and reading the slots in order gives the
  // same list as a sequential conversion.
  parallel::for_each(0, rows.size(), [&](size_t i) {
    slots[i] = engine.row_hit(vectors, rows[i].first, rows[i].second);
  });
  std::vector<SearchHit> hits;
  hits.reserve(rows.size());
  for (std::optional<SearchHit>& h : slots) {
    if (h) hits.push_back(std::move(*h));
  }
  return hits;
}

std::vector<std::optional<RowDocument>> read_row_documents(
    const Engine& engine, const embed::VecSet& vectors, const std::vector<embed::ScoredRow>& rows) {
  std::vector<std::optional<RowDocument>> docs(rows.size());
  read_row_documents(engine, vectors, rows, docs);
  return docs;
}

void read_row_documents(const Engine& engine, const embed::VecSet& vectors,
                        std::span<const embed::ScoredRow> rows,
                        std::span<std::optional<RowDocument>> docs) {
  // Looking a row up is a few hash probes: on the calling thread, since a loop on the pool costs
  // more in wake-ups than it saves. Only the documents not known to read are read, on the pool.
  const ReadableDocs& readable = engine.readable_docs();
  const std::shared_ptr<const RowPlaces> places = engine.row_places().of(engine, vectors);
  std::vector<size_t> unread;
  for (size_t i = 0; i < rows.size(); ++i) {
    docs[i] = places ? look_up_row(*places, vectors, rows[i].first, rows[i].second)
                     : look_up_row(engine, vectors, rows[i].first, rows[i].second);
    if (docs[i] &&
        !readable.contains(engine.shards().shard(docs[i]->shard).identity(), docs[i]->docid)) {
      unread.push_back(i);
    }
  }
  parallel::for_each(0, unread.size(), [&](size_t u) {
    std::optional<RowDocument>& doc = docs[unread[u]];
    doc->content = row_content(engine, *doc);
    if (!doc->content) doc.reset();
  });
}

std::vector<SearchHit> first_row_hits(const Engine& engine,
                                      std::span<const std::optional<RowDocument>> docs,
                                      size_t count,
                                      const std::function<bool(const embed::VecRowMeta&)>& wanted) {
  std::vector<SearchHit> hits;
  size_t next = 0;
  // A row may give no hit, so each run converts as many wanted rows as hits are still missing:
  // most runs end the search, and no snippet is made past the last hit kept.
  while (hits.size() < count && next < docs.size()) {
    std::vector<const RowDocument*> run;
    for (; next < docs.size() && run.size() < count - hits.size(); ++next) {
      if (docs[next] && wanted(*docs[next]->meta)) run.push_back(&*docs[next]);
    }
    std::vector<std::optional<SearchHit>> slots(run.size());
    auto each = [&](size_t i) {
      if (run[i]->content) {
        slots[i] = row_document_hit(*run[i]);
        return;
      }
      RowDocument doc = *run[i];
      doc.content = row_content(engine, doc);
      if (doc.content) slots[i] = row_document_hit(doc);
    };
    // A few rows are shown on the calling thread: waking the pool after a pause costs more than
    // the few documents it would share.
    if (run.size() <= kRowsShownHere) {
      for (size_t i = 0; i < run.size(); ++i) each(i);
    } else {
      parallel::for_each(0, run.size(), each);
    }
    for (std::optional<SearchHit>& h : slots) {
      if (h) hits.push_back(std::move(*h));
    }
  }
  return hits;
}

}  // namespace korvane::query
