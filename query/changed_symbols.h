// From changed lines to changed definitions. A diff names line ranges; impact analysis needs the
// definitions around them. Each side of a file change is outlined and every changed line is
// mapped to the innermost definition that contains it: the new side from the caller's content
// provider (the working tree, for the command line), the old side from the diff's base when the
// caller can read it (git, for the command line and the MCP server), else from the version the
// index holds. A file without an old version contributes its new side only; a file missing on
// disk, its old side only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "query/diff_parse.h"
#include "query/engine.h"
#include "symbols/outline.h"
#include "types/records.h"

namespace korvane::query {

// One definition a diff touches.
struct ChangedSymbol {
  std::string path;  // the file's new-side path (a deleted file's old path)
  std::string name;
  SymbolKind kind = SymbolKind::kFn;
  std::string scope;  // the enclosing type, receiver or scope; empty at top level
  // Changed line numbers inside the definition, ascending, each once; at most the first 20
  // distinct ones met. New-side and old-side numbers mix when both sides changed.
  std::vector<uint32_t> lines;
  std::string signature;  // the definition's first line, trimmed
  // The definition's text as far as its parameter list begins (definition_head), for the
  // call-site test of its callers.
  std::string head = {};

  bool operator==(const ChangedSymbol&) const = default;
};

// The current bytes of a repository-relative path, or nothing. Borrowed for one call.
using ContentProvider = std::function<std::optional<std::string>(std::string_view path)>;

// Lines examined per range at most (first .. first + 5000), and lines kept per definition.
inline constexpr uint32_t kMaxRangeSpan = 5000;
inline constexpr size_t kMaxLinesPerSymbol = 20;

// Gathers changed definitions over any number of sides, in the order they were first met; a
// definition is one (path, name, kind, container).
class ChangedSymbolSet {
 public:
  // Maps each changed range of `content` (outlined as `items`) to its innermost definitions.
  // The first side that meets a definition gives its signature.
  void add_side(std::string_view path, const std::vector<symbols::OutlineItem>& items,
                std::string_view content, const std::vector<LineSpan>& ranges);
  std::vector<ChangedSymbol> finish() &&;

 private:
  using Key = std::tuple<std::string, std::string, SymbolKind, std::string>;
  std::map<Key, size_t> index_;       // into found_
  std::vector<ChangedSymbol> found_;  // lines unsorted until finish
};

// The definitions that `changes` touch in the repository `repo`. `base`, when given, gives the old
// version of a path (the diff's base; nothing: the file did not exist there); without it the old
// side is the version the index holds. Only Rust, Python, Go, TypeScript/JavaScript, Java and
// C/C++ files are outlined. Never fails; `stop`, when given and true after a file, ends the work
// with the files mapped so far.
std::vector<ChangedSymbol> changed_symbols(const Engine& engine, std::string_view repo,
                                           const std::vector<FileChange>& changes,
                                           const ContentProvider& provider,
                                           const ContentProvider& base = {},
                                           const std::function<bool()>& stop = {});

// The new side of changed files taken from the diff and the index alone, for a caller whose
// files are not at hand (a server reads nothing of its own disk): the version the index holds
// under the change's old path with the hunks applied (apply_hunks), or the diff's own lines alone
// for an added file and a path the index does not hold. `changes` must be parsed with their
// bodies and outlive the provider.
ContentProvider patched_index_provider(const Engine& engine, std::string repo,
                                       const std::vector<FileChange>& changes);

}  // namespace korvane::query
