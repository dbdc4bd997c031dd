// Impact analysis: what depends on a target. The target is a list of symbol names, a unified
// diff of one repository, or one indexed file; each is reduced to a list of root names whose
// reverse call graph is walked (call_walk.h). Diffs and files also list the files that import a
// changed file (importers.h), and a diff lists the definitions its hunks touch
// (changed_symbols.h). None of the entry points fails: unreadable documents, files that are not
// indexed and diff lines that do not parse contribute nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/call_walk.h"
#include "query/changed_symbols.h"
#include "query/engine.h"
#include "types/records.h"

namespace korvane::query {

// The sites found in one file.
struct FileImpact {
  std::string repo;
  std::string path;
  uint32_t sites = 0;
  uint32_t min_depth = 0;  // the smallest depth among them

  bool operator==(const FileImpact&) const = default;
};

struct ImpactReport {
  std::vector<std::string> roots;      // after dedup_names, first-seen order
  std::vector<SearchHit> definitions;  // impact_symbols only: the visible definitions of roots
  std::vector<ImpactSite> sites;       // by depth, repository, path, line
  std::vector<FileImpact> files;       // one per file holding a site
  std::vector<SearchHit> importers;    // impact_diff and impact_file only
  bool truncated = false;              // the walk cut something
  uint64_t took_ms = 0;
};

// The changed definitions of a diff beside its report.
struct DiffImpact {
  std::vector<ChangedSymbol> changed;
  ImpactReport report;
};

// Importers looked up per changed file.
inline constexpr size_t kImportersPerFile = 50;

// Names trimmed of surrounding white space; empty ones and repeats (byte-wise) dropped; the
// first-seen order kept.
std::vector<std::string> dedup_names(const std::vector<std::string>& names);

// A constructor is called by its class's name: for a method named "__init__", "__new__" or
// "constructor" with a container, the last non-empty "::" piece of the container that differs
// from the name. Nothing otherwise.
std::optional<std::string> constructor_alias(std::string_view name, SymbolKind kind,
                                             std::string_view container);

// Sorts the sites (depth, repository, path, line; stable), summarises them per file (min_depth
// ascending, sites descending, repository, path) and assembles the report with empty importers,
// took_ms 0.
ImpactReport finish_report(std::vector<std::string> roots, std::vector<SearchHit> definitions,
                           std::vector<ImpactSite> sites, bool truncated);

// The definitions and the reverse call graph of `names`.
ImpactReport impact_symbols(const Engine& engine, const std::vector<std::string>& names,
                            const ImpactOpts& opts);

// The definitions a unified diff of the registered repository `repo` touches, and the reverse
// call graph and importers of its changed files. `provider` gives the new side of changed files;
// `base`, when given, their old side (the diff's base revision), else the index's version is the
// old side. When opts.deadline passes, the work ends with what was found, marked truncated.
DiffImpact impact_diff(const Engine& engine, std::string_view repo, std::string_view diff,
                       const ContentProvider& provider, const ImpactOpts& opts,
                       const ContentProvider& base = {});

// impact_diff of a diff already parsed.
DiffImpact impact_changes(const Engine& engine, std::string_view repo,
                          const std::vector<FileChange>& changes, const ContentProvider& provider,
                          const ImpactOpts& opts, const ContentProvider& base = {});

// The reverse call graph of every definition of the indexed file (repo, path), and its importers.
ImpactReport impact_file(const Engine& engine, std::string_view repo, std::string_view path,
                         const ImpactOpts& opts);

}  // namespace korvane::query
