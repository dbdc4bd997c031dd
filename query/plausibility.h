// Call-site plausibility. Call postings are matched by name only, so a name such as `get` or
// `new` collects call sites from all over a code base. A root's definitions say what its calls
// can look like (which qualifiers may stand before it, whether it takes a receiver); a call line
// that contradicts them (`json.dumps(` for a root `dumps` of our own, `Other::new(` for a `new`
// of `Parser`) is dropped. The caller lookup and the reverse call-graph walk share this test.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "types/lang.h"
#include "types/records.h"

namespace korvane::query {

struct RootShape {
  // Words that may stand before the root in a qualified call: the last segment of each
  // definition's container and the module name of each definition's file.
  std::set<std::string, std::less<>> qualifiers;
  // Some definition takes a receiver, so `x.name(` is plausible.
  bool method = false;
  // Some C++ definition lies in a scope the grammar could not read (indented, without a
  // container): any namespace may qualify its calls.
  bool lost_scope = false;
  // No definition could be read: every call site is plausible.
  bool open = false;
  // The languages of the definitions read. A call site in any other language names another
  // function of the same name (C and C++ share one Lang, as do JavaScript and TypeScript).
  std::set<Lang> langs;

  // Folds one definition into the shape. `head` is the definition's text from the start of the
  // line of its name, as far as definition_head takes it: whether it takes a receiver is read
  // from its parameter list, which a long signature begins on a later line. `content`, the whole
  // file when at hand, gives a Go definition's package (the qualifier of calls from other
  // packages) where it differs from the folder's name (yaml in gopkg.in/yaml.v3). Never clears
  // `method`; leaves `open` alone (the caller clears it).
  //
  // Every folder on the definition's path is a package its calls may be qualified by: a package
  // that re-exports the definition is named in calls (`flask.jsonify(` for a definition in
  // flask/json/__init__.py), and a Go call names the package by its folder.
  //
  // A C++ definition is qualified by every segment of its container, not only the last: a call
  // names a function of a nested or inline namespace by an enclosing one (`testing::f(` for a
  // function of testing::internal brought up by a using-declaration), and in headers full of
  // macros the grammar may close a class late and give the wrong innermost scope. A C++
  // definition without a container whose line is indented lies in a scope the grammar could not
  // read (a class or namespace of a macro-laden header): it may be a member, as one with a
  // container may, and `lost_scope` is set. An out-of-line C++ definition
  // (`void Factory::SetParameters(`) is qualified by its class and may be a member. A
  // TypeScript definition is also qualified by its folder, which a namespace import of the
  // folder's index names (`import * as core from "./core"`, then `core.name(`).
  //
  // `kind`, the definition's kind as extracted when at hand: a Python function of a class body
  // (a Method, also a static or class method without a self or cls parameter) is called through
  // self, cls and instances.
  void add_definition(std::string_view name, std::string_view path, Lang lang,
                      std::string_view container, std::string_view head,
                      std::string_view content = {}, std::optional<SymbolKind> kind = std::nullopt);
};

// Whether a call site in a document of `lang` may call the root of `shape`: only in a language
// of one of its definitions, or in any when none could be read.
bool lang_plausible(Lang lang, const RootShape& shape);

// Lines of a definition that definition_head takes at most.
inline constexpr size_t kHeadLines = 12;

// The head of the definition of `name` whose line begins `from_line` (the text from the start of
// that line to the end of the file): that line and, until the parameter list after the name
// shows its first parameter (or its end), the lines after it, at most kHeadLines in all. Line
// ends become '\n' without carriage returns; invalid UTF-8 is replaced.
std::string definition_head(std::string_view from_line, std::string_view name);

// Whether `line` plausibly calls the root `name` of `shape`. A line on which the name never
// occurs in call form is accepted; a line on which every call-form occurrence was judged against
// is not.
bool site_plausible(std::string_view line, std::string_view name, const RootShape& shape);

// The identifier at the end of `text`, after trailing white space and any trailing bracket
// groups are stepped over: "items[i]" gives "items", "load(cfg)" gives "load", "a.b" gives "b",
// "(a + b)" gives "". A slice of `text`.
std::string_view trailing_ident(std::string_view text);

// Whether `word` names a well-known library module or global object (json, os, console, ...),
// compared byte-wise.
bool is_library_word(std::string_view word);

}  // namespace korvane::query
