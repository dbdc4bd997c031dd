// A chunk row of the semantic or BM25 plane as a SearchHit: the first line of the chunk that
// carries code, not a comment, a decorator or a bare bracket.
#include "query/row_hit.h"

#include <algorithm>
#include <cstring>

#include "core/utf8.h"
#include "ingest/unicode_text.h"
#include "query/chunk_rows.h"
#include "query/engine.h"
#include "query/row_places.h"
#include "query/snippets.h"
#include "symbols/unicode_space.h"

namespace korvane::query {
namespace {

// Reads lines at non-decreasing numbers: the start of the first one is found once and later
// lines continue from there, instead of counting line feeds from the top for each line. Reads
// as content_line does (line 0 as line 1, no line end, a carriage return before it dropped,
// invalid UTF-8 replaced, empty past the last line). For a text read once; a text read again
// keeps a LineIndex (IndexedLines).
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}

  const std::string& read(uint32_t n) {
    uint32_t want = n == 0 ? 1 : n;
    if (want == last_no_) return last_;
    while (next_no_ < want && pos_ != std::string_view::npos) skip_line();
    last_no_ = want;
    last_.clear();
    if (next_no_ != want || pos_ == std::string_view::npos) return last_;
    size_t end = line_end();
    std::string_view line = text_.substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    last_ = utf8::lossy(line);
    return last_;
  }
  // Any line, also one before the last read.
  std::string line(uint32_t n) const { return content_line(text_, n); }
  // Line feeds + 1 of the text without a final line feed; 0 for an empty text or a lone line feed.
  uint64_t count() const {
    std::string_view body = text_;
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    return body.empty() ? 0 : uint64_t(std::count(body.begin(), body.end(), '\n')) + 1;
  }

 private:
  size_t line_end() const {
    const void* lf = std::memchr(text_.data() + pos_, '\n', text_.size() - pos_);
    return lf ? size_t(static_cast<const char*>(lf) - text_.data()) : text_.size();
  }
  void skip_line() {
    size_t end = line_end();
    pos_ = end < text_.size() ? end + 1 : std::string_view::npos;
    ++next_no_;
  }

  std::string_view text_;
  size_t pos_ = 0;        // start of line next_no_, npos past the last line
  uint32_t next_no_ = 1;  // the line that starts at pos_
  uint32_t last_no_ = 0;  // the line last read (0: none)
  std::string last_;
};

// The same reads through a line index: each line without scanning the text before it.
class IndexedLines {
 public:
  IndexedLines(const LineIndex& index, std::string_view text) : index_(index), text_(text) {}

  const std::string& read(uint32_t n) {
    last_ = index_.line(n);
    return last_;
  }
  std::string line(uint32_t n) const { return index_.line(n); }
  uint64_t count() const {
    if (text_.empty() || text_ == "\n") return 0;
    // The index holds a line more than the text has line feeds, and a final line feed ends the
    // last line rather than starting one.
    return text_.back() == '\n' ? index_.size() - 1 : index_.size();
  }

 private:
  const LineIndex& index_;
  std::string_view text_;
  std::string last_;
};

bool has_alphanumeric(std::string_view t) {
  for (size_t i = 0; i < t.size();) {
    if (ingest::unicode::is_alphanumeric(ingest::unicode::next_code_point(t, i))) return true;
  }
  return false;
}

}  // namespace

bool skipped_line(std::string_view t) {
  auto starts = [t](std::string_view p) { return t.starts_with(p); };
  if (starts("#!") || starts("//") || starts("/*")) return true;
  if (starts("*") || starts("@")) return true;
  if (starts("\"\"\"") || starts("'''") || starts("<!--")) return true;
  if (starts("--") || starts("<?")) return true;
  if (starts("#") && !starts("#include") && !starts("#define") && !starts("#if")) return true;
  return t.find_first_not_of("()[]{},;") == std::string_view::npos;
}

namespace {

// chunk_snippet over one way of reading the content's lines.
template <typename Lines>
std::optional<std::string> snippet_from(Lines& lines, uint32_t first, uint32_t* chosen_line) {
  // The window: 13 lines from `first`, ending early at the largest line number.
  uint32_t last = first > UINT32_MAX - 12 ? UINT32_MAX : first + 12;
  std::optional<uint64_t> lines_in_content;  // line feeds + 1 of the text without a final one
  bool alnum = false;
  std::optional<std::pair<uint32_t, std::string>> chosen;
  for (uint64_t n = first; n <= last; ++n) {
    std::string_view t = symbols::trim_unicode_space(lines.read(uint32_t(n)));
    if (t.empty()) {
      if (n == first) continue;
      if (!lines_in_content) lines_in_content = lines.count();
      // An empty text, or a chunk that runs past the end of the file.
      if (*lines_in_content == 0 || n > *lines_in_content) break;
      continue;
    }
    if (has_alphanumeric(t)) alnum = true;
    if (skipped_line(t)) continue;
    chosen.emplace(uint32_t(n), std::string(t));
    break;
  }
  if (!chosen) {
    if (!alnum) return std::nullopt;
    chosen.emplace(first, std::string(symbols::trim_unicode_space(lines.line(first))));
  }
  uint32_t next_no = chosen->first == UINT32_MAX ? chosen->first : chosen->first + 1;
  std::string next_line = lines.line(next_no);
  std::string_view next = symbols::trim_unicode_space(next_line);
  std::string snippet = std::move(chosen->second);
  if (!next.empty()) {
    snippet.push_back('\n');
    snippet += next;
  }
  if (chosen_line) *chosen_line = chosen->first;
  return snippet_of(snippet);
}

}  // namespace

std::optional<std::string> chunk_snippet(std::string_view content, uint32_t first,
                                         uint32_t* chosen_line) {
  LineCursor lines(content);
  return snippet_from(lines, first, chosen_line);
}

std::optional<std::string> chunk_snippet(const LineIndex& index, std::string_view content,
                                         uint32_t first, uint32_t* chosen_line) {
  IndexedLines lines(index, content);
  return snippet_from(lines, first, chosen_line);
}

std::optional<RowDocument> look_up_row(const Engine& engine, const embed::VecSet& vectors,
                                       uint32_t row, float score) {
  const embed::VecRowMeta* meta = vectors.row_meta(row);
  if (meta == nullptr) return std::nullopt;
  std::optional<DocAddr> at = engine.locate_doc(meta->repo, meta->path);
  if (!at || at->shard >= engine.shards().size()) return std::nullopt;
  // The record only: its path is not needed, so it is not decoded.
  std::optional<index::DocView> doc = engine.shards().shard(at->shard).doc_view(at->docid);
  if (!doc) return std::nullopt;
  return RowDocument{meta, nullptr, doc->lang, score, at->shard, at->docid};
}

std::optional<RowDocument> look_up_row(const RowPlaces& places, const embed::VecSet& vectors,
                                       uint32_t row, float score) {
  const RowPlaces::Place* place = places.place(row);
  if (place == nullptr) return std::nullopt;
  const embed::VecRowMeta* meta = vectors.row_meta(row);
  if (meta == nullptr) return std::nullopt;
  return RowDocument{meta, nullptr, places.lang(*place), score, place->shard(), place->docid};
}

std::optional<RowDocument> read_row_document(const Engine& engine, const embed::VecSet& vectors,
                                             uint32_t row, float score) {
  std::optional<RowDocument> read = look_up_row(engine, vectors, row, score);
  if (!read) return std::nullopt;
  read->content = row_content(engine, *read);
  if (!read->content) return std::nullopt;
  return read;
}

CachedContentPtr row_content(const Engine& engine, const RowDocument& doc) {
  if (doc.content) return doc.content;
  CachedContentPtr content = engine.cached_document(doc.shard, doc.docid);
  if (content) engine.readable_docs().add(engine.shards().shard(doc.shard).identity(), doc.docid);
  return content;
}

std::optional<SearchHit> row_document_hit(const RowDocument& doc) {
  uint32_t line = 0;
  const std::string& text = doc.content->text();
  std::optional<std::string> snippet =
      chunk_snippet(doc.content->lines(), text, doc.meta->start, &line);
  if (!snippet) return std::nullopt;
  SearchHit hit;
  hit.repo = doc.meta->repo;
  hit.path = doc.meta->path;
  hit.line = line;
  hit.col = 0;
  hit.snippet = std::move(*snippet);
  hit.score = doc.score;
  hit.lang = doc.lang;
  return hit;
}

std::optional<SearchHit> Engine::row_hit(const embed::VecSet& vectors, uint32_t row,
                                         float score) const {
  std::optional<RowDocument> doc = read_row_document(*this, vectors, row, score);
  if (!doc) return std::nullopt;
  return row_document_hit(*doc);
}

}  // namespace korvane::query
