// The files that import a given file. A change to a file can break code that imports it even
// when no call of a changed name is recorded (a re-exported module, a constant, a type), so impact
// analysis also lists the files whose import statements name it. From the file's path comes the
// word other files import it by (its module stem, or its folder where the language imports
// folders) and, per language, a regular expression for an import statement naming that word; one
// lexical search over every repository, restricted to the file's language, finds the importers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/engine.h"
#include "types/lang.h"
#include "types/records.h"

namespace korvane::query {

struct ImportPattern {
  std::string word;     // searched as a case-sensitive literal
  std::string pattern;  // the import statement naming the word
};

// The word and pattern by which files of `lang` import `path`; nothing when the language has no
// import form, the path gives no word (Rust main.rs and build.rs, a Go file without a folder) or
// the word holds anything but ASCII letters, digits, '_', '-' and '.'.
std::optional<ImportPattern> import_pattern(Lang lang, std::string_view path);

// The name of the folder holding `path` ("util" for src/util/mod.rs); nothing at the top.
std::optional<std::string_view> parent_dir_name(std::string_view path);

// At most `limit` files of `path`'s language, in any repository, whose text matches the import
// pattern of (repo, path): one hit per file, in search order, the file itself left out.
std::vector<SearchHit> who_imports(const Engine& engine, std::string_view repo,
                                   std::string_view path, size_t limit);

}  // namespace korvane::query
