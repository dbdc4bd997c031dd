/*
 * Reduces an impact target to deduplicated root names, walks the reverse call graph from them, and
 * folds the walk's sites into a report through finish_report. The target is a list of names, a raw
 * or parsed unified diff, or one indexed file. Diff and file targets pass their roots through
 * names_with_aliases, so a constructor also roots its class's name. Those two targets also exclude
 * their own files from the walk and add importers. Each entry point sets took_ms last, after
 * finish_report has left it at 0.
 */
#include "query/impact.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <tuple>
#include <unordered_set>

#include "query/importers.h"
#include "query/outlines.h"
#include "query/scoring.h"
#include "query/symbol_lookup.h"
#include "symbols/unicode_space.h"

namespace korvane::query {
namespace {

using Clock = std::chrono::steady_clock;

// Returns 0 when the end reads earlier than the start, so a negative count is never cast to
// unsigned.
uint64_t millis_since(Clock::time_point start) {
  Clock::time_point end = Clock::now();
  if (end < start) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

// The root names of a list of definitions: each one's constructor alias first, then its name.
template <typename Defs, typename Scope>
std::vector<std::string> names_with_aliases(const Defs& defs, Scope scope_of) {
  // The alias goes in before the name, so a changed __init__ in Widget yields Widget then
  // __init__; dedup_names then drops repeats such as a class name the outline already gave.
  std::vector<std::string> names;
  for (const auto& d : defs) {
    if (std::optional<std::string> alias = constructor_alias(d.name, d.kind, scope_of(d))) {
      names.push_back(std::move(*alias));
    }
    names.push_back(d.name);
  }
  return dedup_names(names);
}

}  // namespace

std::vector<std::string> dedup_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  // Views into `names`, which outlive the call: a file's outline can hold 100,000 names.
  std::unordered_set<std::string_view> seen;
  for (const std::string& raw : names) {
    // Trimming comes before the duplicate check, so " run\t" and "run" count as one, and the kept
    // string is the trimmed text.
    std::string_view name = symbols::trim_unicode_space(raw);
    // insert reports false for a name already seen, which keeps the first occurrence and its
    // position.
    if (name.empty() || !seen.insert(name).second) continue;
    out.emplace_back(name);
  }
  return out;
}

std::optional<std::string> constructor_alias(std::string_view name, SymbolKind kind,
                                             std::string_view container) {
  // A free function named __init__, or a method with no enclosing scope, gets no alias.
  if (kind != SymbolKind::kMethod || container.empty()) return std::nullopt;
  if (name != "__init__" && name != "__new__" && name != "constructor") return std::nullopt;
  std::optional<std::string_view> found;
  size_t pos = 0;
  // Keeps the last piece that is non-empty and not the method's own name: "geo::Shape::" gives
  // geo, Shape and an empty tail and ends on Shape; "Button::constructor" skips its last piece and
  // ends on Button.
  while (true) {
    size_t sep = container.find("::", pos);
    std::string_view piece = container.substr(pos, sep == std::string_view::npos ? sep : sep - pos);
    if (!piece.empty() && piece != name) found = piece;
    if (sep == std::string_view::npos) break;
    pos = sep + 2;
  }
  // Containers made only of separators or of the name itself, like "::" or "constructor", leave
  // nothing found.
  if (!found) return std::nullopt;
  return std::string(*found);
}

ImpactReport finish_report(std::vector<std::string> roots, std::vector<SearchHit> definitions,
                           std::vector<ImpactSite> sites, bool truncated) {
  // Stable, so sites with equal depth, repository, path and line keep the order the walk produced.
  std::stable_sort(sites.begin(), sites.end(), [](const ImpactSite& a, const ImpactSite& b) {
    return std::tie(a.depth, a.repo, a.path, a.line) < std::tie(b.depth, b.repo, b.path, b.line);
  });
  // Keys are views into the strings held by sites, which is not modified while the map is filled.
  std::map<std::pair<std::string_view, std::string_view>, FileImpact> per_file;
  for (const ImpactSite& s : sites) {
    auto [it, fresh] = per_file.try_emplace({s.repo, s.path});
    FileImpact& f = it->second;
    if (fresh) {
      f.repo = s.repo;
      f.path = s.path;
      f.sites = 0;
      f.min_depth = s.depth;
    }
    // The count saturates at UINT32_MAX instead of wrapping to 0.
    if (f.sites != UINT32_MAX) ++f.sites;
    // Sites arrive sorted by depth, so a file's first site already holds its minimum.
    f.min_depth = std::min(f.min_depth, s.depth);
  }
  std::vector<FileImpact> files;
  files.reserve(per_file.size());
  for (auto& [key, f] : per_file) files.push_back(std::move(f));
  // Nearest files first, then busier ones: b.rs with 3 depth-1 sites precedes a.rs with 1;
  // repository and path break the remaining ties.
  std::sort(files.begin(), files.end(), [](const FileImpact& a, const FileImpact& b) {
    if (a.min_depth != b.min_depth) return a.min_depth < b.min_depth;
    if (a.sites != b.sites) return a.sites > b.sites;
    return std::tie(a.repo, a.path) < std::tie(b.repo, b.path);
  });

  ImpactReport report;
  report.roots = std::move(roots);
  report.definitions = std::move(definitions);
  report.sites = std::move(sites);
  report.files = std::move(files);
  report.truncated = truncated;
  return report;
}

ImpactReport impact_symbols(const Engine& engine, const std::vector<std::string>& names,
                            const ImpactOpts& opts) {
  Clock::time_point start = Clock::now();
  // {" make", "make", ""} leaves the single root make.
  std::vector<std::string> roots = dedup_names(names);
  const index::VisibleIds& visible = engine.shards().cache().ids;
  std::vector<SearchHit> definitions;
  for (const std::string& root : roots) {
    // Every root's visible definitions are gathered before the walk, so depth 0 still lists them.
    std::vector<SearchHit> hits = posting_hits(
        engine, engine.shards().symbol_postings_visible(root, visible), kExactDefinitionScore);
    std::move(hits.begin(), hits.end(), std::back_inserter(definitions));
  }
  sort_hits(definitions);
  WalkResult walked = walk(engine, roots, opts, visible, {}, {});
  ImpactReport report = finish_report(std::move(roots), std::move(definitions),
                                      std::move(walked.sites), walked.truncated);
  report.took_ms = millis_since(start);
  return report;
}

DiffImpact impact_diff(const Engine& engine, std::string_view repo, std::string_view diff,
                       const ContentProvider& provider, const ImpactOpts& opts,
                       const ContentProvider& base) {
  Clock::time_point start = Clock::now();
  // Parsing falls inside this call's timing; the took_ms set here replaces the one impact_changes
  // recorded.
  DiffImpact out = impact_changes(engine, repo, parse_unified_diff(diff), provider, opts, base);
  out.report.took_ms = millis_since(start);
  return out;
}

DiffImpact impact_changes(const Engine& engine, std::string_view repo,
                          const std::vector<FileChange>& changes, const ContentProvider& provider,
                          const ImpactOpts& opts, const ContentProvider& base) {
  Clock::time_point start = Clock::now();
  bool cut = false;
  // Latches: once the deadline is seen as passed, every later call returns true and the report is
  // marked truncated.
  auto out_of_time = [&] {
    if (opts.past_deadline()) cut = true;
    return cut;
  };
  std::vector<ChangedSymbol> changed =
      changed_symbols(engine, repo, changes, provider, base, out_of_time);

  index::RepoPathSet excluded;
  // Every changed file is excluded, so calls inside the changed files are not listed as sites,
  // though their callers are still followed.
  for (const FileChange& c : changes) excluded.emplace(std::string(repo), c.path);
  std::vector<std::string> roots = names_with_aliases(
      changed, [](const ChangedSymbol& s) -> std::string_view { return s.scope; });
  const index::VisibleIds& visible = engine.shards().cache().ids;

  // The shapes of the changed names come from the diff's own definitions; aliases get theirs
  // from the index inside the walk.
  RootShapes shapes;
  for (const ChangedSymbol& s : changed) {
    // Shapes are keyed by name alone, so same-named definitions in several changed files merge
    // into one shape, e.g. go as a free function and as a method.
    auto [it, fresh] = shapes.try_emplace(s.name);
    it->second.add_definition(s.name, s.path, lang_from_path(s.path), s.scope, s.head, {}, s.kind);
  }
  WalkResult walked = walk(engine, roots, opts, visible, excluded, shapes);

  std::vector<SearchHit> importers;
  index::RepoPathSet taken;
  ImporterSearches searches(engine, kImportersPerFile);
  for (const FileChange& c : changes) {
    if (c.added) continue;
    // Stops at the deadline; importers already found are kept.
    if (out_of_time()) break;
    for (SearchHit& h : searches.who_imports(repo, c.path)) {
      index::RepoPath key(h.repo, h.path);
      // An importer that is itself a changed file is dropped, and one found for several changed
      // files is kept only the first time.
      if (excluded.count(key) != 0 || !taken.insert(std::move(key)).second) continue;
      importers.push_back(std::move(h));
    }
  }
  sort_hits(importers);

  DiffImpact out;
  out.report =
      finish_report(std::move(roots), {}, std::move(walked.sites), walked.truncated || cut);
  out.report.importers = std::move(importers);
  out.changed = std::move(changed);
  out.report.took_ms = millis_since(start);
  return out;
}

ImpactReport impact_file(const Engine& engine, std::string_view repo, std::string_view path,
                         const ImpactOpts& opts) {
  Clock::time_point start = Clock::now();
  OutlineList list = outline_cached(engine, repo, path);
  // A file with no cached outline gives no items, hence no roots and an empty walk.
  std::vector<symbols::OutlineItem> items = list ? *list : std::vector<symbols::OutlineItem>{};
  std::vector<std::string> roots = names_with_aliases(
      items, [](const symbols::OutlineItem& it) -> std::string_view { return it.container; });
  const index::VisibleIds& visible = engine.shards().cache().ids;
  index::RepoPathSet excluded;
  excluded.emplace(std::string(repo), std::string(path));
  WalkResult walked = walk(engine, roots, opts, visible, excluded, {});
  ImpactReport report =
      finish_report(std::move(roots), {}, std::move(walked.sites), walked.truncated);
  report.importers = who_imports(engine, repo, path, kImportersPerFile);
  report.took_ms = millis_since(start);
  return report;
}

}  // namespace korvane::query
