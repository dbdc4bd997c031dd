#include "query/call_walk.h"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "query/snippets.h"

namespace korvane::query {
namespace {

// Before the plausibility filter, a root with a shape keeps at most this many times its fan-out
// of call rows, which bounds the documents read and lines tested per root.
constexpr size_t kPreFilterFactor = 5;

}  // namespace

const DocCache::Doc* DocCache::get(size_t shard, uint32_t docid) {
  index::DocAddr key{shard, docid};
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    std::optional<Doc> doc;
    if (shard < shards_.size()) {
      const index::Shard& s = shards_.shard(shard);
      std::optional<DocMeta> meta = s.doc(docid);
      if (meta) {
        Result<std::string> content = s.content(docid);
        if (content.ok()) {
          std::optional<std::string_view> repo = s.repo_name(meta->repo_id);
          doc = Doc{std::move(*meta), std::string(repo.value_or("")), std::move(*content), {}};
        }
      }
    }
    it = entries_.emplace(key, std::move(doc)).first;
    // Indexed in place: the map's nodes do not move, so the view of the content stays valid.
    if (it->second) it->second->lines.emplace(it->second->content);
  }
  return it->second ? &*it->second : nullptr;
}

WalkResult walk(const Engine& engine, const std::vector<std::string>& roots, const ImpactOpts& opts,
                const index::VisibleIds& visible, const index::RepoPathSet& excluded,
                const RootShapes& shapes) {
  WalkResult out;
  if (opts.depth == 0 || roots.empty()) return out;
  const index::ShardSet& set = engine.shards();
  const size_t fanout = std::max<size_t>(opts.max_fanout, 1);
  DocCache docs(set);

  RootShapes walk_shapes;
  for (const std::string& root : roots) {
    if (opts.past_deadline()) {
      out.truncated = true;
      return out;
    }
    if (shapes.count(root) != 0 || walk_shapes.count(root) != 0) continue;
    RootShape shape;
    shape.open = true;
    for (const index::VisibleSymbol& row : set.symbol_postings_visible(root, visible)) {
      const DocCache::Doc* doc = docs.get(row.shard, row.docid);
      if (doc == nullptr) continue;
      shape.add_definition(root, doc->meta.path, doc->meta.lang, row.container,
                           definition_head(doc->lines->from(row.line), root), doc->content,
                           SymbolKind(row.kind));
      shape.open = false;
    }
    walk_shapes.emplace(root, std::move(shape));
  }
  for (const auto& [name, shape] : shapes) walk_shapes.insert_or_assign(name, shape);

  // The language of each caller met: the one of the document whose call site named it, where it
  // is defined. Its own call sites are looked for in that language only, as a root's are in
  // those of its definitions (a Python method `add` is not called by Go code).
  std::unordered_map<std::string, std::set<Lang>> caller_langs;
  // Rows of one document are adjacent: its record is read once for them.
  std::optional<std::pair<index::DocAddr, std::optional<Lang>>> last_lang;
  auto doc_lang = [&](const index::VisibleCall& call) -> std::optional<Lang> {
    const index::DocAddr key{call.shard, call.docid};
    if (!last_lang || !(last_lang->first == key)) {
      std::optional<Lang> lang;
      if (call.shard < set.size()) {
        if (std::optional<index::DocView> view = set.shard(call.shard).doc_view(call.docid))
          lang = view->lang;
      }
      last_lang.emplace(key, lang);
    }
    return last_lang->second;
  };

  std::unordered_set<std::string> visited(roots.begin(), roots.end());
  std::vector<std::string> frontier = roots;
  uint32_t level = 0;
  while (!frontier.empty() && level < opts.depth) {
    ++level;
    std::vector<std::string> next;
    for (const std::string& name : frontier) {
      if (opts.past_deadline()) {
        out.truncated = true;
        return out;
      }
      std::vector<index::VisibleCall> calls = set.call_postings_visible(name, visible);
      auto shape = walk_shapes.find(name);
      // Languages first, from the documents' records alone: calls in another language take no
      // place among those kept before the plausibility filter.
      if (shape != walk_shapes.end()) {
        std::erase_if(calls, [&](const index::VisibleCall& call) {
          std::optional<Lang> lang = doc_lang(call);
          return lang && !lang_plausible(*lang, shape->second);
        });
      } else if (auto langs = caller_langs.find(name); langs != caller_langs.end()) {
        std::erase_if(calls, [&](const index::VisibleCall& call) {
          std::optional<Lang> lang = doc_lang(call);
          return lang && langs->second.count(*lang) == 0;
        });
      }
      if (shape != walk_shapes.end() && !shape->second.open) {
        size_t cap = 0;
        if (!__builtin_mul_overflow(fanout, kPreFilterFactor, &cap) && calls.size() > cap) {
          calls.resize(cap);
          out.truncated = true;
        }
        std::vector<index::VisibleCall> kept;
        for (index::VisibleCall& call : calls) {
          const DocCache::Doc* doc = docs.get(call.shard, call.docid);
          if (doc == nullptr) continue;
          if (site_plausible(doc->lines->line(call.line), name, shape->second)) {
            kept.push_back(std::move(call));
          }
        }
        calls = std::move(kept);
      }
      size_t step = 1;
      if (calls.size() > fanout) {
        step = calls.size() / fanout + (calls.size() % fanout != 0 ? 1 : 0);
        out.truncated = true;
      }
      size_t taken = 0;
      for (size_t i = 0; i < calls.size() && taken < fanout; ++taken) {
        const index::VisibleCall& call = calls[i];
        if (out.sites.size() >= opts.max_sites) {
          out.truncated = true;
          return out;
        }
        if (const DocCache::Doc* doc = docs.get(call.shard, call.docid)) {
          if (excluded.count(index::RepoPath(doc->repo, doc->meta.path)) == 0) {
            ImpactSite site;
            site.repo = doc->repo;
            site.path = doc->meta.path;
            site.line = call.line;
            site.lang = doc->meta.lang;
            site.symbol = name;
            site.caller = call.caller;
            site.depth = level;
            site.snippet = doc->lines->snippet(call.line);
            out.sites.push_back(std::move(site));
          }
          if (!call.caller.empty() && call.caller != name) {
            if (visited.insert(call.caller).second) next.push_back(call.caller);
            caller_langs[call.caller].insert(doc->meta.lang);
          }
        }
        if (step > calls.size() - i) break;
        i += step;
      }
    }
    frontier = std::move(next);
  }
  return out;
}

}  // namespace korvane::query
