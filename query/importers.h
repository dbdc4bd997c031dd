// The files that import a given file. A change to a file can break code that imports it even
// when no call of a changed name is recorded (a re-exported module, a constant, a type), so impact
// analysis also lists the files whose import statements name it. From the file's path comes the
// word other files import it by (its module stem, or its folder where the language imports
// folders, or its crate for a Rust crate root) and, per language, a regular expression for an
// import statement naming that word; one lexical search over the file's own repository,
// restricted to the file's language, finds the importers.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/engine.h"
#include "query/query.h"
#include "types/lang.h"
#include "types/records.h"

namespace korvane::query {

struct ImportPattern {
  std::string word;     // searched as a case-sensitive literal
  std::string pattern;  // the import statement naming the word
};

// The word and pattern by which files of `lang` import `path`; nothing when the language has no
// import form, the path gives no word (Rust build.rs, a crate root of no known crate, a Go file
// without a folder) or the word holds anything but ASCII letters, digits, '_', '-' and '.'. A
// Rust crate root (lib.rs, main.rs) is imported by `crate`, the name crate_name gives.
std::optional<ImportPattern> import_pattern(Lang lang, std::string_view path,
                                            std::optional<std::string_view> crate = std::nullopt);

// The folder of the crate whose root is the Rust file `path`: the folder that holds its src/
// folder, or the file's own folder when that is not named src; "" at the top of the repository.
std::string_view crate_dir(std::string_view path);

// The name by which code uses the crate whose root is `path`: the [lib] name (for lib.rs) or the
// [package] name of `cargo_toml`, the crate folder's Cargo.toml, when it gives one, else the crate
// folder's name; '-' written as '_', as `use` names it. Nothing for a crate at the top of the
// repository without a name in Cargo.toml.
std::optional<std::string> crate_name(std::string_view path,
                                      std::optional<std::string_view> cargo_toml);

// The name of the folder holding `path` ("util" for src/util/mod.rs); nothing at the top.
std::optional<std::string_view> parent_dir_name(std::string_view path);

// At most `limit` files of `path`'s language in the repository `repo` whose text matches the
// import pattern of (repo, path): one hit per file, in search order, the file itself left out.
std::vector<SearchHit> who_imports(const Engine& engine, std::string_view repo,
                                   std::string_view path, size_t limit);

// The search who_imports runs for (repo, path); nothing when the file has no import pattern.
std::optional<Query> import_query(const Engine& engine, std::string_view repo,
                                  std::string_view path);

// who_imports for many files of one call: files imported by the same word share one search.
class ImporterSearches {
 public:
  ImporterSearches(const Engine& engine, size_t limit) : engine_(engine), limit_(limit) {}
  std::vector<SearchHit> who_imports(std::string_view repo, std::string_view path);

 private:
  const Engine& engine_;
  size_t limit_;
  // By language, repository and pattern.
  std::map<std::string, std::vector<SearchHit>> done_;
};

}  // namespace korvane::query
